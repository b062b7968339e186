/*
 * Runs private IRC servers through a shell script and talks to them over plain blocking sockets.
 * Start makes up to three attempts through StartOnce, which creates a temporary directory, picks
 * ports, runs the script and turns the KEY=value lines it prints into the server's fields. The
 * directory path is the handle for cleanup: Stop passes it to the script, removes it and resets
 * the ports. On the client side the waits all end up in ReadLine, which cuts lines out of one
 * buffer, keeps them in the history and answers PING on the way.
 */
#include "servers/server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#ifndef IRC_SOURCE_DIR
#error "IRC_SOURCE_DIR must name the source tree"
#endif

namespace irc::testing {
namespace {

using std::chrono::milliseconds;

// Makes s a single shell word. Nothing is special inside single quotes except the quote itself, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  // Only standard output comes through the pipe; a command that needs its error output kept must
  // redirect it itself.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {"popen failed: " + std::string(std::strerror(errno)), -1};
  }
  char buf[4096];
  size_t n = 0;
  // Reads to the end of the output before pclose, so a command that prints more than a pipe holds
  // can still finish.
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and is reported as -1, which callers treat like
  // any other non-zero code.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {out, code};
}

// A file that can't be opened reads as an empty string, so a missing log only leaves an error
// message shorter.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free a moment ago; the server may still lose a race for
// it, which Start handles by trying again.
int PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for an unused port, and getsockname then tells which one it gave. The
  // socket never listens; it is closed before the number is returned.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // Still 0 if bind or getsockname failed, which StartOnce reports as having no free port.
  return port;
}

// Splits each line at its first '=', so A=b=c gives A the value b=c. Lines without '=' or with an
// empty key are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

// std::stoi throws on empty, non-numeric or out-of-range text, and each of these becomes 0, the
// value for no port. A TLS_PORT line that was not printed therefore ends up as 0 too.
int ToPort(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return 0;
  }
}

// Decides whether Start tries again. The search is case-sensitive and takes any one of these
// phrases, so "Address already in use" matches through "in use".
bool MentionsPortInUse(const std::string& log) {
  return log.find("in use") != std::string::npos ||
         log.find("Failed to bind") != std::string::npos ||
         log.find("Can't bind") != std::string::npos ||
         log.find("could not bind") != std::string::npos;
}

}  // namespace

// --- IrcServer -----------------------------------------------------------

IrcServer::~IrcServer() { Stop(); }

std::string IrcServer::ScriptPath() {
  return std::string(IRC_SOURCE_DIR) + "/scripts/ircd";
}

std::string IrcServer::address() const {
  return host_ + ":" + std::to_string(port_);
}

std::string IrcServer::tlsAddress() const {
  return host_ + ":" + std::to_string(tls_port_);
}

::testing::AssertionResult IrcServer::Start(ServerKind kind,
                                            ServerOptions options) {
  // Starting an object that already runs a server ends that one first, since its directory and
  // ports are about to be overwritten.
  Stop();
  if (options.anope && kind != ServerKind::kInspircd) {
    return ::testing::AssertionFailure() << "Anope links only to InspIRCd";
  }
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    auto result = StartOnce(kind, options, &retry);
    // Only a port conflict is worth another attempt, because a new attempt picks new ports unless
    // the options fix one. Any other failure, or the third conflict, goes to the caller.
    if (result || !retry || attempt == kAttempts) return result;
  }
}

