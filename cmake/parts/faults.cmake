# Fault tests of the client runtime: broken and stalled streams, floods,
# back-pressure, write failures and the end of clients.
irc_test(irc_fault_tests
  SOURCES
    tests/faults/stream_faults_test.cpp
    tests/faults/backpressure_test.cpp
    tests/faults/lifecycle_test.cpp
    tests/faults/write_faults_test.cpp
  AREAS core net isupport list client engine
  LIBS irc_test_support)
