// Construction, destruction and the small accessors of Client.
#include "irc/client.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <random>

#include <fmt/args.h>
#include <fmt/printf.h>

#include <type_traits>

#include "engine/record.hpp"
#include "internal/bounded_queue.hpp"
#include "internal/client_testing.hpp"
#include "internal/connection.hpp"
#include "internal/event_pool.hpp"
#include "internal/reconnect.hpp"

namespace irc {
namespace {

constexpr std::size_t kQueueCapacity = 64;
// How long the loop watches for the reader's next lines before it sleeps,
// after handling what it took: a flood's next batch comes sooner than that,
// and a wake-up costs both threads more (see BoundedQueue).
constexpr auto kLoopSpin = std::chrono::microseconds(20);

std::atomic<std::int64_t>& tickPeriodNs() {
  static std::atomic<std::int64_t> ns{
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::seconds(30))
          .count()};
  return ns;
}

bool secureRandom(std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Re-files one argument for printf-style formatting; a type of the
// embedding program's own goes as the text its formatter makes.
struct ToPrintfArg {
  fmt::dynamic_format_arg_store<fmt::printf_context>& store;
  const fmt::format_args::format_arg& arg;

  template <typename T>
  void operator()(T value) const {
    if constexpr (std::is_same_v<T, fmt::monostate>) {
    } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T> ||
                         std::is_same_v<T, fmt::string_view>) {
      store.push_back(value);
    } else {
      store.push_back(fmt::vformat("{}", fmt::format_args(&arg, 1)));
    }
  }
};

}  // namespace

bool Client::vformatLine(std::string& out, std::string_view format,
                         fmt::format_args args) {
  try {
    fmt::dynamic_format_arg_store<fmt::printf_context> store;
    for (int i = 0;; ++i) {
      const auto arg = args.get(i);
      if (!arg) break;
      fmt::visit_format_arg(ToPrintfArg{store, arg}, arg);
    }
    out = fmt::vsprintf(fmt::string_view(format.data(), format.size()), store);
    return true;
  } catch (const fmt::format_error&) {
    return false;
  }
}

std::string generateClientID() {
  std::array<std::uint8_t, 12> b{};
  if (secureRandom(b.data(), b.size())) {
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    b[4] = static_cast<std::uint8_t>(now >> 24);
    b[5] = static_cast<std::uint8_t>(now >> 16);
    b[6] = static_cast<std::uint8_t>(now >> 8);
    b[7] = static_cast<std::uint8_t>(now);
    std::string id;
    id.reserve(24);
    for (auto x : b) {
      id.push_back(kHex[x >> 4]);
      id.push_back(kHex[x & 0x0F]);
    }
    return id;
  }
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
  std::string id;
  while (id.size() < 24) {
    std::uint64_t v = gen() >> 1;  // non-negative 63-bit
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = kHex[v & 0x0F];
      v >>= 4;
    } while (v != 0);
    while (n > 0) id.push_back(tmp[--n]);
  }
  id.resize(24);
  return id;
}

namespace internal {
void SetTickPeriodForTesting(std::chrono::nanoseconds period) {
  tickPeriodNs().store(period.count());
}
}  // namespace internal

// The embedding program's references to a client share this owner. When the
// last of them goes, the client's lifetime ends and its threads are joined;
// the event loop keeps the client itself alive until it has finished, so a
// handler that drops the last reference does not pull the client from under
// the event being processed.
struct Client::Owner {
  explicit Owner(std::shared_ptr<Client> c) : client(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { client->release(); }
  const std::shared_ptr<Client> client;
};

std::shared_ptr<Client> Client::New(const ContextPtr& ctx,
                                    const irc::Config& config) {
  auto client = std::make_shared<Client>(Private{}, ctx, config);
  // Started here rather than in the constructor so that no thread can see a
  // half-built client.
  client->eventLoop = std::thread([client] { client->handleEventLoop(); });
  client->sendLoop = std::thread([c = client.get()] { c->handleSendLoop(); });
  auto owner = std::make_shared<Owner>(client);
  return std::shared_ptr<Client>(owner, client.get());
}

void Client::release() {
  cancel();
  if (eventLoop.joinable() &&
      eventLoop.get_id() != std::this_thread::get_id()) {
    eventLoop.join();
  }
}

Client::Client(Private, const ContextPtr& parent, const irc::Config& cfg)
    : id(generateClientID()),
      config(cfg.WithDefaults()),
      status(std::make_shared<irc::Status>()),
      events(std::make_unique<internal::BoundedQueue<std::unique_ptr<Event>>>(
          kQueueCapacity, kLoopSpin)),
      sends(std::make_unique<internal::BoundedQueue<std::string>>(
          kQueueCapacity)),
      eventPool(std::make_unique<internal::EventPool>(
          4 * kQueueCapacity, internal::kIdlePooledEvents)),
      tickPeriod(tickPeriodNs().load()),
      engine(std::make_unique<internal::EngineRecord>(mutex)) {
  {
    WriterLock lock(mutex);
    targetIds.reserve(16);
  }
  (void)AddTarget(status);
  auto [c, cancelFn] =
      Context::WithCancel(parent ? parent : Context::Background());
  ctx = std::move(c);
  cancel = std::move(cancelFn);
  if (config.Reconnect) makeReconnector();
  // The end of the client's lifetime closes both queues: that wakes the
  // event loop (which then shuts down), the send loop, and any producer
  // waiting for room, and makes later emits return at once. It also closes
  // the connection, because the event loop itself may be stuck writing to a
  // server that stopped reading and would never get to its own Disconnect.
  endOfLife = ctx->OnDone([this] {
    events->Close();
    sends->Close();
    std::shared_ptr<internal::Connection> open;
    {
      ReaderLock lock(mutex);
      open = conn;
    }
    if (open) (void)open->Close();
  });
}

Client::~Client() {
  cancel();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&eventLoop, &sendLoop}) {
    if (!t->joinable()) continue;
    // The event loop drops its own reference last when a handler released
    // the client: this then runs on the loop's thread, at its very end.
    if (t->get_id() == self) {
      t->detach();
    } else {
      t->join();
    }
  }
  // Before the readers: an attempt under way may still start one.
  if (reconnector) reconnector->Shutdown();
  reapReaders(true);
  endOfLife.Reset();
}

void Client::reapReaders(bool all) {
  std::vector<std::thread> finished;
  {
    MutexLock lock(readersMutex);
    for (auto it = readers.begin(); it != readers.end();) {
      if (all || it->first->load()) {
        finished.push_back(std::move(it->second));
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::string Client::Nick() const {
  ReaderLock lock(engine->mu);
  return engine->nick;
}

std::string Client::User() const {
  ReaderLock lock(engine->mu);
  return engine->user;
}

std::string Client::Host() const {
  ReaderLock lock(engine->mu);
  return engine->host;
}

void Client::SetValue(const std::string& key, std::any value) {
  WriterLock lock(mutex);
  values[key] = std::move(value);
}

std::any Client::Value(const std::string& key) const {
  ReaderLock lock(mutex);
  auto it = values.find(key);
  return it == values.end() ? std::any{} : it->second;
}

std::vector<std::string> Client::CapsRequested() const {
  ReaderLock lock(engine->mu);
  return engine->caps.requested;
}

std::map<std::string, bool> Client::CapEnabled() const {
  ReaderLock lock(engine->mu);
  return engine->caps.enabled;
}

std::map<std::string, std::string> Client::CapData() const {
  ReaderLock lock(engine->mu);
  return engine->caps.data;
}

}  // namespace irc
