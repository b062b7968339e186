# The server's support parameters (005) and the mode/prefix rules they imply.
irc_area(isupport
  SOURCES
    src/isupport/isupport.cpp)

irc_test(irc_isupport_tests
  SOURCES
    tests/isupport/isupport_test.cpp
  AREAS isupport core)
