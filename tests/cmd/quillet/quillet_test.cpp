// Runs the built quillet program as a child process, with pipes on its
// standard streams, against a loopback listener that plays the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "irc/version.hpp"
#include "options.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kTimeout = 20s;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is available on fd into buf, waiting until deadline at most.
// False at end of file, on error, or when the deadline passed.
bool readSome(int fd, std::string& buf, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, msLeft(deadline));
  if (r <= 0) return false;
  std::array<char, 4096> chunk{};
  ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n <= 0) return false;
  buf.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& args)
      : proc(programAndArgs(args), /*captureStderr=*/true) {}

  void Type(const std::string& text) { proc.Type(text); }
  void CloseStdin() { proc.CloseStdin(); }

  // Reads standard output until pred holds for all of it so far.
  bool StdoutUntil(const std::function<bool(const std::string&)>& pred) {
    const auto deadline = Clock::now() + kTimeout;
    while (!pred(proc.Stdout())) {
      if (!proc.ReadStdout(deadline)) return pred(proc.Stdout());
    }
    return true;
  }

  // Waits for the exit; the status code, or nullopt on timeout or signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kTimeout) {
    return proc.Wait(timeout);
  }

  // Waits for the exit while reading standard output, so that a full pipe
  // does not hold the program up.
  std::optional<int> WaitReading(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto code = proc.Wait(0ms)) return code;
      if (Clock::now() > deadline) return std::nullopt;
      (void)proc.ReadStdout(Clock::now() + 20ms);
    }
  }

  // The rest of both output streams; call after the exit.
  void Drain() {
    const auto deadline = Clock::now() + kTimeout;
    while (proc.ReadStdout(deadline)) {
    }
    while (proc.ReadStderr(deadline)) {
    }
  }

  const std::string& Stdout() const { return proc.Stdout(); }
  const std::string& Stderr() const { return proc.Stderr(); }

 private:
  static std::vector<std::string> programAndArgs(
      const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(IRC_BINARY_DIR) + "/quillet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  irc::test::Process proc;
};

// Splits the output into documents, each checked to open with a line "{"
// and close with a line "}", and parses them.
// consumed, when given, receives the length of the whole documents seen.
std::vector<json> documents(const std::string& out,
                            std::size_t* consumed = nullptr) {
  std::vector<json> docs;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find("\n}\n", pos);
    if (end == std::string::npos) break;  // still arriving
    std::string doc = out.substr(pos, end + 2 - pos);
    EXPECT_EQ(doc.rfind("{\n", 0), 0u) << doc;
    try {
      docs.push_back(json::parse(doc));
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << doc;
    }
    pos = end + 3;
  }
  if (consumed != nullptr) *consumed = pos;
  return docs;
}

bool hasInput(const std::string& out, const std::string& name,
              const std::string& text) {
  for (const auto& d : documents(out)) {
    if (d.value("name", "") == name && d.value("text", "") == text) return true;
  }
  return false;
}

