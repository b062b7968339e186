# Replays the fuzz corpora and every kept reproducer through the fuzz checks
# with the ordinary compilers, so each finding stays a regression test.
file(GLOB IRC_FUZZ_CHECK_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/fuzz/checks/*.cpp)
irc_test(irc_fuzz_replay_tests
  SOURCES
    tests/fuzz/replay_test.cpp
    ${IRC_FUZZ_CHECK_SOURCES}
  AREAS core net isupport list client engine)

function(irc_fuzz_replay_tests_wiring)
  if(TARGET irc_fuzz_replay_tests)
    target_include_directories(irc_fuzz_replay_tests PRIVATE
      ${PROJECT_SOURCE_DIR}/fuzz)
  endif()
endfunction()
cmake_language(DEFER CALL irc_fuzz_replay_tests_wiring)
