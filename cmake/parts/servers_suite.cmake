# The client library against the private servers (InspIRCd with Anope,
# ngIRCd), and quillet run as a process against InspIRCd.
irc_test(irc_server_suite_tests
  SOURCES
    tests/servers/server_fixture.cpp
    tests/servers/inspircd_test.cpp
    tests/servers/ngircd_test.cpp
    tests/servers/quillet_servers_test.cpp
    tests/servers/examples_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)

# The quillet test spawns the built program.
function(irc_server_suite_wiring)
  if(TARGET irc_server_suite_tests AND TARGET quillet)
    add_dependencies(irc_server_suite_tests quillet)
  endif()
  if(TARGET irc_server_suite_tests AND TARGET example_echo_bot)
    add_dependencies(irc_server_suite_tests
      example_echo_bot example_channel_logger example_relay)
    target_compile_definitions(irc_server_suite_tests PRIVATE
      IRC_EXAMPLE_ECHO_BOT="$<TARGET_FILE:example_echo_bot>"
      IRC_EXAMPLE_CHANNEL_LOGGER="$<TARGET_FILE:example_channel_logger>"
      IRC_EXAMPLE_RELAY="$<TARGET_FILE:example_relay>")
  endif()
endfunction()
cmake_language(DEFER CALL irc_server_suite_wiring)