// A loopback listener standing in for the IRC server, one connection.
class Server {
 public:
  Server() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(listenFd, sa, len), 0);
    EXPECT_EQ(::getsockname(listenFd, sa, &len), 0);
    port = ntohs(addr.sin_port);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    closeFd(conn);
    closeFd(listenFd);
  }

  // Bound but not listening: a connection attempt is refused.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  void Listen() { EXPECT_EQ(::listen(listenFd, 4), 0); }

  bool Accept() {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(Clock::now() + kTimeout)) <= 0) return false;
    conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
  }
  void Hangup() { closeFd(conn); }

  // The first n bytes the client sent.
  std::string ReadBytes(std::size_t n) {
    const auto deadline = Clock::now() + kTimeout;
    while (buf.size() < n && readSome(conn, buf, deadline)) {
    }
    return buf.substr(0, n);
  }

  // The next line without CR LF; nullopt on timeout or end of stream.
  std::optional<std::string> ReadLine() {
    const auto deadline = Clock::now() + kTimeout;
    for (;;) {
      auto lf = buf.find("\r\n");
      if (lf != std::string::npos) {
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 2);
        return line;
      }
      if (!readSome(conn, buf, deadline)) return std::nullopt;
    }
  }

  // Skips lines until one equals want; false if it never comes.
  bool Expect(const std::string& want) {
    while (auto line = ReadLine()) {
      if (*line == want) return true;
    }
    return false;
  }

  // Set before Listen: accepted connections inherit it, so a client's
  // writes fill the connection after a few kilobytes.
  void SmallReceiveBuffer() {
    int size = 4096;
    EXPECT_EQ(::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size),
              0);
  }

  // Writes what the socket takes without waiting for more than a moment;
  // false once it takes nothing.
  bool TryWrite(const std::string& data) {
    pollfd p{conn, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    return ::send(conn, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >
           0;
  }

  void WriteLine(const std::string& line) {
    const std::string data = line + "\r\n";
    ASSERT_EQ(::send(conn, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

 private:
  int listenFd = -1;
  int conn = -1;
  int port = 0;
  std::string buf;
};

// quillet's arguments: the server's address, then extra.
std::vector<std::string> withServer(const Server& server,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-server=" + server.Address()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(Quillet, OptionErrorsPrintTheUsageAndExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;
  };
  const std::vector<Case> cases = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-nick", "A", "-help"}, ""},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--nickname=A"}, "flag provided but not defined: -nickname\n"},
      {{"-nick"}, "flag needs an argument: -nick\n"},
      {{"-ssl=maybe"},
       "invalid boolean value \"maybe\" for -ssl: parse error\n"},
      {{"-dial-timeout", "soon"},
       "invalid value \"soon\" for flag -dial-timeout: parse error\n"},
      {{"-ping-timeout", "often"},
       "invalid value \"often\" for flag -ping-timeout: parse error\n"},
      {{"-reconnect=sometimes"},
       "invalid boolean value \"sometimes\" for -reconnect: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Child child(c.args);
    // Ends before reading any input.
    EXPECT_EQ(child.Wait(), 2);
    child.Drain();
    EXPECT_EQ(child.Stderr(), c.errorLine + quillet::Usage());
    EXPECT_EQ(child.Stdout(), "");
  }
}

// The names of the documents printed after the first one named after.
std::vector<std::string> namesAfter(const std::string& out,
                                    const std::string& after) {
  std::vector<std::string> names;
  bool seen = false;
  for (const auto& d : documents(out)) {
    const std::string name = d.value("name", "");
    if (seen) names.push_back(name);
    if (name == after) seen = true;
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Quillet, ReconnectsWhenAsked) {
  Server server;
  server.Listen();
  Child child({"-server=" + server.Address(), "-reconnect"});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Expect("USER test 8 * :..."));
  // The first typed line shows that the handler is in place.
  child.Type("/ready now\n");
  ASSERT_TRUE(server.Expect("READY now"));
  server.WriteLine(":srv 001 Test :Welcome");
  ASSERT_TRUE(child.StdoutUntil([](const std::string& out) {
    for (const auto& d : documents(out)) {
      if (d.value("name", "") == "packet.001") return true;
    }
    return false;
  }));
  server.Hangup();
  // The first wait is about a second.
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(server.ReadLine(), "CAP LS 302");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    const auto names = namesAfter(out, "client.disconnect");
    return contains(names, "client.connecting") &&
           contains(names, "client.connect");
  })) << child.Stdout();
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
}

TEST(Quillet, DropsASilentServerAfterThePingTimeout) {
  Server server;
  server.Listen();
  Child child({"-server=" + server.Address(), "-ping-timeout", "400ms"});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Expect("USER test 8 * :..."));
  auto ping = server.ReadLine();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->rfind("PING :", 0), 0u) << *ping;
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    for (const auto& d : documents(out)) {
      if (d.value("name", "") == "error.network" &&
          d.value("text", "").rfind("ping timeout", 0) == 0) {
        return contains(namesAfter(out, "error.network"), "client.disconnect");
      }
    }
    return false;
  })) << child.Stdout();
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
}

TEST(Quillet, ReportsAFailedConnectionAndKeepsPrintingInput) {
  Server server;  // never listens
  Child child({"-server", server.Address()});
  child.Type("hello\n/join #test\n");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    return hasInput(out, "input.join", "#test");
  })) << child.Stdout();
  EXPECT_TRUE(hasInput(child.Stdout(), "input.text", "hello"));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  child.Drain();
  const std::string prefix = "Failed to connect: ";
  EXPECT_EQ(child.Stderr().rfind(prefix, 0), 0u) << child.Stderr();
  EXPECT_GT(child.Stderr().size(), prefix.size());
  EXPECT_EQ(child.Stderr().find('\n'), std::string::npos) << child.Stderr();
}

TEST(Quillet, RegistersWithTheOptionsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {"CAP LS 302", "NICK Test", "USER test 8 * :..."}},
      {{"--nick=Bob", "-user", "alice", "-pass=pw"},
       {"CAP LS 302", "PASS :pw", "NICK Bob", "USER alice 8 * :..."}},
      // Parsing stops at "x": the nick after it is not taken.
      {{"-user=u", "x", "-nick", "Bob"},
       {"CAP LS 302", "NICK Test", "USER u 8 * :..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Server server;
    server.Listen();
    Child child(withServer(server, c.args));
    ASSERT_TRUE(server.Accept());
    for (const auto& want : c.lines) EXPECT_EQ(server.ReadLine(), want);
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0);
    child.Drain();
    EXPECT_EQ(child.Stderr(), "");
  }
}

TEST(Quillet, TriesTheAlternativesInTheirOrder) {
  struct Case {
    std::string alts;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"Alt1,Alt2", "NICK Alt1"},
      // An empty value is one empty alternative, not the library's defaults.
      {"", "NICK "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alts);
    Server server;
    server.Listen();
    Child child({"-server", server.Address(), "-alts=" + c.alts});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Expect("USER test 8 * :..."));
    server.WriteLine(":irc.test 433 * Test :Nickname is already in use");
    EXPECT_EQ(server.ReadLine(), c.next);
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST(Quillet, PrintsAndSendsTypedLinesThenExitsAtEndOfInput) {
  Server server;
  server.Listen();
  Child child({"-server", server.Address()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Expect("USER test 8 * :..."));

  child.Type("/join #test\n");
  EXPECT_TRUE(server.Expect("JOIN #test"));
  child.Type("hello\n");
  EXPECT_TRUE(server.Expect("TEXT hello"));
  // The carriage return before the line feed is part of the typed text.
  child.Type("cr\r\n");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    return hasInput(out, "input.text", "cr\r");
  })) << child.Stdout();
  // A server line is printed too.
  server.WriteLine(":irc.test NOTICE * :hi there");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    for (const auto& d : documents(out)) {
      if (d.value("name", "") == "packet.notice") return true;
    }
    return false;
  })) << child.Stdout();
  // A last piece without a line feed is not a typed line.
  child.Type("/quit unfinished");
  child.CloseStdin();
  const auto start = Clock::now();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_LT(Clock::now() - start, 10s);
  child.Drain();
  EXPECT_EQ(child.Stderr(), "");

  const std::string& out = child.Stdout();
  ASSERT_FALSE(out.empty());
  // Nothing but whole documents, each followed by one line feed.
  EXPECT_EQ(out.substr(out.size() - 3), "\n}\n");
  std::size_t consumed = 0;
  const auto docs = documents(out, &consumed);
  EXPECT_EQ(consumed, out.size());

  const json* join = nullptr;
  for (const auto& d : docs) {
    EXPECT_NE(d.value("name", ""), "input.quit");
    if (d.value("name", "") == "input.join") join = &d;
  }
  ASSERT_NE(join, nullptr) << out;
  EXPECT_EQ((*join)["kind"], "input");
  EXPECT_EQ((*join)["verb"], "join");
  EXPECT_EQ((*join)["text"], "#test");
  // Addressed to the status target, which has an identifier.
  ASSERT_EQ((*join)["targets"].size(), 1u);
  EXPECT_EQ((*join)["targets"][0].get<std::string>().size(), 24u);
  EXPECT_TRUE(hasInput(out, "input.text", "hello"));
}

