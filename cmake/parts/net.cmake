# The network connection (TCP, TLS) and the line reader.
irc_area(net
  SOURCES
    src/internal/connection.cpp
    src/net_error.cpp
    src/internal/line_reader.cpp
  LIBS OpenSSL::SSL OpenSSL::Crypto)

if(IRC_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Loopback servers and generated certificates for network tests.
  add_library(irc_test_support STATIC
    tests/support/tls_certs.cpp
    tests/support/tls_server.cpp)
  target_include_directories(irc_test_support PUBLIC
    ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(irc_test_support PUBLIC
    OpenSSL::SSL OpenSSL::Crypto GTest::gtest Threads::Threads)
  irc_warnings(irc_test_support)
endif()

irc_test(irc_net_tests
  SOURCES
    tests/internal/connection_test.cpp
    tests/internal/line_reader_test.cpp
  AREAS net core
  LIBS irc_test_support)
