#include "irc/status.hpp"

namespace irc {

void Status::Handle(Event& /*event*/, Client& /*client*/) {}

}  // namespace irc
