# The client runtime: construction and registry, connection and reader, send
# queue, event loop, handler registry, settings and the status target.
irc_area(client
  SOURCES
    src/config.cpp
    src/status.cpp
    src/handle.cpp
    src/client.cpp
    src/client_registry.cpp
    src/client_connection.cpp
    src/client_send_queue.cpp
    src/client_event_loop.cpp
  LIBS fmt::fmt)

irc_test(irc_client_tests
  SOURCES
    tests/client_test.cpp
    tests/client_connection_test.cpp
    tests/client_event_loop_test.cpp
    tests/client_send_queue_test.cpp
    tests/client_tls_test.cpp
    tests/config_timeouts_test.cpp
    tests/net_error_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)
