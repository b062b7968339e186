# Private IRC servers (InspIRCd with Anope, ngIRCd) started through
# scripts/ircd, with a raw line client; the smoke test checks that they
# offer what the client relies on.
irc_test(irc_servers_tests
  SOURCES
    tests/servers/server_fixture.cpp
    tests/servers/servers_smoke_test.cpp
  AREAS core)
