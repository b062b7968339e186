# Fault tests of the client runtime: broken and stalled streams, floods,
# back-pressure, write failures and the end of clients.
irc_test(irc_fault_tests
  SOURCES
    tests/faults/stream_faults_test.cpp
    tests/faults/backpressure_test.cpp
    tests/faults/lifecycle_test.cpp
    tests/faults/write_faults_test.cpp
    tests/faults/handler_end_test.cpp
    tests/faults/exit_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)

# Small programs that end while a client is alive, run by exit_test.cpp.
if(IRC_BUILD_TESTS)
  foreach(program global_client captured_client)
    add_executable(irc_exit_${program} tests/faults/exit/${program}.cpp)
    target_link_libraries(irc_exit_${program} PRIVATE irc)
    irc_warnings(irc_exit_${program})
  endforeach()
endif()

# The test target is defined after the parts.
function(irc_fault_tests_wiring)
  if(TARGET irc_fault_tests)
    add_dependencies(irc_fault_tests irc_exit_global_client
      irc_exit_captured_client)
    target_compile_definitions(irc_fault_tests PRIVATE
      IRC_EXIT_GLOBAL_CLIENT="$<TARGET_FILE:irc_exit_global_client>"
      IRC_EXIT_CAPTURED_CLIENT="$<TARGET_FILE:irc_exit_captured_client>")
  endif()
endfunction()
cmake_language(DEFER CALL irc_fault_tests_wiring)
