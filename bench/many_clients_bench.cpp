// What many clients in one process cost, against a real server.
//
//   many_clients_bench [CLIENTS]   (default: $BENCH_CLIENTS, else 1000)
//
// Starts a private InspIRCd through scripts/ircd, connects one sender and
// then CLIENTS clients, makes them all join one channel and has the sender
// say one line there. Prints the threads and resident memory each client
// adds (from /proc/self), the time until all of them were welcomed and
// until all of them had joined, and how many did not get the line.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/handle.hpp"

#ifndef IRC_SOURCE_DIR
#error "IRC_SOURCE_DIR must name the source tree"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The handler compares both strings exactly, so other messages the server sends are not counted.
constexpr std::string_view kChannel = "#many";
constexpr std::string_view kLine = "one line for everyone";
// Compared with the per-client averages for the printed verdict; missing a target does not change
// the exit status.
constexpr double kTargetThreads = 3;
constexpr double kTargetRssKiB = 256;

// Per-client counters, indexed by the position of the client; the handler
// runs on every client's own event-loop thread.
struct Counters {
  // Atomics can be neither copied nor moved, so the vectors get their full size here and cannot
  // grow later.
  explicit Counters(std::size_t n) : welcomed(n), joined(n), received(n) {}
  std::vector<std::atomic<int>> welcomed;
  std::vector<std::atomic<int>> joined;
  std::vector<std::atomic<int>> received;
  // The totals count distinct clients, not events, so the waits can compare them with the number
  // of clients.
  std::atomic<long> welcomedAll{0};
  std::atomic<long> joinedAll{0};
  std::atomic<long> receivedAll{0};
};

// Filled before counters is published, read-only afterwards.
std::unordered_map<const irc::Client*, std::size_t> indexOf;
// Null until the clients exist and again from shutdown on. The release store in main pairs with
// the acquire load in count(), which makes the filled indexOf visible to the event-loop threads.
std::atomic<Counters*> counters{nullptr};
std::atomic<const irc::Client*> sender{nullptr};
std::atomic<bool> senderWelcomed{false};
std::atomic<bool> senderJoined{false};

// Sorts events into the sender's flags or a client's counters. An event that arrives while
// counters is null, or from a client not in indexOf, is dropped.
void count(irc::Event& event, irc::Client& client) {
  const std::string& name = event.Name();
  const bool welcome = name == "packet.001";
  // 366 ends the NAMES list a server sends after a JOIN. Its argument 0 is the receiver's nick and
  // argument 1 the channel.
  const bool joined = name == "packet.366" && event.Arg(1) == kChannel;
  const bool line = name == "packet.privmsg" && event.Text == kLine;
  if (!welcome && !joined && !line) return;
  // The sender is handled before counters is looked at, because it registers and joins while
  // counters is still null.
  if (&client == sender.load()) {
    if (welcome) senderWelcomed = true;
    if (joined) senderJoined = true;
    return;
  }
  Counters* c = counters.load(std::memory_order_acquire);
  if (c == nullptr) return;
  // Concurrent lookups need no lock as long as nothing is inserted after counters is published.
  auto it = indexOf.find(&client);
  if (it == indexOf.end()) return;
  const std::size_t i = it->second;
  // fetch_add returns the old value, so the total rises on a client's first event alone. If client
  // 7 gets the line twice, received[7] ends at 2 but receivedAll rises by 1, and countReceived()
  // can still see the duplicate.
  if (welcome && c->welcomed[i].fetch_add(1) == 0) ++c->welcomedAll;
  if (joined && c->joined[i].fetch_add(1) == 0) ++c->joinedAll;
  if (line && c->received[i].fetch_add(1) == 0) ++c->receivedAll;
}

// Polls done() every 5 ms, so durations measured around it can be that much too long. done() is
// tried at least once, and false means the limit passed first.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The kernel keeps one directory per thread under /proc/self/task, so the number of entries is the
// number of threads.
long tasks() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Reads the first word of each line as a key and skips the rest until VmRSS turns up. Gives 0 if
// the file cannot be read or has no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Where the resident memory is, in KiB: what malloc has handed out, the
// resident anonymous mappings that are thread stacks (those right above a
// one-page guard, as glibc lays them out), the other anonymous ones
// (malloc's heap and arenas, with what it keeps free; an arena's used part
// may be as large as a stack) and the mapped files.
struct Resident {
  // Comes from malloc's own figures and overlaps the resident ones below, so the four must not be
  // added up.
  long heapInUse = 0;
  long stacks = 0;
  long anonymous = 0;
  long files = 0;
};