TEST(Quillet, AnswersCtcpOnlyWithCtcpReplies) {
  struct Case {
    std::vector<std::string> args;
    bool answers;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"-ctcp-replies"}, true},
      {{"--ctcp-replies=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Server server;
    server.Listen();
    Child child(withServer(server, c.args));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Expect("USER test 8 * :..."));
    // quillet prints only what arrives once its handler is in place, which
    // its first typed line shows.
    child.Type("/ready now\n");
    ASSERT_TRUE(server.Expect("READY now"));
    server.WriteLine(":irc.test 001 Test :Welcome");
    server.WriteLine(":bob!b@h PRIVMSG Test :\x01VERSION\x01");
    EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
      for (const auto& d : documents(out)) {
        if (d.value("name", "") == "ctcp.version") return true;
      }
      return false;
    })) << child.Stdout();
    // A typed line queued after the request: any answer leaves before it.
    child.Type("/mark now\n");
    std::vector<std::string> lines;
    while (auto line = server.ReadLine()) {
      if (*line == "MARK now") break;
      lines.push_back(*line);
    }
    const std::string answer = std::string("NOTICE bob :\x01VERSION quillet ") +
                               IRC_VERSION_STRING + "\x01";
    const bool answered =
        std::find(lines.begin(), lines.end(), answer) != lines.end();
    EXPECT_EQ(answered, c.answers) << testing::PrintToString(lines);
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Every complete line of output, each parsed as one JSON document.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> docs;
  std::size_t pos = 0;
  for (auto lf = out.find('\n'); lf != std::string::npos;
       pos = lf + 1, lf = out.find('\n', pos)) {
    const std::string line = out.substr(pos, lf - pos);
    try {
      docs.push_back(json::parse(line));
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << line;
    }
    EXPECT_TRUE(docs.empty() || docs.back().is_object()) << line;
  }
  return docs;
}

bool hasEvent(const std::vector<json>& docs, const std::string& name) {
  for (const auto& d : docs) {
    if (d.value("name", "") == name) return true;
  }
  return false;
}

TEST(Quillet, CompactPrintsOneDocumentPerLine) {
  Server server;
  server.Listen();
  Child child({"-compact", "-server", server.Address()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Expect("USER test 8 * :..."));
  child.Type("/join #test\n");
  EXPECT_TRUE(server.Expect("JOIN #test"));
  server.WriteLine(":irc.test NOTICE * :hi there");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    return out.find("packet.notice") != std::string::npos && out.back() == '\n';
  })) << child.Stdout();
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  child.Drain();
  EXPECT_EQ(child.Stderr(), "");

  const std::string& out = child.Stdout();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The compact form: no white space between the tokens.
  EXPECT_EQ(out.find("\n}"), std::string::npos) << out;
  EXPECT_EQ(out.find("{\""), 0u) << out;
  EXPECT_EQ(out.find("\": "), std::string::npos) << out;
  const auto docs = jsonLines(out);
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')),
            docs.size());
  EXPECT_TRUE(hasEvent(docs, "input.join")) << out;
  EXPECT_TRUE(hasEvent(docs, "packet.notice")) << out;
  for (const auto& d : docs) {
    if (d.value("name", "") != "packet.notice") continue;
    EXPECT_EQ(d["args"], json::array({"*"}));
    EXPECT_EQ(d["text"], "hi there");
  }
}

// A server that stops reading fills the client's socket, then its queues:
// the end of input must still end quillet at once.
TEST(Quillet, EndOfInputEndsItWhileTheServerStopsReading) {
  Server server;
  server.SmallReceiveBuffer();
  server.Listen();
  Child child({"-server", server.Address()});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Expect("USER test 8 * :..."));
  server.WriteLine(":irc.test 001 test :Welcome");
  // Pings whose answers the server never reads, until the client no longer
  // takes anything.
  const std::string ping = "PING :" + std::string(400, 'p') + "\r\n";
  std::string flood;
  for (int i = 0; i < 64; ++i) flood += ping;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until && server.TryWrite(flood)) {
  }
  std::string typed;
  for (int i = 0; i < 500; ++i) typed += "/privmsg #x :line\n";
  child.Type(typed);
  child.CloseStdin();
  const auto start = Clock::now();
  EXPECT_EQ(child.WaitReading(20s), 0);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Quillet, SslConnectsSecurely) {
  Server server;
  server.Listen();
  Child child({"-server", server.Address(), "-ssl"});
  ASSERT_TRUE(server.Accept());
  // A TLS handshake record, not a registration line.
  EXPECT_EQ(server.ReadBytes(1), std::string(1, '\x16'));
  server.Hangup();
  child.Type("hello\n");
  EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
    return hasInput(out, "input.text", "hello");
  })) << child.Stdout();
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  child.Drain();
  EXPECT_EQ(child.Stderr().rfind("Failed to connect: ", 0), 0u)
      << child.Stderr();
}

