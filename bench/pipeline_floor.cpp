// The floor of the client's thread design under a flood: what reading lines
// on one thread, handing them to an event loop thread through the client's
// 64-item queue and printing a document per line through a writer thread
// costs when each stage does no IRC work at all.
//
//   pipeline_floor -server HOST:PORT [-nick NICK] [-threads 1|2|3]
//
// Speaks like quillet to the flood servers (bench/flood_server and the
// comparison harness's): sends NICK and USER, then for every received line
// prints one fixed indented document (the bench-done PING gets its own, so
// that a counter sees the end); the reader answers every PING. The hand-overs
// are the client's own: the reader parses nothing, copies each line into a
// pooled item and hands a read's items over with BoundedQueue::PushAll
// (capacity 64, the event loop's 20 us watch); the loop takes them with
// PopAllUntil, appends the document, gives the items back to the pool 16 at a
// time, and hands its output to a writer thread that writes whatever has piled
// up. With -threads 2 the loop writes stdout itself; with -threads 1 the
// reader writes the documents of each read itself, as a one-thread floor
// does. Ends when the server closes the connection or standard input ends,
// as quillet does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/bounded_queue.hpp"

namespace {

// The harness's fixed document, so that this floor and its one-thread floor
// print the same bytes.
constexpr std::string_view kDocument =
    "{\n"
    "    \"name\": \"packet.privmsg\",\n"
    "    \"kind\": \"packet\",\n"
    "    \"verb\": \"PRIVMSG\",\n"
    "    \"time\": \"2024-05-01T12:00:00.123Z\",\n"
    "    \"nick\": \"somebody\",\n"
    "    \"user\": \"~someone\",\n"
    "    \"host\": \"h7.example.net\",\n"
    "    \"args\": [\n"
    "        \"#bench\"\n"
    "    ],\n"
    "    \"text\": \"fixed stand-in for the text of a message\",\n"
    "    \"tags\": {\n"
    "        \"account\": \"somebody\",\n"
    "        \"time\": \"2024-05-01T12:00:00.123Z\"\n"
    "    },\n"
    "    \"targets\": [\n"
    "        \"0123456789abcdef01234567\"\n"
    "    ],\n"
    "    \"renderTags\": {}\n"
    "}\n";

constexpr std::string_view kEndDocument =
    "{\n"
    "    \"name\": \"packet.ping\",\n"
    "    \"text\": \"bench-done\"\n"
    "}\n";

struct Item {
  std::string line;
};
using ItemPtr = std::unique_ptr<Item>;

// Items go back from the loop to the reader, as the client's events do.
class Pool {
 public:
  void PutAll(std::vector<ItemPtr>& done) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& item : done) items.push_back(std::move(item));
    done.clear();
  }
  void TakeSome(std::vector<ItemPtr>& out, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    while (n-- > 0 && !items.empty()) {
      out.push_back(std::move(items.back()));
      items.pop_back();
    }
  }

 private:
  std::mutex mu;
  std::vector<ItemPtr> items;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes whatever the loop has handed over since its last write.
class Writer {
 public:
  Writer() : thread([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    wake.notify_one();
    thread.join();
  }
  // Waits while 4 MiB are already waiting, as quillet's output does.
  void Put(std::string& out) {
    bool sleeping = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      roomy.wait(lock, [this] { return pending.size() < kMaxPending; });
      if (pending.empty()) {
        pending.swap(out);
      } else {
        pending.append(out);
      }
      sleeping = waiting;
    }
    out.clear();
    if (sleeping) wake.notify_one();
  }

 private:
  void run() {
    std::string writing;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        waiting = true;
        wake.wait(lock, [this] { return closed || !pending.empty(); });
        waiting = false;
        if (pending.empty()) return;
        writing.swap(pending);
      }
      roomy.notify_one();
      if (!WriteAll(STDOUT_FILENO, writing)) return;
      writing.clear();
    }
  }

  static constexpr std::size_t kMaxPending = std::size_t{4} << 20;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable roomy;
  std::string pending;
  bool waiting = false;
  bool closed = false;
  std::thread thread;
};