// Walks /proc/self/smaps, where a header line opens each mapping and "Key: value" lines follow.
// The header decides which sum the mapping's Rss goes to, so file and stack must keep their values
// until the next header.
Resident resident() {
  Resident r;
  const struct mallinfo2 info = ::mallinfo2();
  // Bytes in use in the arenas plus those in blocks malloc mapped separately; the shift turns them
  // into KiB.
  r.heapInUse = static_cast<long>((info.uordblks + info.hblkhd) >> 10);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  const auto page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  bool file = false;
  bool stack = false;
  // The end of the last mapping when it was an inaccessible single page.
  unsigned long guardEnd = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty()) continue;
    // Field names end in a colon, while a header starts with an address range such as 7f00-8f00.
    if (first.back() != ':') {
      // A mapping's own line: range, permissions, offset, device, inode and
      // the path, if any.
      std::string perms, offset, device, inode, path;
      words >> perms >> offset >> device >> inode >> path;
      // Names in brackets such as [heap] do not start with a slash and so count as anonymous.
      file = !path.empty() && path.front() == '/';
      const std::size_t dash = first.find('-');
      const unsigned long from = std::stoul(first.substr(0, dash), nullptr, 16);
      const unsigned long to = std::stoul(first.substr(dash + 1), nullptr, 16);
      // Must be worked out before guardEnd is overwritten below. With 4096-byte pages, a "---p"
      // mapping 10000-11000 (hex) sets guardEnd to 11000, and a following "rw-p" mapping that
      // starts at 11000 is taken for a stack.
      stack = !file && guardEnd != 0 && from == guardEnd &&
              perms.rfind("rw", 0) == 0;
      // Reset to 0 by any other mapping, so a guard affects just the one directly after it.
      guardEnd = perms.rfind("---", 0) == 0 && to - from == page ? to : 0;
      continue;
    }
    long kib = 0;
    words >> kib;
    if (first != "Rss:") continue;
    if (file) {
      r.files += kib;
    } else if (stack) {
      r.stacks += kib;
    } else {
      r.anonymous += kib;
    }
  }
  return r;
}

// Wraps s in single quotes for the shell. A quote inside closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A private InspIRCd for this process; stopped by the destructor, and by
// scripts/ircd itself should this process die first.
class Server {
 public:
  // Runs the script and reads its output until the pipe closes, then takes the directory and port
  // from the DIR= and PORT= lines. Succeeds if the script exits with 0 and both were printed.
  bool Start(long clients) {
    const std::string script = std::string(IRC_SOURCE_DIR) + "/scripts/ircd";
    // The 16 extra places leave room for the sender besides the measured clients.
    const std::string command =
        "bash " + shellQuote(script) + " start inspircd --max-clients " +
        std::to_string(clients + 16) + " --remove-dir --watch " +
        std::to_string(::getpid()) + " </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string out;
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) return false;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("DIR=", 0) == 0) dir = line.substr(4);
      if (line.rfind("PORT=", 0) == 0) port = line.substr(5);
    }
    return !dir.empty() && !port.empty();
  }
  // Also runs when main returns early after a successful start. An empty dir means there is
  // nothing to stop.
  ~Server() {
    if (dir.empty()) return;
    const std::string command =
        "bash " + shellQuote(std::string(IRC_SOURCE_DIR) + "/scripts/ircd") +
        " stop --dir " + shellQuote(dir);
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "many_clients_bench: stopping the server failed\n");
    }
    // With an error_code remove_all reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + port; }

 private:
  std::string dir;
  std::string port;
};

irc::Config configFor(const std::string& nick) {
  irc::Config config;
  config.Nick = nick;
  config.User = "many";
  config.RealName = "many clients";
  return config;
}

// The argument wins over the environment, and an empty text gives the default. Returns -1 for
// anything that is not a whole number from 1 to 10000: "12x", "0" and "10001" are all refused.
long clientsSetting(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("BENCH_CLIENTS");
  if (text == nullptr || *text == '\0') return 1000;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 && n <= 10000 ? n : -1;
}

// Converts before dividing to keep the fraction: 1500 KiB over 1000 clients is 1.5, not 1.
double perClient(long delta, long clients) {
  return static_cast<double>(delta) / static_cast<double>(clients);
}