::testing::AssertionResult IrcServer::StartOnce(ServerKind kind,
                                                ServerOptions options,
                                                bool* retry) {
  // An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
  // root.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/irc-server-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
  }
  // Set before the steps that can fail, so that Stop can remove the directory on every later error
  // path.
  dir_ = pattern;
  kind_ = kind;

  const int port = options.port != 0 ? options.port : PickFreePort();
  int tls_port = 0;
  if (options.tls) {
    // PickFreePort releases its port before returning, so a second call may get the same number.
    // The loop repeats until the two differ, and leaves on 0 so that a failing pick can't spin
    // forever.
    do {
      tls_port = PickFreePort();
    } while (tls_port == port && tls_port != 0);
  }
  if (port == 0 || (options.tls && tls_port == 0)) {
    Stop();
    return ::testing::AssertionFailure() << "no free loopback port";
  }

  std::string command =
      "bash " + ShellQuote(ScriptPath()) + " start " +
      (kind == ServerKind::kInspircd ? "inspircd" : "ngircd") + " --dir " +
      ShellQuote(dir_) + " --port " + std::to_string(port) +
      " --remove-dir --watch " + std::to_string(::getpid());
  if (options.tls) command += " --tls-port " + std::to_string(tls_port);
  if (options.anope) command += " --with-anope";
  command += " --ping " + std::to_string(options.pingSeconds);
  const std::string err_file = dir_ + "/start.err";
  // Standard output must hold nothing but what ParseKeyValues reads, so errors go to a file in the
  // server's directory.
  command += " </dev/null 2>" + ShellQuote(err_file);

  auto [out, code] = RunCommand(command);
  if (code != 0) {
    // Must be read before Stop, which deletes the directory holding the file.
    const std::string log = ReadFile(err_file);
    *retry = MentionsPortInUse(log);
    Stop();
    return ::testing::AssertionFailure()
           << "scripts/ircd start failed with status " << code << "\n"
           << out << log;
  }
  // Looking up a key that was not printed yields an empty string, which becomes port 0 or an empty
  // path and is caught by the check below.
  auto values = ParseKeyValues(out);
  port_ = ToPort(values["PORT"]);
  tls_port_ = ToPort(values["TLS_PORT"]);
  ca_file_ = values["CA_FILE"];
  oper_name_ = values["OPER_NAME"];
  oper_password_ = values["OPER_PASSWORD"];
  running_ = true;
  // The TLS port and CA file are required only when TLS was asked for. Stop also takes back the
  // running flag set just above.
  if (port_ == 0 || (options.tls && (tls_port_ == 0 || ca_file_.empty()))) {
    Stop();
    return ::testing::AssertionFailure()
           << "scripts/ircd printed no usable ports:\n"
           << out;
  }
  return ::testing::AssertionSuccess();
}

