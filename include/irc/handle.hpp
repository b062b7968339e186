// The process-wide registry of global handlers.
//
// Every client calls every registered handler, in registration order, for
// every event its event loop processes, including "client.tick" and
// "client.destroy". Handlers run on that client's event-loop thread, one
// event at a time per client; several clients run their loops in parallel,
// so a handler that keeps state across clients guards it itself. A handler
// may call Handle, Send, SendQueued, EmitNonBlocking and Disconnect, but not
// Emit, EmitSync or Connect, which would wait for its own thread.
//
// A handler must not throw: nothing on the event-loop thread catches, so an
// exception that leaves a handler ends the process (std::terminate).
//
// There is no removal (a client's own handlers, Client::Handle, have it);
// Handle may be called from any thread. A handler
// registered while an event is being delivered is called from the next
// event on.
//
// Lifetime: the registry and every handler in it are never destroyed, not
// even at exit, so a handler may capture anything, its own client's
// std::shared_ptr included; what it captures lives until the process ends.
// A client that a handler captured is therefore never destroyed: it is left
// running while the process exits. A client in a global std::shared_ptr is
// ended by that pointer's destructor during exit, and its handlers still see
// its "client.destroy". To end a program cleanly, with every client's
// "client.destroy" delivered, cancel each client (its context or Cancel)
// and drop the program's references before returning from main. A handler
// may cancel, disconnect or drop its own client.
#pragma once

#include <functional>

#include "irc/export.hpp"

namespace irc {

class Client;
class Event;

using Handler = std::function<void(Event& event, Client& client)>;

IRC_EXPORT void Handle(Handler handler);

}  // namespace irc
