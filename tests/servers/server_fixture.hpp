// Private IRC servers on 127.0.0.1 for tests, started through scripts/ircd,
// and a raw line client to talk to them.
#ifndef IRC_TESTS_SERVERS_SERVER_FIXTURE_HPP_
#define IRC_TESTS_SERVERS_SERVER_FIXTURE_HPP_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::testing {

enum class ServerKind { kInspircd, kNgircd };

struct ServerOptions {
  bool tls = false;       // also listen for TLS with a freshly made CA
  bool anope = false;     // link Anope services (NickServ); InspIRCd only
  int pingSeconds = 300;  // idle time after which the server pings a client
  int port = 0;           // the plain port; 0 picks a free one
};

// One private server in its own temporary directory, on free ports. The
// destructor stops it, so a failing test leaves nothing running. Start
// fails (rather than skips) when the server is missing or does not come up;
// use it as ASSERT_TRUE(server.Start(...)).
class IrcServer {
 public:
  IrcServer() = default;
  ~IrcServer();
  IrcServer(const IrcServer&) = delete;
  IrcServer& operator=(const IrcServer&) = delete;

  ::testing::AssertionResult Start(ServerKind kind, ServerOptions options = {});
  // Stops the server and removes its directory; safe to call repeatedly.
  void Stop();

  bool running() const { return running_; }
  ServerKind kind() const { return kind_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int tlsPort() const { return tls_port_; }  // 0 without TLS
  // "127.0.0.1:port", the form a client's server setting takes.
  std::string address() const;
  std::string tlsAddress() const;
  // The CA that signed the server certificate (for "localhost" and
  // 127.0.0.1); hand it to a client through SSL_CERT_FILE.
  const std::string& caFile() const { return ca_file_; }
  const std::string& dir() const { return dir_; }
  const std::string& operName() const { return oper_name_; }
  const std::string& operPassword() const { return oper_password_; }

  // Path of scripts/ircd in the source tree.
  static std::string ScriptPath();

 private:
  ::testing::AssertionResult StartOnce(ServerKind kind, ServerOptions options,
                                       bool* retry);

  bool running_ = false;
  ServerKind kind_ = ServerKind::kInspircd;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int tls_port_ = 0;
  std::string ca_file_;
  std::string dir_;
  std::string oper_name_;
  std::string oper_password_;
};

// One received IRC line, split into its parts.
struct RawLine {
  std::string raw;
  std::string tags;    // without the leading '@'
  std::string source;  // without the leading ':'
  std::string command;
  std::vector<std::string> params;  // the trailing parameter is the last one

  static RawLine Parse(std::string_view line);
  // The parameter at index i, or "" when there is none.
  std::string Param(size_t i) const;
};

// A plain TCP IRC connection that sends and reads whole lines, answering
// server PINGs by itself. Every wait is bounded by a timeout.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Predicate = std::function<bool(const RawLine&)>;

  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  ::testing::AssertionResult Connect(
      int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  bool connected() const { return fd_ >= 0; }

  // Sends the line with CR LF appended.
  bool Send(std::string_view line);
  // The next line, or nothing when the timeout passes or the server closes.
  std::optional<RawLine> ReadLine(std::chrono::milliseconds timeout);
  // Reads until a line satisfies the predicate; the lines read on the way,
  // including the match, are appended to seen when it is given.
  std::optional<RawLine> WaitFor(const Predicate& match,
                                 std::chrono::milliseconds timeout,
                                 std::vector<RawLine>* seen = nullptr);
  std::optional<RawLine> WaitForCommand(std::string_view command,
                                        std::chrono::milliseconds timeout,
                                        std::vector<RawLine>* seen = nullptr);
  // Sends NICK and USER and waits for 001.
  ::testing::AssertionResult Register(
      std::string_view nick, std::string_view user = "test",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends CAP LS 302 and gathers the offered capabilities (names with any
  // "=value" part), across continuation lines.
  std::optional<std::vector<std::string>> CapLs(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Every line read so far.
  const std::vector<RawLine>& history() const { return history_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::vector<RawLine> history_;
};

// Runs openssl s_client against 127.0.0.1:port trusting only ca_file and
// checking the name "localhost"; succeeds when the certificate verifies.
::testing::AssertionResult TlsHandshakeVerifies(int port,
                                                const std::string& ca_file);

}  // namespace irc::testing

#endif  // IRC_TESTS_SERVERS_SERVER_FIXTURE_HPP_
