// The flood a benchmark server sends to one client: the registration
// replies, a channel with many members, and a stream of channel traffic.
//
// The flood is deterministic for a given seed. Every line is 150 to 250
// bytes with its CR LF (JOIN, NICK and MODE lines are shorter); a share of
// them carries `@time=...;account=...`
// tags. With a mix, 3% of the lines are something else than a plain
// PRIVMSG (an ACTION, a NOTICE, a JOIN, PART, QUIT, NICK or MODE), kept
// consistent with the member list so that every source is a member.
//
// Also the few socket helpers both flood servers need. Single-threaded;
// every function returns false on a socket error.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr std::string_view kServerName = "irc.bench";
inline constexpr std::string_view kChannel = "#bench";
// The text of the last line, PING :bench-done; its event ends a run.
inline constexpr std::string_view kDoneToken = "bench-done";
// The text of the ping that tells the server the client has seen the setup.
inline constexpr std::string_view kSetupToken = "bench-setup";

struct FloodSettings {
  long lines = 1'000'000;
  int members = 1000;
  int taggedPercent = 50;
  // 3% of other commands besides PRIVMSG.
  bool mixed = false;
  std::uint64_t seed = 1;
};

// The replies that make a client consider itself registered.
inline std::string RegistrationReply(std::string_view nick) {
  std::string out;
  auto line = [&](std::string_view numeric, std::string_view rest) {
    out += ':';
    out += kServerName;
    out += ' ';
    out += numeric;
    out += ' ';
    out += nick;
    out += ' ';
    out += rest;
    out += "\r\n";
  };
  line("001", ":Welcome to the bench network");
  line("002", ":Your host is irc.bench");
  line("003", ":This server was created today");
  line("004", "irc.bench bench-1 iow bklmnopstv bklov");
  line("005",
       "PREFIX=(ov)@+ CHANTYPES=# CHANMODES=b,k,l,imnpst NETWORK=Bench "
       "CASEMAPPING=rfc1459 NICKLEN=30 :are supported by this server");
  line("375", ":- irc.bench Message of the day -");
  line("372", ":- Flood ahead.");
  line("376", ":End of /MOTD command.");
  return out;
}

// A letter and a number; built by appending, which GCC 12 does not
// mistake for an overlapping copy the way it does "m" + std::to_string(n).
inline std::string Numbered(char letter, long n) {
  std::string s(1, letter);
  s += std::to_string(n);
  return s;
}

inline std::string MemberNick(int i) { return Numbered('m', i); }

// The client joins the channel and gets its member list: one operator in
// ten, one voiced in ten.
inline std::string ChannelSetup(std::string_view nick, int members) {
  std::string out;
  out += ':';
  out += nick;
  out += "!~bench@127.0.0.1 JOIN ";
  out += kChannel;
  out += "\r\n";
  std::string head(1, ':');
  head += kServerName;
  head += " 353 ";
  head += nick;
  head += " = ";
  head += kChannel;
  head += " :";
  std::string names(1, '@');
  names += nick;
  auto flush = [&] {
    out += head;
    out += names;
    out += "\r\n";
    names.clear();
  };
  for (int i = 0; i < members; ++i) {
    std::string name;
    if (i % 10 == 0) name += '@';
    if (i % 10 == 5) name += '+';
    name += MemberNick(i);
    if (names.size() + name.size() > 400) flush();
    if (!names.empty()) names += ' ';
    names += name;
  }
  if (!names.empty()) flush();
  out += ':';
  out += kServerName;
  out += " 366 ";
  out += nick;
  out += ' ';
  out += kChannel;
  out += " :End of /NAMES list.\r\n";
  return out;
}

class FloodGenerator {
 public:
  explicit FloodGenerator(const FloodSettings& flood)
      : settings(flood), state(flood.seed * 0x9E3779B97F4A7C15ULL + 1) {
    for (int i = 0; i < settings.members; ++i) nicks.push_back(MemberNick(i));
    if (nicks.empty()) nicks.push_back("m0");
    static constexpr std::string_view kWords[] = {
        "lorem", "ipsum",  "dolor",  "sit",    "amet",    "consectetur",
        "adip",  "elit",   "sed",    "do",     "tempor",  "incididunt",
        "ut",    "labore", "et",     "dolore", "magna",   "aliqua",
        "enim",  "minim",  "veniam", "quis",   "nostrud", "exercitation"};
    while (filler.size() < 8192) {
      filler += kWords[next() % std::size(kWords)];
      filler += ' ';
    }
  }

  // Appends the next flood line with its CR LF.
  void Append(std::string& out) {
    const std::size_t begin = out.size();
    const std::size_t length = 150 + next() % 101;
    if (static_cast<int>(next() % 100) < settings.taggedPercent) {
      appendTags(out);
    }
    const unsigned roll = static_cast<unsigned>(next() % 100);
    bool padded = true;
    bool action = false;
    if (!settings.mixed || roll < 97) {
      message(out, "PRIVMSG", randomMember());
    } else if (roll == 97) {
      action = (next() & 1) == 0;
      if (action) {
        message(out, "PRIVMSG", randomMember());
        out +=
            "\x01"
            "ACTION ";
      } else {
        message(out, "NOTICE", randomMember());
      }
    } else if (roll == 98) {
      mode(out);
      padded = false;
    } else {
      padded = membership(out);
    }
    // The trailing text fills the line up to the chosen length.
    const std::size_t used = out.size() - begin + 2 + (action ? 1 : 0);
    if (padded && used < length) {
      const std::size_t want = length - used;
      out.append(filler, next() % (filler.size() - want), want);
    }
    if (action) out += '\x01';
    out += "\r\n";
    ++sent;
  }

