// Connecting, the reader thread, and the direct send path of Client.
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/record.hpp"
#include "internal/bounded_queue.hpp"
#include "internal/connection.hpp"
#include "internal/event_access.hpp"
#include "internal/event_pool.hpp"
#include "internal/line_reader.hpp"
#include "internal/received_packet.hpp"
#include "internal/reconnect.hpp"
#include "irc/client.hpp"

namespace irc {
namespace {

// Lines handed to the event loop at once, at most: many while flooded, so a
// read costs one hand-over; few otherwise, since every event in flight is
// memory that a client in a burst of JOINs would keep (the allocator keeps
// what a peak took, and a process may hold a thousand clients).
constexpr std::size_t kFloodedBatch = 256;
constexpr std::size_t kQuietBatch = 64;
// Events the reader takes from the pool at once: no more than a client that
// is not flooded keeps, which the reader would otherwise hold idle.
constexpr std::size_t kTakeAtOnce = 16;
// What one read may bring. Reads go straight into the line reader's buffer,
// after the part of a line that waits, while that leaves kLeastRead bytes of
// room. Not zero-filled: a client that only ever gets short lines then never
// touches most of its pages.
constexpr std::size_t kReadBuffer = std::size_t{16} << 10;
constexpr std::size_t kLeastRead = std::size_t{4} << 10;
// A read that left room unfilled found nothing more waiting: the next read
// most likely waits, and until a read fills its room again one of this
// size does, so that an idle client holds this much rather than
// kReadBuffer.
constexpr std::size_t kQuietRead = std::size_t{4} << 10;

}  // namespace

std::error_code Client::Connect(std::string_view addr, bool ssl) {
  // First, so that no attempt of the reconnector connects after the check.
  if (reconnector) reconnector->Retarget(addr, ssl);
  if (Connected()) (void)Disconnect();
  return connectNow(addr, ssl, ctx, nullptr);
}

std::error_code Client::connectNow(std::string_view addr, bool ssl,
                                   const ContextPtr& lifetime,
                                   const std::uint64_t* attempt) {
  reapReaders(false);
  isupport.Reset();
  {
    WriterLock lock(mutex);
    quit = false;
  }
  (void)EmitSync(Context::Background(), NewEvent("client", "connecting"));

  std::shared_ptr<internal::Connection> c;
  internal::DialOptions opts;
  opts.tls = ssl;
  opts.skipVerify = config.SkipSSLVerification;
  opts.certFile = config.TLSCertFile;
  opts.keyFile = config.TLSKeyFile;
  opts.caFile = config.TLSCAFile;
  opts.dialTimeout = config.DialTimeout;
  opts.writeTimeout = config.WriteTimeout;
  opts.lifetime = lifetime;
  if (auto ec = internal::Connection::Dial(addr, opts, c)) return ec;
  std::shared_ptr<internal::Session> s;
  {
    WriterLock lock(mutex);
    // An attempt that the program overtook (Disconnect, Connect) while it
    // dialled keeps nothing.
    if (attempt == nullptr || reconnector->Current(*attempt)) {
      std::uint64_t generation = 0;
      if (attempt != nullptr) {
        generation = *attempt;
      } else if (reconnector) {
        generation = reconnector->Generation();
      }
      s = std::make_shared<internal::Session>(generation,
                                              std::chrono::steady_clock::now());
      conn = c;
      session = s;
      markLive(c.get());
      // Once the client has ended nothing would ever close this connection,
      // and its reader would keep the client's destruction waiting.
      if (ctx->Done()) (void)c->Close();
    }
  }
  if (!s) {
    (void)c->Close();
    return make_error_code(Errc::kCanceled);
  }
  Emit(NewEvent("client", "connect"));

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([this, c, s, done]() mutable {
    readLoop(std::move(c), s);
    done->store(true);
  });
  MutexLock lock(readersMutex);
  readers.emplace_back(std::move(done), std::move(reader));
  return {};
}

void Client::readLoop(std::shared_ptr<internal::Connection> c,
                      const std::shared_ptr<internal::Session>& s) {
  const bool watchSilence =
      config.PingTimeout > std::chrono::nanoseconds::zero();
  const bool watchWelcome = reconnector != nullptr;
  internal::LineReader lines;
  // Everything one read brings is parsed and handed to the loop in one go,
  // so a flood costs a queue hand-over per read rather than per line.
  std::vector<std::unique_ptr<Event>> batch;
  // A few events taken from the pool at a time, under one lock.
  std::vector<std::unique_ptr<Event>> spare;
  const auto takeEvent = [this, &spare] {
    if (spare.empty()) eventPool->TakeSome(spare, kTakeAtOnce);
    if (spare.empty()) return std::make_unique<Event>();
    std::unique_ptr<Event> e = std::move(spare.back());
    spare.pop_back();
    return e;
  };
  std::unique_ptr<Event> next;
  bool quiet = true;
  for (;;) {
    std::error_code ec;
    const std::span<char> room = quiet ? lines.Space(kQuietRead, kQuietRead)
                                       : lines.Space(kLeastRead, kReadBuffer);
    std::size_t n = 0;
    if (batch.empty()) {
      if (watchSilence) {
        s->waitingSince.store(
            internal::SteadyCount(std::chrono::steady_clock::now()));
      }
      n = c->Read(room.data(), room.size(), ec);
      if (watchSilence) s->waitingSince.store(0);
      if (n == 0) break;
    } else {
      // The batch is held because the queue was full: what has already
      // arrived joins it, so that the loop's next wake-up takes a whole
      // batch rather than one read's worth. The reader never waits for the
      // peer while it holds events.
      n = c->ReadWaiting(room.data(), room.size(), ec);
      if (n == 0) {
        (void)events->PushAll(batch);
        if (ec == std::errc::operation_would_block) continue;
        break;
      }
    }
    quiet = n < room.size();
    lines.Commit(n);
    // The lines of one read arrived together; a hand-over that may have
    // waited for the loop starts a new stamp.
    Timestamp received = Timestamp::Now();
    const std::size_t maxBatch =
        eventPool->Flooded() ? kFloodedBatch : kQuietBatch;
    for (;;) {
      // A read of tiny lines is handed over in several parts, so the queue
      // never holds much more than its capacity.
      if (batch.size() >= maxBatch) {
        (void)events->PushAll(batch);
        received = Timestamp::Now();
      }
      auto line = lines.Next();
      if (!line) break;
      // A line that does not parse leaves its event for the next one.
      std::unique_ptr<Event> e = next ? std::move(next) : takeEvent();
      if (internal::ParseReceivedPacket(*line, received, *e)) {
        next = std::move(e);
        continue;
      }
      // Nobody holds the lifetime of a received line yet: it is made only
      // if the engine or a handler asks for it.
      internal::Engine::Received(*e, ctx);
      if (watchWelcome && e->Verb() == "001" && s->welcomedAt.load() == 0) {
        s->welcomedAt.store(
            internal::SteadyCount(std::chrono::steady_clock::now()));
      }
      batch.push_back(std::move(e));
    }
    if (batch.empty() || events->TryPushAll(batch)) continue;
    // A full batch waits for room.
    if (batch.size() >= maxBatch) (void)events->PushAll(batch);
  }
  {
    WriterLock lock(mutex);
    // Before the connection is dropped, so that whoever sees it gone sees
    // the registration ended as well.
    markEnded(c.get());
    if (conn == c) {
      conn.reset();
      session.reset();
    }
  }
  (void)c->Close();
  c.reset();
  Emit(NewEvent("client", "disconnect"));
  if (reconnector) reconnector->Lost(*s);
}

std::error_code Client::Disconnect() {
  CancelFunc stopAttempt;
  std::error_code result = ErrNoConnection;
  {
    WriterLock lock(mutex);
    // Under the lock, so that no attempt connects after this.
    if (reconnector) stopAttempt = reconnector->Stop();
    if (conn) {
      quit = true;
      markEnded(conn.get());
      result = conn->Close();
    }
  }
  if (stopAttempt) stopAttempt();
  return result;
}

void Client::failConnection(const std::shared_ptr<internal::Connection>& c,
                            std::string_view text) {
  EmitNonBlocking(NewErrorEvent("network", text));
  {
    // Only the connection that failed is closed: a reconnect may already
    // have replaced it.
    WriterLock lock(mutex);
    if (conn == c) quit = true;
  }
  markEnded(c.get());
  (void)c->Close();
}

bool Client::Connected() const {
  ReaderLock lock(mutex);
  return conn != nullptr;
}

std::error_code Client::Send(std::string_view line) {
  std::size_t body = line.size();
  while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
  // A CR, LF or NUL inside the line would let text smuggle a second command.
  if (line.substr(0, body).find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return ErrInvalidLine;
  }

  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<internal::Session> s;
  {
    ReaderLock lock(mutex);
    c = conn;
    if (reconnector) s = session;
  }
  if (!c) return ErrNoConnection;
  // Before the write: the server may close as soon as it has the line.
  if (s && internal::IsQuitLine(line)) s->quitSent.store(true);

  std::error_code ec;
  if (!line.empty() && line.back() == '\n') {
    ec = c->WriteAll(line);
  } else {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    out.append("\r\n");
    ec = c->WriteAll(out);
  }
  if (ec) {
    failConnection(c, ec.message());
    return ec;
  }
  WriterLock lock(engine->mu);
  engine->lastSend = std::chrono::steady_clock::now();
  return {};
}

}  // namespace irc