// Lifts the soft limit to the hard one, then asks for one descriptor per client plus 64 spare:
// 1000 clients need 1064.
bool raiseDescriptorLimit(long clients) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(clients) + 64) {
    std::fprintf(stderr, "many_clients_bench: %ld descriptors are too few\n",
                 static_cast<long>(files.rlim_cur));
    return false;
  }
  return true;
}

// The clients that did not get the line, and those that got it twice.
void countReceived(const Counters& state, long& lost, long& doubled) {
  // Adds to lost and doubled, so the caller must set them to zero. A client that got three copies
  // counts once in doubled.
  for (const auto& got : state.received) {
    const int n = got.load();
    if (n == 0) ++lost;
    if (n > 1) ++doubled;
  }
}

// Waits until every client lists every other and the sender.
bool waitUntilFull(const std::vector<std::shared_ptr<irc::Client>>& all,
                   long clients) {
  return waitFor(
      [&] {
        for (const auto& c : all) {
          // A client without the channel counts as not full yet. The expected length is clients +
          // 1 because the sender is a member too.
          auto channel = c->Channel(kChannel);
          if (!channel || channel->UserList().Len() !=
                              static_cast<std::size_t>(clients) + 1) {
            return false;
          }
        }
        return true;
      },
      60s);
}

// Joined is measured as soon as every client has its own 366, while most
// are still taking the JOINs of those after them. Settled waits until every
// list is full, and two seconds more.
struct Settled {
  // False when the 60 s limit ended the wait; the figures are taken all the same.
  bool full = false;
  double seconds = 0;
  long rss = 0;
  Resident resident;
};

// The seconds reported include the final two-second pause.
Settled settle(const std::vector<std::shared_ptr<irc::Client>>& all,
               long clients) {
  Settled out;
  const auto start = Clock::now();
  out.full = waitUntilFull(all, clients);
  std::this_thread::sleep_for(2s);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.rss = rssKiB();
  out.resident = resident();
  return out;
}

// Prints growth since start, averaged over the clients; a part that shrank shows as negative.
void printSplit(const char* what, const Resident& start, const Resident& r,
                long clients) {
  std::printf(
      "  %-10s malloc in use %.1f KiB; resident: heap %.1f KiB, thread "
      "stacks %.1f KiB, files %.1f KiB\n",
      what, perClient(r.heapInUse - start.heapInUse, clients),
      perClient(r.anonymous - start.anonymous, clients),
      perClient(r.stacks - start.stacks, clients),
      perClient(r.files - start.files, clients));
}

}  // namespace

