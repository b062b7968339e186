# The client library against the private servers (InspIRCd with Anope,
# ngIRCd), and quillet run as a process against InspIRCd.
irc_test(irc_server_suite_tests
  SOURCES
    tests/servers/server_fixture.cpp
    tests/servers/inspircd_test.cpp
    tests/servers/ngircd_test.cpp
    tests/servers/quillet_servers_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)

# The quillet test spawns the built program.
function(irc_server_suite_wiring)
  if(TARGET irc_server_suite_tests AND TARGET quillet)
    add_dependencies(irc_server_suite_tests quillet)
  endif()
endfunction()
cmake_language(DEFER CALL irc_server_suite_wiring)
