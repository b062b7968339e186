# The protocol engine, the channel and query targets and the routing of
# events into targets.
irc_area(engine
  SOURCES
    src/channel.cpp
    src/engine/dispatch.cpp
    src/engine/registration.cpp
    src/engine/membership.cpp
    src/engine/messages.cpp
    src/engine/routing.cpp
    src/query.cpp)

irc_test(irc_engine_tests
  SOURCES
    tests/channel_test.cpp
    tests/query_test.cpp
    tests/client_engine_registration_test.cpp
    tests/client_engine_membership_test.cpp
    tests/client_engine_messages_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)
