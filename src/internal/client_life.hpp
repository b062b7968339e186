// What a client knows of its connection's registration, for Registered,
// WaitRegistered and Quit (client_lifecycle.cpp).
#pragma once

#include <condition_variable>

#include "irc/context.hpp"
#include "irc/mutex.hpp"

namespace irc::internal {

class Connection;

struct ClientLife {
  ClientLife() = default;
  ClientLife(const ClientLife&) = delete;
  ClientLife& operator=(const ClientLife&) = delete;

  // Taken after the client's lock when both are held.
  Mutex mu;
  // Signalled when the connection is welcomed or ends, and when a waiter's
  // context ends.
  std::condition_variable_any changed;
  // The open connection (only compared, never followed): set when it is
  // established, cleared as soon as it is closed or lost.
  const Connection* live IRC_GUARDED_BY(mu) = nullptr;
  // The server welcomed live.
  bool registered IRC_GUARDED_BY(mu) = false;
  // The connection that the quit timer closed.
  const Connection* forced IRC_GUARDED_BY(mu) = nullptr;
  // Closes the connection that Quit left, if it is still open at its bound.
  // Its callback reaches into the client: the event loop drops it at its
  // end, and one armed later has ended already (it is a child of the
  // client's lifetime), so its subscription is empty.
  ContextPtr quitTimer IRC_GUARDED_BY(mu);
  Context::Subscription quitWake IRC_GUARDED_BY(mu);
};

}  // namespace irc::internal
