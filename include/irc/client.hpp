// Client: one user's presence on one IRC server.
//
// A client dials the server (plain TCP or TLS), registers, answers pings,
// turns every received line into an Event, keeps the server's support
// parameters, the joined channels with their members and the private
// queries, and hands every event to the targets it concerns, then to the
// global handlers (irc/handle.hpp) and then to its own (Handle).
//
// Lifetime and ownership: New returns a shared client whose lifetime is a
// child of the context passed in; when that context ends (or Cancel is
// called, or the last shared_ptr is dropped) the event loop shuts the client
// down and handlers see "client.destroy" as its last event. The client owns
// its threads (the event loop, the send loop, one reader per connection);
// none outlives it: dropping the last reference joins them.
//
// Threads: every event is processed on the client's event-loop thread, one at
// a time; the engine, the targets' Handle and the global handlers all run
// there. Code on that thread must not call Emit, EmitSync, Connect or
// WaitRegistered (they wait for the loop itself); it uses EmitNonBlocking,
// Send and SendQueued.
// Every other public operation may be called from any thread.
//
// Locking: one reader-writer lock, `mutex`, guards the connection, the
// client's own nick, user and host, the capability state, the values and the
// target registry. It is not re-entrant and is never held while a line is
// written, while waiting for a queue or while a handler runs. Order: the
// client's lock, then a user list's lock, then the support store's lock.
//
// Staying connected (both off by default; see Config): with
// Config::Reconnect a lost connection is dialled again on a reconnect thread
// of the client's own (started at the first loss, joined when the client
// ends), never on the event loop or a handler's thread. Each attempt gives
// "client.connecting" and then "client.connect" (registration and the rejoin
// of the channels follow as on any connect) or, when the dial fails, an
// "error.network" with the dial's error, and the next attempt is scheduled.
// Disconnect, Connect, a QUIT written by the client and the client's end
// stop it at once, also during a wait or a dial. With Config::PingTimeout the
// event loop sends "PING :<Unix time in milliseconds>" after half of it
// without anything received, and after all of it emits "error.network" with
// a text beginning "ping timeout" and closes the connection.
//
// The registration state (Registered, WaitRegistered, Quit) has a lock of its
// own, taken after the client's.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "irc/export.hpp"
#include "irc/handle.hpp"
#include "irc/handler_subscription.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/mutex.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"

namespace irc {

class Channel;
class Query;

namespace internal {
class Connection;
template <typename T>
class BoundedQueue;
class EventPool;
class ClientAccess;
struct EngineRecord;
struct Session;
class Reconnector;
struct TargetIndex;
[[nodiscard]] std::shared_ptr<TargetIndex> NewTargetIndex();
class OwnHandlers;
struct ClientLife;
[[nodiscard]] std::shared_ptr<OwnHandlers> NewOwnHandlers();
[[nodiscard]] std::shared_ptr<ClientLife> NewClientLife();
}  // namespace internal

class IRC_EXPORT Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  // Builds a client and starts its event loop and send loop. Never fails,
  // touches no network and emits no event.
  [[nodiscard]] static std::shared_ptr<Client> New(const ContextPtr& ctx,
                                                   const Config& config);

