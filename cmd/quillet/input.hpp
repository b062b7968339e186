// Input: hands the lines typed on standard input to the client from a
// thread of its own.
//
// The thread that reads standard input must notice its end at once, whatever
// the server does: a server that stops reading fills the client's queues,
// and a thread handing a line to the client then waits. So the reading
// thread only queues the line here and goes on reading; the forwarding
// thread does the waiting. While more than maxPending bytes of typed lines
// wait for a client that takes none, further lines are dropped: they could
// not reach a server that is not reading anyway.
//
// Thread-safety: Put may be called from any thread; the deliver function
// runs on the forwarding thread, one line at a time, in order. Stop (or the
// destructor) drops what has not been delivered and joins the thread; it
// waits for a delivery in progress, so whatever blocks deliver must be
// released first (quillet ends the client's lifetime, which releases it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "irc/mutex.hpp"

namespace quillet {

class Input {
 public:
  using Deliver = std::function<void(const std::string& line)>;

  explicit Input(Deliver deliver, std::size_t maxPending = kDefaultMaxPending);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Queues line for delivery without waiting. False when it was dropped
  // (too much waiting, or stopped).
  bool Put(std::string line);
  void Stop();

  static constexpr std::size_t kDefaultMaxPending = std::size_t{1} << 20;

 private:
  void run();

  const Deliver deliver;
  const std::size_t maxPending;
  // Guards the fields below; never held while deliver runs.
  irc::Mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines IRC_GUARDED_BY(mutex);
  std::size_t pendingBytes IRC_GUARDED_BY(mutex) = 0;
  bool stopping IRC_GUARDED_BY(mutex) = false;
  std::thread forwarder;
};

}  // namespace quillet
