# Tests of the quillet program: its option parser and output writer as units,
# and the built program as a child process against a loopback server. The
# program's own sources stay out of the library.
irc_test(irc_quillet_tests
  SOURCES
    tests/cmd/quillet/input_test.cpp
    tests/cmd/quillet/options_test.cpp
    tests/cmd/quillet/output_test.cpp
    tests/cmd/quillet/quillet_test.cpp
    cmd/quillet/input.cpp
    cmd/quillet/options.cpp
    cmd/quillet/output.cpp
  AREAS core)

# The test target and the program are both defined after the parts; finish
# the wiring once the whole project has been read.
function(irc_quillet_tests_wiring)
  if(TARGET irc_quillet_tests AND TARGET quillet)
    add_dependencies(irc_quillet_tests quillet)
    target_include_directories(irc_quillet_tests PRIVATE
      ${PROJECT_SOURCE_DIR}/cmd/quillet)
  endif()
endfunction()
cmake_language(DEFER CALL irc_quillet_tests_wiring)