  [[nodiscard]] long Sent() const { return sent; }

 private:
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }

  const std::string& randomMember() { return nicks[next() % nicks.size()]; }

  static void appendTwo(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }

  void appendTags(std::string& out) {
    const std::uint64_t ms = static_cast<std::uint64_t>(sent) % 86'400'000;
    out += "@time=2026-01-01T";
    appendTwo(out, static_cast<unsigned>(ms / 3'600'000));
    out += ':';
    appendTwo(out, static_cast<unsigned>(ms / 60'000 % 60));
    out += ':';
    appendTwo(out, static_cast<unsigned>(ms / 1000 % 60));
    out += '.';
    out += static_cast<char>('0' + ms / 100 % 10);
    appendTwo(out, static_cast<unsigned>(ms % 100));
    out += "Z;account=acct";
    out += std::to_string(next() % 1000);
    out += ' ';
  }

  static void source(std::string& out, const std::string& nick) {
    out += ':';
    out += nick;
    out += "!~u";
    out += nick;
    out += "@host-";
    out += nick;
    out += ".bench.example ";
  }

  static void message(std::string& out, std::string_view command,
                      const std::string& from) {
    source(out, from);
    out += command;
    out += ' ';
    out += kChannel;
    out += " :";
  }

  void mode(std::string& out) {
    out += ':';
    out += kServerName;
    out += " MODE ";
    out += kChannel;
    out += (next() & 1) != 0 ? " +v " : " -v ";
    out += randomMember();
  }

  // JOIN of a new nick, PART or QUIT of one that joined before, or a NICK
  // change of any member. True when the line ends in a trailing text.
  bool membership(std::string& out) {
    const unsigned what = static_cast<unsigned>(next() % 4);
    if (what == 0 || joined.empty()) {
      std::string nick = Numbered('g', fresh++);
      source(out, nick);
      out += "JOIN ";
      out += kChannel;
      joined.push_back(nick);
      nicks.push_back(std::move(nick));
      return false;
    }
    if (what == 3) {
      std::string& member = nicks[next() % nicks.size()];
      std::string renamed = Numbered('r', fresh++);
      source(out, member);
      out += "NICK :";
      out += renamed;
      for (auto& j : joined) {
        if (j == member) j = renamed;
      }
      member = std::move(renamed);
      return false;
    }
    const std::string leaving = joined.back();
    joined.pop_back();
    for (auto& n : nicks) {
      if (n == leaving) {
        n = nicks.back();
        nicks.pop_back();
        break;
      }
    }
    source(out, leaving);
    if (what == 1) {
      out += "PART ";
      out += kChannel;
      out += " :";
    } else {
      out += "QUIT :Quit: ";
    }
    return true;
  }

  FloodSettings settings;
  std::uint64_t state;
  std::vector<std::string> nicks;
  std::vector<std::string> joined;
  std::string filler;
  long sent = 0;
  long fresh = 0;
};

// --- Sockets ---------------------------------------------------------------

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
inline int ListenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the client's lines until one satisfies done(line); the lines come
// without CR LF. Bytes after that line stay in buffer.
template <typename Done>
bool ReadUntil(int fd, std::string& buffer, Done done) {
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (done(line)) return true;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Registers the client on fd (whatever it sends before NICK and USER is
// ignored), optionally puts it into the channel, and waits until it has
// answered a ping sent after all of that, so the setup is behind it when
// the flood starts. nick receives the client's nick.
inline bool Welcome(int fd, int members, bool join, std::string& nick) {
  std::string buffer;
  bool user = false;
  if (!ReadUntil(fd, buffer, [&](const std::string& line) {
        if (line.rfind("NICK ", 0) == 0) nick = line.substr(5);
        if (line.rfind("USER ", 0) == 0) user = true;
        return user && !nick.empty();
      })) {
    return false;
  }
  if (!nick.empty() && nick.front() == ':') nick.erase(0, 1);
  std::string setup = RegistrationReply(nick);
  if (join) setup += ChannelSetup(nick, members);
  setup += "PING :";
  setup += kSetupToken;
  setup += "\r\n";
  if (!WriteAll(fd, setup)) return false;
  return ReadUntil(fd, buffer, [](const std::string& line) {
    return line.rfind("PONG", 0) == 0 &&
           line.find(kSetupToken) != std::string::npos;
  });
}

// The whole flood and the final PING :bench-done, in chunks of about 256
// KiB. Made before the flood starts, so that making the lines (about 900
// instructions each) never paces the client under test; 1M lines take
// about 200 MB.
inline std::vector<std::string> MakeFlood(const FloodSettings& settings) {
  FloodGenerator generator(settings);
  std::vector<std::string> chunks;
  for (bool last = false; !last;) {
    std::string& chunk = chunks.emplace_back();
    chunk.reserve(std::size_t{300} * 1024);
    while (chunk.size() < std::size_t{256} * 1024 &&
           generator.Sent() < settings.lines) {
      generator.Append(chunk);
    }
    if (generator.Sent() >= settings.lines) {
      chunk += "PING :";
      chunk += kDoneToken;
      chunk += "\r\n";
      last = true;
    }
  }
  return chunks;
}

// Sends the chunks of MakeFlood; what the client writes meanwhile is read
// and dropped so that it never blocks on a full socket.
inline bool SendFlood(int fd, const std::vector<std::string>& chunks) {
  for (const std::string& chunk : chunks) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((p.revents & POLLIN) != 0) {
        char drop[4096];
        if (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) == 0) return false;
      }
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
      if ((p.revents & POLLOUT) == 0) continue;
      const ssize_t n =
          ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace bench