int main(int argc, char** argv) {
  const long clients = clientsSetting(argc, argv);
  if (clients < 0) {
    std::fprintf(stderr, "usage: many_clients_bench [CLIENTS (1-10000)]\n");
    return 2;
  }
  // Done before the server starts, because child processes inherit the raised limit.
  if (!raiseDescriptorLimit(clients)) return 1;

  // Declared before the clients, so on every return it is destroyed after them.
  Server server;
  if (!server.Start(clients)) {
    std::fprintf(stderr, "many_clients_bench: the server did not start\n");
    return 1;
  }
  // Registered before anything connects, so that no welcome is missed.
  irc::Handle(count);
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());

  auto speaker = irc::Client::New(root, configFor("speaker"));
  // Must be set before Connect, or count() would not recognise the sender's 001 and the wait below
  // would time out.
  sender.store(speaker.get());
  // Connect and Send yield a true value on error. Short-circuiting keeps the order: connected,
  // welcomed, JOIN sent, joined.
  if (speaker->Connect(server.Address(), false) ||
      !waitFor([] { return senderWelcomed.load(); }, 20s) ||
      speaker->Send("JOIN " + std::string(kChannel)) ||
      !waitFor([] { return senderJoined.load(); }, 20s)) {
    std::fprintf(stderr, "many_clients_bench: the sender did not join\n");
    cancel();
    return 1;
  }

  // The baseline is taken once the sender has joined, so its cost stays out of the per-client
  // figures. The counters and the vector below are allocated later and are included.
  const long tasks0 = tasks();
  const long rss0 = rssKiB();
  const Resident resident0 = resident();
  Counters state(static_cast<std::size_t>(clients));
  std::vector<std::shared_ptr<irc::Client>> all;
  all.reserve(static_cast<std::size_t>(clients));
  for (long i = 0; i < clients; ++i) {
    char nick[24];
    // Gives distinct nicks, c00000 to c09999 at the largest setting.
    std::snprintf(nick, sizeof nick, "c%05ld", i);
    all.push_back(irc::Client::New(root, configFor(nick)));
    // The raw pointer is a valid key because all owns the client until shutdown.
    indexOf.emplace(all.back().get(), static_cast<std::size_t>(i));
  }
  // indexOf must be complete here and no client connected yet, or early welcomes would be dropped.
  counters.store(&state, std::memory_order_release);

  int failures = 0;
  const auto start = Clock::now();
  long connectErrors = 0;
  for (auto& c : all) {
    // A failed connect does not end the run, but it makes the exit status 1.
    if (c->Connect(server.Address(), false)) ++connectErrors;
  }
  const bool welcomed =
      waitFor([&] { return state.welcomedAll.load() == clients; }, 60s);
  const double registerSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const long tasks1 = tasks();
  const long rss1 = rssKiB();
  const Resident resident1 = resident();

  const auto joinStart = Clock::now();
  // A JOIN that could not be sent shows up as a client missing from joinedAll.
  for (auto& c : all) (void)c->Send("JOIN " + std::string(kChannel));
  const bool joined =
      waitFor([&] { return state.joinedAll.load() == clients; }, 60s);
  const double joinSeconds =
      std::chrono::duration<double>(Clock::now() - joinStart).count();
  const long rss2 = rssKiB();
  const Resident resident2 = resident();

  // Comes before the line is sent, so that its delivery time is not mixed with JOINs still being
  // handled.
  const Settled settled = settle(all, clients);

  const auto lineStart = Clock::now();
  (void)speaker->Send("PRIVMSG " + std::string(kChannel) + " :" +
                      std::string(kLine));
  // The result is not needed: clients that ran out of time are counted as lost below.
  waitFor([&] { return state.receivedAll.load() == clients; }, 20s);
  const double lineSeconds =
      std::chrono::duration<double>(Clock::now() - lineStart).count();
  // Taken while the clients are still held, so the threads per client include theirs.
  const long tasks2 = tasks();

  long lost = 0;
  long doubled = 0;
  countReceived(state, lost, doubled);
  const double threads = perClient(tasks2 - tasks0, clients);
  const double rss = perClient(rss2 - rss0, clients);
  std::printf("clients              %ld (connect errors %ld)\n", clients,
              connectErrors);
  std::printf("registered           %ld in %.2f s%s\n",
              state.welcomedAll.load(), registerSeconds,
              welcomed ? "" : " (timed out)");
  std::printf("joined #many         %ld in %.2f s%s\n", state.joinedAll.load(),
              joinSeconds, joined ? "" : " (timed out)");
  std::printf("threads per client   %.2f  (target <= %.0f: %s)\n", threads,
              kTargetThreads, threads <= kTargetThreads ? "met" : "not met");
  std::printf(
      "RSS per client       %.1f KiB registered, %.1f KiB joined "
      "(%ld members each)  (target <= %.0f KiB: %s)\n",
      perClient(rss1 - rss0, clients), rss, clients + 1, kTargetRssKiB,
      rss <= kTargetRssKiB ? "met" : "not met");
  const double settledRss = perClient(settled.rss - rss0, clients);
  std::printf(
      "                     %.1f KiB settled (%.1f s later%s)  (target <= %.0f "
      "KiB: %s)\n",
      settledRss, settled.seconds, settled.full ? "" : ", lists not full",
      kTargetRssKiB, settledRss <= kTargetRssKiB ? "met" : "not met");
  printSplit("registered", resident0, resident1, clients);
  printSplit("joined", resident0, resident2, clients);
  printSplit("settled", resident0, settled.resident, clients);
  std::printf(
      "one line reached     %ld of %ld in %.3f s; lost %ld, "
      "duplicated %ld\n",
      state.receivedAll.load(), clients, lineSeconds, lost, doubled);
  std::printf("(threads at the start %ld, registered %ld, at the end %ld)\n",
              tasks0, tasks1, tasks2);
  std::fflush(stdout);
  if (!welcomed || !joined || lost != 0 || doubled != 0 || connectErrors != 0)
    ++failures;

  const auto stopStart = Clock::now();
  // Events handled during shutdown now find null and are ignored; state itself lives until main
  // returns.
  counters.store(nullptr);
  cancel();
  all.clear();
  speaker.reset();
  std::printf("shutdown of all clients %.2f s\n",
              std::chrono::duration<double>(Clock::now() - stopStart).count());
  return failures == 0 ? 0 : 1;
}
