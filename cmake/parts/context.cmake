# Lifetime contexts and the queue between the client's tasks.
irc_test(irc_context_tests
  SOURCES
    tests/context_test.cpp
    tests/internal/bounded_queue_test.cpp
    tests/internal/event_pool_test.cpp
  AREAS core)