// A non-empty dir_ means there is something to clean up. After the first call it is empty, so a
// second call runs no script and only resets the fields. The operator name and password keep their
// values until the next successful start.
void IrcServer::Stop() {
  if (!dir_.empty()) {
    RunCommand("bash " + ShellQuote(ScriptPath()) + " stop --dir " +
               ShellQuote(dir_) + " </dev/null >/dev/null 2>&1");
    // The error_code form reports a failed removal without throwing a filesystem error, which
    // matters because the destructor calls Stop.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  running_ = false;
  dir_.clear();
  port_ = 0;
  tls_port_ = 0;
  ca_file_.clear();
}

// --- RawLine -------------------------------------------------------------

RawLine RawLine::Parse(std::string_view line) {
  // Each part is cut from the front of line until it is empty. ":al!u@h PRIVMSG #c :hi there"
  // gives source "al!u@h", command "PRIVMSG" and params "#c" and "hi there".
  RawLine out;
  out.raw = std::string(line);
  // Takes the next word off line, which is captured by reference, and skips any run of spaces
  // after it. Without a space left, the whole rest is the word.
  auto next_word = [&line]() {
    const auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view()
                                           : line.substr(space + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return std::string(word);
  };
  if (!line.empty() && line.front() == '@') {
    out.tags = next_word().substr(1);
  }
  if (!line.empty() && line.front() == ':') {
    out.source = next_word().substr(1);
  }
  out.command = next_word();
  while (!line.empty()) {
    // A leading colon marks the trailing parameter, which keeps its spaces and may be empty, so
    // the splitting ends here.
    if (line.front() == ':') {
      out.params.emplace_back(line.substr(1));
      break;
    }
    out.params.push_back(next_word());
  }
  return out;
}

// Predicates can test any index without checking the parameter count first.
std::string RawLine::Param(size_t i) const {
  return i < params.size() ? params[i] : std::string();
}

// --- RawClient -----------------------------------------------------------

RawClient::~RawClient() { Close(); }

::testing::AssertionResult RawClient::Connect(int port, milliseconds timeout) {
  // Drops the old connection and its unread bytes. The history stays, so it can span several
  // connections.
  Close();
  const auto deadline = Clock::now() + timeout;
  std::string last_error = "timed out";
  // Keeps trying until the deadline, with a pause of 50 ms and a new socket each time, so a server
  // that is still starting up is not an error. It also means that a refused connection takes the
  // full timeout to fail.
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return ::testing::AssertionFailure()
             << "socket: " << std::strerror(errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return ::testing::AssertionSuccess();
    }
    last_error = std::strerror(errno);
    ::close(fd);
    ::usleep(50 * 1000);
  }
  return ::testing::AssertionFailure()
         << "connect to 127.0.0.1:" << port << ": " << last_error;
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // An unfinished line from this connection must not be joined to the first bytes of the next one.
  buffer_.clear();
}

bool RawClient::Send(std::string_view line) {
  if (fd_ < 0) return false;
  std::string data(line);
  data += "\r\n";
  size_t done = 0;
  // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed peer into a false result where SIGPIPE would end the test program.
  while (done < data.size()) {
    const ssize_t n =
        ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RawLine> RawClient::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the checks of the socket and the deadline, so lines already
    // received are still handed out after the server has closed or the time is up.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string text = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      std::erase(text, '\r');
      RawLine line = RawLine::Parse(text);
      history_.push_back(line);
      // The last parameter is echoed: "PING :abc" is answered with "PONG :abc". This happens only
      // while somebody reads, and the PING is still returned to the caller as a line.
      if (line.command == "PING") {
        Send(line.params.empty() ? "PONG" : "PONG :" + line.params.back());
      }
      return line;
    }
    if (fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline must end the
    // call here.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed. The next round returns a complete buffered line if there is
    // one, and otherwise nothing; a rest without a newline is not returned.
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      continue;  // hand out what is left in the buffer
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<RawLine> RawClient::WaitFor(const Predicate& match,
                                          milliseconds timeout,
                                          std::vector<RawLine>* seen) {
  // One deadline covers the whole wait, so a steady flow of other lines can't extend it. Lines
  // that don't match are used up, and a later wait won't see them; they remain in the history.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (seen != nullptr) seen->push_back(*line);
    if (match(*line)) return line;
  }
}

std::optional<RawLine> RawClient::WaitForCommand(std::string_view command,
                                                 milliseconds timeout,
                                                 std::vector<RawLine>* seen) {
  return WaitFor([command](const RawLine& l) { return l.command == command; },
                 timeout, seen);
}

::testing::AssertionResult RawClient::Register(std::string_view nick,
                                               std::string_view user,
                                               milliseconds timeout) {
  if (!Send("NICK " + std::string(nick)) ||
      !Send("USER " + std::string(user) + " 0 * :" + std::string(user))) {
    return ::testing::AssertionFailure() << "not connected";
  }
  std::vector<RawLine> seen;
  auto welcome = WaitFor(
      [](const RawLine& l) {
        // 433 (nick in use) and ERROR end the wait early, so a refused registration fails at once
        // with the lines received, not after the timeout.
        return l.command == "001" || l.command == "433" || l.command == "ERROR";
      },
      timeout, &seen);
  if (welcome && welcome->command == "001") {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure()
                 << "no 001 for " << nick << "; received:";
  for (const auto& l : seen) failure << "\n  " << l.raw;
  return failure;
}

std::optional<std::vector<std::string>> RawClient::CapLs(milliseconds timeout) {
  if (!Send("CAP LS 302")) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> caps;
  for (;;) {
    // The time left shrinks with each reply, so a list in many parts still has to arrive within
    // one timeout.
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto line = WaitFor(
        [](const RawLine& l) {
          return l.command == "CAP" && l.Param(1) == "LS";
        },
        left);
    if (!line) return std::nullopt;
    // A "*" before the list marks a continuation line.
    const bool more = line->params.size() >= 4 && line->Param(2) == "*";
    // The names are in the last parameter. "CAP * LS * :a b" has four parameters and a
    // continuation mark, so reading goes on; "CAP * LS :c" has three and ends the list as a, b, c.
    std::istringstream words(line->params.back());
    std::string cap;
    while (words >> cap) caps.push_back(cap);
    if (!more) return caps;
  }
}

::testing::AssertionResult TlsHandshakeVerifies(int port,
                                                const std::string& ca_file) {
  // Empty input lets s_client end after the handshake, and timeout stops it if the server hangs.
  // Its error output is merged in, so a failure message shows it.
  const std::string command =
      "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      " -CAfile " + ShellQuote(ca_file) +
      " -verify_return_error -verify_hostname localhost </dev/null 2>&1";
  auto [out, code] = RunCommand(command);
  // Both the exit status and the printed verify result must agree before the certificate counts as
  // verified.
  if (code == 0 &&
      out.find("Verify return code: 0 (ok)") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "openssl s_client exited " << code << ":\n"
         << out;
}

}  // namespace irc::testing
