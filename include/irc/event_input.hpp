// ParseInput: a line the user typed to an "input" event.
//
// "/join #chat" gives the verb "join" and the text "#chat"; any line that does
// not begin with "/" gives the verb "text" with the whole line as text. The
// client's default action later sends VERB (upper-cased), a space and the
// text. Pure and thread-safe.
#pragma once

#include <string_view>

#include "irc/event.hpp"
#include "irc/export.hpp"

namespace irc {

[[nodiscard]] IRC_EXPORT Event ParseInput(std::string_view line);

}  // namespace irc
