#include "irc/event_input.hpp"

#include "internal/event_access.hpp"
#include "internal/unicode.hpp"

namespace irc {

Event ParseInput(std::string_view line) {
  Event e = NewEvent("input", "");
  std::string& verb = internal::EventAccess::Verb(e);
  if (!line.empty() && line.front() == '/') {
    const std::string_view rest = line.substr(1);
    // Only a space separates the command word; a tab belongs to it.
    const std::size_t sp = rest.find(' ');
    internal::ToLowerInto(rest.substr(0, sp), verb);
    if (sp != std::string_view::npos) e.Text.assign(rest.substr(sp + 1));
  } else {
    e.Text.assign(line);
    verb.assign("text");
  }
  internal::EventAccess::Name(e).append(verb);
  return e;
}

}  // namespace irc