TEST(Quillet, SaslOptionsAuthenticateDuringRegistration) {
  struct Case {
    std::vector<std::string> args;
    std::string mechanism;
    std::string response;
  };
  const std::vector<Case> cases = {
      {{"-sasl-user", "acct", "--sasl-pass=pw secret"},
       "PLAIN",
       "YWNjdABhY2N0AHB3IHNlY3JldA=="},
      {{"-sasl-external"}, "EXTERNAL", "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Server server;
    server.Listen();
    Child child(withServer(server, c.args));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Expect("USER test 8 * :..."));
    server.WriteLine(":srv CAP * LS :sasl=PLAIN,EXTERNAL");
    EXPECT_EQ(server.ReadLine(), "CAP REQ :sasl");
    server.WriteLine(":srv CAP * ACK :sasl");
    EXPECT_EQ(server.ReadLine(), "AUTHENTICATE " + c.mechanism);
    server.WriteLine("AUTHENTICATE +");
    EXPECT_EQ(server.ReadLine(), "AUTHENTICATE " + c.response);
    server.WriteLine(":srv 903 Test :SASL authentication successful");
    EXPECT_EQ(server.ReadLine(), "CAP END");
    EXPECT_TRUE(child.StdoutUntil([](const std::string& out) {
      for (const auto& d : documents(out)) {
        if (d.value("name", "") == "packet.903") return true;
      }
      return false;
    })) << child.Stdout();
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0);
    child.Drain();
    EXPECT_EQ(child.Stdout().find("pw secret"), std::string::npos);
    if (c.response != "+") {
      EXPECT_EQ(child.Stdout().find(c.response), std::string::npos);
    }
  }
}

TEST(Quillet, TlsFileOptionsReachTheConnection) {
  const irc::test::TlsCerts certs;
  // Nothing but the options makes the server's authority trusted.
  const irc::test::ScopedEnv roots("SSL_CERT_FILE", certs.OtherCa().cert);
  irc::test::TestServer server(
      [](irc::test::ServerConn& c) {
        std::string line;
        // Once quillet sends its first typed line, its handler is in place
        // and the notice gets printed.
        while (c.ReadLine(line) && line != "READY now") {
        }
        c.Write(":srv NOTICE * :cert " + c.PeerFingerprint() + "\r\n");
        c.ReadLine(line, 5s);
      },
      irc::test::TestServer::Options{.tls = true,
                                     .certFile = certs.Server().cert,
                                     .keyFile = certs.Server().key,
                                     .requestClientCert = true});
  const std::string missing = certs.Dir() + "/missing.pem";
  struct Case {
    std::vector<std::string> args;
    // The notice, or else the start of standard error.
    std::string notice;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-cafile", certs.Ca().cert}, "cert ", ""},
      {{"-cafile", certs.Ca().cert, "-cert", certs.Client().cert, "-key",
        certs.Client().key},
       "cert " + irc::test::Fingerprint(certs.Client().cert),
       ""},
      {{"-skip-verify"}, "cert ", ""},
      {{}, "", "Failed to connect: certificate verify failed"},
      {{"-cafile", certs.Ca().cert, "-cert", missing},
       "",
       "Failed to connect: tls: cannot load the client certificate file"},
      {{"-cafile", missing},
       "",
       "Failed to connect: tls: cannot load the CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"-server", server.AddrAs("localhost"),
                                  "-ssl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    child.Type("/ready now\n");
    if (!c.notice.empty()) {
      EXPECT_TRUE(child.StdoutUntil([&](const std::string& out) {
        return hasInput(out, "packet.notice", c.notice);
      })) << child.Stdout();
    }
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0);
    child.Drain();
    if (c.error.empty()) {
      EXPECT_EQ(child.Stderr(), "");
    } else {
      EXPECT_EQ(child.Stderr().rfind(c.error, 0), 0u) << child.Stderr();
    }
  }
}

}  // namespace
