/*
 * Parses the input bytes as one line and compares the resulting event with a verb and text worked
 * out here separately. Fail does not return, so each check can rely on those before it. An event
 * that passes them all goes on to the JSON checks.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "irc/event.hpp"
#include "irc/event_input.hpp"

namespace irc::fuzz {

int CheckInput(const std::uint8_t* data, std::size_t size) {
  // Comes first because it settles what Deep() answers, which CheckEventJson reads.
  BeginInput(data, size);
  constexpr std::string_view kTarget = "input";
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Event e = ParseInput(line);

  // One buffer each for the whole run.
  static std::string verb;
  static std::string again;
  verb = "text";
  std::string_view text = line;
  if (!line.empty() && line.front() == '/') {
    const std::string_view rest = line.substr(1);
    const std::size_t blank = rest.find(' ');
    // Only the first space separates: "/Me  hi" gives verb "me" and text " hi", while a lone "/"
    // gives an empty verb, not "text".
    LowerCaseInto(rest.substr(0, blank), verb);
    text = blank == std::string_view::npos ? std::string_view()
                                           : rest.substr(blank + 1);
  }
  if (e.Kind() != "input") Fail(kTarget, "kind is " + Quote(e.Kind()));
  if (e.Verb() != verb) {
    Fail(kTarget, "verb is " + Quote(e.Verb()) + ", wanted " + Quote(verb));
  }
  LowerCaseInto(e.Verb(), again);
  if (again != e.Verb()) {
    Fail(kTarget, "lower-casing the verb again changes it: " + Quote(e.Verb()));
  }
  const std::string_view name = e.Name();
  // The prefix test must run first, as substr(6) throws on a name shorter than six bytes.
  if (!name.starts_with("input.") || name.substr(6) != e.Verb()) {
    Fail(kTarget, "name is " + Quote(e.Name()));
  }
  if (e.Text != text) {
    Fail(kTarget, "text is " + Quote(e.Text) + ", wanted " + Quote(text));
  }
  if (!e.Args.empty() || !e.Nick.empty() || !e.User.empty() ||
      !e.Host.empty() || !e.Tags.empty() || !e.Targets().empty()) {
    Fail(kTarget, "fields other than verb and text are set");
  }
  if (e.Arg(0) != e.Text || !e.Arg(-1).empty() || !e.Arg(1).empty()) {
    Fail(kTarget, "Arg does not treat the text as the only argument");
  }
  CheckEventJson(kTarget, e);
  return 0;
}

}  // namespace irc::fuzz
