// ParsePacket: one line from an IRC server to an Event.
//
//   @time=2026-12-20T10:00:00.000Z;account=bob :bob!b@host PRIVMSG #chan :hello
//   [tags, values unescaped                  ] [source   ] [verb ] [arg] [text]
//   (the source gives Nick bob, User b and Host host)
//
// The result is named "packet." + the lower-cased command ("packet.privmsg",
// "packet.001"); a CTCP request inside a PRIVMSG becomes kind "ctcp" and a
// CTCP reply inside a NOTICE kind "ctcp-reply", with the CTCP command as verb
// ("ctcp.action"). The line must not contain CR or LF (the reader removes
// them). Pure and thread-safe; one linear pass over the line.
//
// Parsing into an event that held an earlier line reuses the capacity of
// its strings and the nodes of its tags. When the new line has no tags, the
// calling thread keeps the old tag map for its next tagged line: at most 8
// maps of at most 8 tags each.
#pragma once

#include <string_view>
#include <system_error>

#include "irc/event.hpp"
#include "irc/export.hpp"

namespace irc {

// Fills event from line. On failure returns one of
// "irc: empty line", "irc: incomplete packet", "ParsePacket: incomplete
// packet", "ParsePacket: invalid user@host format" or "irc: tag block without
// a command", and the event is to be ignored.
[[nodiscard]] IRC_EXPORT std::error_code ParsePacket(std::string_view line,
                                                     Event& event);

}  // namespace irc
