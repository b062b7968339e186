# Events, the packet and input parsers, time stamps, JSON, text helpers.
irc_area(core
  SOURCES
    src/context.cpp
    src/error.cpp
    src/event.cpp
    src/event_input.cpp
    src/event_packet.cpp
    src/internal/json.cpp
    src/internal/unicode.cpp
    src/time.cpp
  LIBS ICU::uc fmt::fmt)

irc_test(irc_core_tests
  SOURCES
    tests/event_input_test.cpp
    tests/event_packet_test.cpp
    tests/docs_events_test.cpp
    tests/event_test.cpp
    tests/internal/json_test.cpp
    tests/internal/unicode_test.cpp
    tests/time_test.cpp
  AREAS core)
