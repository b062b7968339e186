# The user list of a channel.
irc_area(list
  SOURCES
    src/list/user.cpp
    src/list/list.cpp
  LIBS ICU::uc)

irc_test(irc_list_tests
  SOURCES
    tests/list/user_test.cpp
    tests/list/list_test.cpp
    tests/list/immutable_test.cpp
  AREAS list isupport core)