int Connect(const std::string& hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

using Queue = irc::internal::BoundedQueue<ItemPtr>;

// The event loop's part: a document per line, the items back to the pool,
// the output to the writer (or to stdout itself when direct).
void RunLoop(Queue& queue, Pool& pool, bool direct) {
  std::unique_ptr<Writer> writer =
      direct ? nullptr : std::make_unique<Writer>();
  std::deque<ItemPtr> batch;
  std::vector<ItemPtr> done;
  std::string out;
  bool ended = false;
  while (!ended && queue.PopAllUntil(batch, Queue::Clock::time_point::max())) {
    for (ItemPtr& item : batch) {
      // The reader's last item is none: the connection has ended.
      if (!item) {
        ended = true;
        break;
      }
      out.append(item->line.starts_with("PING :bench-done") ? kEndDocument
                                                            : kDocument);
      done.push_back(std::move(item));
      if (done.size() >= 16) pool.PutAll(done);
    }
    batch.clear();
    pool.PutAll(done);
    if (direct) {
      if (!WriteAll(STDOUT_FILENO, out)) return;
      out.clear();
    } else {
      writer->Put(out);
    }
  }
}

// The project's flood server waits for the answer to its setup PING.
void AnswerPing(int fd, std::string_view line) {
  if (!line.starts_with("PING ")) return;
  std::string pong = "PONG ";
  pong.append(line.substr(5));
  if (!pong.ends_with('\r')) pong += '\r';
  pong += '\n';
  (void)WriteAll(fd, pong);
}

// The reader's part, until the connection ends. Alone (one thread), it
// prints the documents of each read itself.
void ReadLines(int fd, Queue& queue, Pool& pool, bool alone) {
  // The client's largest read, or the one-thread floor's.
  std::vector<char> in(alone ? std::size_t{1} << 20 : std::size_t{16} << 10);
  std::size_t held = 0;
  std::vector<ItemPtr> items;
  std::vector<ItemPtr> spare;
  std::string out;
  for (;;) {
    const ssize_t n = ::read(fd, in.data() + held, in.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = in.data();
    const char* end = p + held + static_cast<std::size_t>(n);
    while (const void* nl =
               std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      const char* stop = static_cast<const char*>(nl);
      const std::string_view line(p, static_cast<std::size_t>(stop - p));
      p = stop + 1;
      AnswerPing(fd, line);
      if (alone) {
        out.append(line.starts_with("PING :bench-done") ? kEndDocument
                                                        : kDocument);
        continue;
      }
      if (spare.empty()) pool.TakeSome(spare, 16);
      ItemPtr item =
          spare.empty() ? std::make_unique<Item>() : std::move(spare.back());
      if (!spare.empty()) spare.pop_back();
      item->line.assign(line);
      items.push_back(std::move(item));
      if (items.size() >= 256) (void)queue.PushAll(items);
    }
    held = static_cast<std::size_t>(end - p);
    std::memmove(in.data(), p, held);
    if (held == in.size()) held = 0;  // a line longer than the buffer
    if (!items.empty()) (void)queue.PushAll(items);
    if (!out.empty()) {
      if (!WriteAll(STDOUT_FILENO, out)) break;
      out.clear();
    }
  }
  items.push_back(nullptr);
  (void)queue.PushAll(items);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string nick = "bench";
  int threads = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "-server" || arg == "--server") && i + 1 < argc) {
      server = argv[++i];
    } else if ((arg == "-nick" || arg == "--nick") && i + 1 < argc) {
      nick = argv[++i];
    } else if ((arg == "-threads" || arg == "--threads") && i + 1 < argc &&
               std::string_view(argv[i + 1]).size() == 1 &&
               argv[i + 1][0] >= '1' && argv[i + 1][0] <= '3') {
      threads = argv[++i][0] - '0';
    } else {
      std::fprintf(stderr,
                   "usage: pipeline_floor -server HOST:PORT [-nick NICK] "
                   "[-threads 1|2|3]\n");
      return 2;
    }
  }
  const int fd = Connect(server);
  if (fd < 0) {
    std::fprintf(stderr, "pipeline_floor: cannot connect to %s\n",
                 server.c_str());
    return 1;
  }
  if (!WriteAll(
          fd, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n")) {
    return 1;
  }
#ifdef F_SETPIPE_SZ
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
  // Not joined: it may sit in a read of a terminal; the process ends it.
  std::thread([fd] {
    char drop[256];
    while (::read(STDIN_FILENO, drop, sizeof drop) > 0) {
    }
    ::shutdown(fd, SHUT_RDWR);
  }).detach();

  Queue queue(64, std::chrono::microseconds(20));
  Pool pool;
  std::thread loop;
  if (threads > 1)
    loop = std::thread([&] { RunLoop(queue, pool, threads == 2); });
  ReadLines(fd, queue, pool, threads == 1);
  if (loop.joinable()) loop.join();
  queue.Close();
  ::close(fd);
  return 0;
}
