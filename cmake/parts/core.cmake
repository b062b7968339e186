# Events, the packet and input parsers, time stamps, JSON, text helpers.
irc_area(core
  SOURCES
    src/error.cpp
    src/internal/json.cpp
    src/internal/unicode.cpp
  LIBS ICU::uc fmt::fmt)

irc_test(irc_core_tests
  SOURCES
    tests/internal/json_test.cpp
    tests/internal/unicode_test.cpp
  AREAS core)