  Client(Private, const ContextPtr& parent, const Config& config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // --- Connection ---------------------------------------------------------

  // Connects to addr ("host:port", "[v6]:port") over TCP, or TLS when ssl.
  // Closes an existing connection first. Emits "client.connecting" and waits
  // until the event loop has processed it, dials, then emits
  // "client.connect". Returns the dial's error unchanged on failure. With
  // Config::Reconnect, later losses are dialled again to this addr and ssl,
  // and a reconnection under way is dropped; a failed Connect is not retried.
  [[nodiscard]] std::error_code Connect(std::string_view addr, bool ssl);
  // Closes the connection; the reader then emits "client.disconnect".
  // ErrNoConnection when not connected. Also ends a reconnection under way
  // (its wait or its dial) at once.
  std::error_code Disconnect();
  [[nodiscard]] bool Connected() const;

  // Writes one line now, adding CR LF unless it ends with a line feed.
  // ErrNoConnection without a connection; ErrInvalidLine when the line holds
  // a CR, LF or NUL before its line ending. A failed write emits
  // "error.network" and disconnects.
  std::error_code Send(std::string_view line);
  // printf-style (%s, %d, %x, %05d ...), type-checked by {fmt}.
  template <typename... Args>
  std::error_code Sendf(std::string_view format, const Args&... args) {
    std::string line;
    if (!formatLine(line, format, args...))
      return make_error_code(Errc::kInvalidFormat);
    return Send(line);
  }

  // Hands a line to the rate-limited send queue; never waits, never drops a
  // line while the client lives. Write errors are ignored.
  void SendQueued(std::string line);
  template <typename... Args>
  void SendQueuedf(std::string_view format, const Args&... args) {
    std::string line;
    if (formatLine(line, format, args...)) SendQueued(std::move(line));
  }

  // --- Messages -----------------------------------------------------------

  // A PRIVMSG, a NOTICE or a CTCP ACTION (a PRIVMSG of "\x01ACTION text\x01")
  // to target, through the send queue: as SendQueued, these never wait, a
  // line still queued when there is no connection is dropped and write
  // errors are ignored. Any thread, the event loop's included.
  //
  // Each line of a multi-line text (ended by LF, CR LF or CR) goes as a
  // message of its own; empty lines are skipped, so a text without any
  // character but line breaks sends nothing (and succeeds). A line too long
  // for one message is cut into several, so that each line the server relays
  // (":nick!user@host PRIVMSG target :text" and CR LF) fits the LINELEN of
  // 005, or 512 bytes. The own nick, user and host count as they are known;
  // while unknown as NICKLEN (else 30), USERLEN (else 10) plus one for a "~",
  // and HOSTLEN (else 63) bytes. Message tags a server adds do not count:
  // they have their own budget. Cuts never fall inside a UTF-8 sequence;
  // where the last fifth of a part holds a space, the part ends after the
  // last such space, which stays on it, so the parts laid end to end are the
  // line. An action keeps its framing on every part. The lines of one call
  // enter the queue together and in order.
  //
  // Refused, with nothing queued: a target that is empty, begins with ':' or
  // holds a space, CR, LF or NUL (ErrInvalidTarget); a text with a NUL
  // (ErrInvalidText). Other bytes, \x01 included, go as they are.
  std::error_code SendMessage(std::string_view target, std::string_view text);
  std::error_code SendNotice(std::string_view target, std::string_view text);
  std::error_code SendAction(std::string_view target, std::string_view text);
  // SendMessage to where event came from, after its Args[0] and Nick: the
  // channel for a message to a channel (a name of CHANTYPES or a registered
  // channel), the recipient for the client's own echo of a private message,
  // and the sender's nick for anything else (a message to the own nick, to
  // "@#chan" and the like). For messages, notices, CTCP requests (an ACTION
  // gets a plain message) and joins; never use it to answer a notice
  // automatically. ErrInvalidTarget when that names nobody (an event
  // without a source).
  std::error_code Reply(const Event& event, std::string_view text);

  // --- Events -------------------------------------------------------------

  // Queues an event for the event loop, waiting while the queue is full.
  // Returns the event's lifetime, which ends once the loop is done with it.
  // Returns at once (with an ended lifetime) when the loop has ended.
  ContextPtr Emit(Event event);
  // The same without ever waiting; for code on the event-loop thread.
  ContextPtr EmitNonBlocking(Event event);
  // Emits and waits until the loop has processed the event or ctx ends; the
  // error is ctx's reason in the latter case.
  std::error_code EmitSync(const ContextPtr& ctx, Event event);
  // Parses a typed line and emits it as an "input" event carrying target
  // (the status target when null).
  ContextPtr EmitInput(std::string_view line, TargetPtr target);

  // Runs fn on the event-loop thread whenever the loop has handled every
  // event queued so far and is about to wait for more (and after each
  // "client.tick"). A program that gathers what its handlers produce (say,
  // documents for one output stream) writes it out here: a burst then costs
  // one write, while a lone event still shows at once. One function per
  // client; a later call replaces it, an empty one removes it. fn runs with
  // no lock held and holds up the loop while it runs; it may capture what
  // outlives the client or is removed before it ends.
  void OnIdle(std::function<void()> fn);

  // --- Own handlers, registration, quitting -------------------------------

  // Registers a handler of this client only, called for every event its
  // loop processes (as the global handlers are, "client.tick" and
  // "client.destroy" included) after every global handler, in registration
  // order among this client's own. It runs on the event-loop thread, under
  // the rules of irc/handle.hpp (no Emit, EmitSync, Connect, WaitRegistered,
  // no exception). The handler lasts until the subscription ends (destroyed
  // or Reset) or the client ends; see irc/handler_subscription.hpp.
  //
  // From inside a handler, any handler may be added or removed: one added
  // during an event is called from the next event on; one removed is not
  // called again, not even for the rest of the event being delivered.
  // Handle on a client whose loop has ended drops handler and returns an
  // empty subscription.
  //
  // Captures: the handler gets its client as its argument, so it needs no
  // pointer to it. It never runs after its client's "client.destroy", so a
  // raw pointer or a std::weak_ptr to the client is safe; a std::shared_ptr
  // to its own client forms a cycle that keeps the client alive until the
  // subscription ends or the client's context is cancelled (then the
  // handlers are dropped after "client.destroy" and the cycle with them).
  [[nodiscard]] HandlerSubscription Handle(Handler handler);

  // Whether the server has welcomed (001) the current connection; false
  // again as soon as that connection is closed or lost.
  [[nodiscard]] bool Registered() const;
  // Waits until the current connection is welcomed: {} then (at once when
  // it already is), ErrNoConnection when there is no connection (also while
  // a Connect is still dialling) or it ends first, ctx's reason when ctx
  // ends first (null: no such limit). Any thread but the event loop's, where
  // it would wait for itself and returns
  // std::errc::resource_deadlock_would_occur at once.
  std::error_code WaitRegistered(const ContextPtr& ctx);
  // Leaves the server: queues "QUIT :<reason>" ("QUIT" for an empty reason)
  // behind the lines already in the send queue, then waits until the
  // connection ends, which a server does after a QUIT. If it is still open
  // timeout after the call, the client closes it itself and Quit returns
  // Errc::kDeadlineExceeded; {} when the connection ended by then (also when
  // the client ended). std::chrono::nanoseconds::max() waits without bound.
  // ErrInvalidLine when reason holds a CR, LF or NUL (nothing is sent),
  // ErrNoConnection without a connection. Any thread; on the event loop's it
  // returns at once after queueing, and the bound still closes the connection.
  // The send queue's rate limit applies to the QUIT as to every queued line, so
  // lines still queued at the bound are lost.
  std::error_code Quit(
      std::string_view reason,
      std::chrono::nanoseconds timeout = std::chrono::seconds(5));

  // --- State --------------------------------------------------------------

  // The nick under which the server last welcomed this client.
  [[nodiscard]] std::string Nick() const;
  // The client's own user name and host as the server reports them.
  [[nodiscard]] std::string User() const;
  [[nodiscard]] std::string Host() const;
  void SetValue(const std::string& key, std::any value);
  // A copy of the value under key; empty when there is none.
  [[nodiscard]] std::any Value(const std::string& key) const;
  // The server's support parameters. Guards itself; never moves.
  [[nodiscard]] isupport::ISupport& ISupport() { return isupport; }
  [[nodiscard]] const std::string& ID() const { return id; }
  [[nodiscard]] const irc::Config& Settings() const { return config; }
  // Capability state, as copies.
  [[nodiscard]] std::vector<std::string> CapsRequested() const;
  [[nodiscard]] std::map<std::string, bool> CapEnabled() const;
  [[nodiscard]] std::map<std::string, std::string> CapData() const;
  // The client's lifetime; Cancel ends it.
  [[nodiscard]] const ContextPtr& Lifetime() const { return ctx; }
  void Cancel() { cancel(); }

  // --- Target registry ----------------------------------------------------

  // The registered target with exactly this kind and name, or null.
  [[nodiscard]] TargetPtr Target(std::string_view kind,
                                 std::string_view name) const;
  [[nodiscard]] std::shared_ptr<irc::Status> Status() const;
  // The registered Channel record named exactly name, or null (also when a
  // foreign target registered under the kind "channel" has that name).
  [[nodiscard]] std::shared_ptr<irc::Channel> Channel(
      std::string_view name) const;
  // The registered Channel record, or Query record, whose name the server
  // takes for name: equal under the CASEMAPPING it announced (rfc1459 before
  // and without one; irc/isupport/isupport.hpp), so "#Chan" finds "#chan".
  // Null when there is none; of several, the first in registry order.
  // Targets of the program's own kinds are not looked at.
  [[nodiscard]] std::shared_ptr<irc::Channel> FindChannel(
      std::string_view name) const;
  [[nodiscard]] std::shared_ptr<irc::Query> FindQuery(
      std::string_view nick) const;
  // Registers target; returns its new identifier.
  std::pair<std::string, std::error_code> AddTarget(TargetPtr target);
  // Unregisters target and returns its identifier. A channel not yet parted
  // queues "PART <name>" through the send queue.
  std::pair<std::string, std::error_code> RemoveTarget(const TargetPtr& target);
  // A copy of the registry, in its order.
  [[nodiscard]] std::vector<TargetPtr> Targets() const;
  // The identifier of a registered target, "" otherwise.
  [[nodiscard]] std::string TargetID(const irc::Target& target) const;

 private:
  friend class internal::ClientAccess;
  struct Owner;

  // Formats printf-style (client.cpp); false when format does not fit the
  // arguments. The arguments travel type-erased, so that this header needs
  // no more of {fmt} than its core.
  template <typename... Args>
  static bool formatLine(std::string& out, std::string_view format,
                         const Args&... args) {
    return vformatLine(out, format, fmt::make_format_args(args...));
  }
  static bool vformatLine(std::string& out, std::string_view format,
                          fmt::format_args args);

  // Queues text to target as lines of command (client_messages.cpp).
  std::error_code sendText(std::string_view command, std::string_view ctcp,
                           std::string_view target, std::string_view text);

  // Event loop, send loop, reader; see the .cpp files of the same concern.
  void handleEventLoop();
  // Ends the client when the embedding program's last reference goes.
  void release();
  void handleSendLoop();
  void readLoop(std::shared_ptr<internal::Connection> connection,
                const std::shared_ptr<internal::Session>& s);
  // Connect after the old connection is gone, dialling under lifetime. An
  // attempt of the reconnector passes its generation and keeps the
  // connection only while that is current (client_reconnect.cpp).
  std::error_code connectNow(std::string_view addr, bool ssl,
                             const ContextPtr& lifetime,
                             const std::uint64_t* attempt);
  void makeReconnector();
  // Event-loop thread: pings a silent server, closes a dead connection;
  // returns when to look again (client_ping_timeout.cpp).
  std::chrono::steady_clock::time_point checkSilence(
      std::chrono::steady_clock::time_point now);
  void deliver(Event& event);
  void runLoopEvent(Event& event);
  void runOwnEvent(std::string_view verb);
  void runIdle();
  // In registry order, the targets that an event from nick may reach: the
  // channels, the status target, the queries with that partner and every
  // target of the program's own kinds; a superset of what the routing
  // attaches, without walking every query.
  [[nodiscard]] std::vector<TargetPtr> routingCandidates(
      std::string_view nick) const;
  void reapReaders(bool all);
  // The protocol engine's entry point: runs on the event-loop thread.
  void handleEvent(Event& event);
  // Gives event its lifetime, a child of the client's, and returns it.
  ContextPtr prepare(Event& event);

  const std::string id;
  const irc::Config config;

  mutable SharedMutex mutex;
  std::shared_ptr<internal::Connection> conn IRC_GUARDED_BY(mutex);
  // What the reconnection and the ping timeout know of conn.
  std::shared_ptr<internal::Session> session IRC_GUARDED_BY(mutex);
  bool quit IRC_GUARDED_BY(mutex) = false;
  std::map<std::string, std::any, std::less<>> values IRC_GUARDED_BY(mutex);
  std::vector<TargetPtr> targets IRC_GUARDED_BY(mutex);
  std::shared_ptr<const std::function<void()>> idleHook IRC_GUARDED_BY(mutex);
  std::unordered_map<const irc::Target*, std::string> targetIds
      IRC_GUARDED_BY(mutex);
  // Finds targets by kind and name, and their places in targets, without a
  // walk; kept in step by AddTarget and RemoveTarget (client_registry.cpp).
  const std::shared_ptr<internal::TargetIndex> targetIndex =
      internal::NewTargetIndex();

  isupport::ISupport isupport;
  std::shared_ptr<irc::Status> status;

  ContextPtr ctx;
  CancelFunc cancel;
  std::unique_ptr<internal::BoundedQueue<std::unique_ptr<Event>>> events;
  std::unique_ptr<internal::BoundedQueue<std::string>> sends;
  // Events the loop has finished with, for the reader to parse lines into.
  std::unique_ptr<internal::EventPool> eventPool;
  Context::Subscription endOfLife;
  std::chrono::nanoseconds tickPeriod;

  // Reader threads, one per connection; finished ones are joined on the next
  // Connect and all of them when the client is destroyed.
  Mutex readersMutex;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>>
      readers IRC_GUARDED_BY(readersMutex);
  // Set in the constructor with Config::Reconnect, null otherwise.
  std::unique_ptr<internal::Reconnector> reconnector;
  std::thread eventLoop;
  std::thread sendLoop;
  // The own nick, user and host, the capability state and the last send
  // time, guarded by mutex, and the engine's bookkeeping (src/engine/).
  // Per-client handlers (client_handlers.cpp), and the registration state
  // with Quit's timer (client_lifecycle.cpp); the event loop drops both at
  // its end.
  const std::shared_ptr<internal::OwnHandlers> ownHandlers =
      internal::NewOwnHandlers();
  const std::shared_ptr<internal::ClientLife> life = internal::NewClientLife();
  [[nodiscard]] bool onLoopThread() const;
  void markLive(const internal::Connection* c);
  void markEnded(const internal::Connection* c);
  void markWelcomed();
  void forceEnd(const std::shared_ptr<internal::Connection>& c);
  void dropQuitTimer();
  // Emits "error.network" with text and closes c as lost, not as the
  // program's doing: a reconnection follows when it is on.
  void failConnection(const std::shared_ptr<internal::Connection>& c,
                      std::string_view text);

  // Last, so that it goes first: a pending timer of it emits into events.
  const std::unique_ptr<internal::EngineRecord> engine;
};

}  // namespace irc
