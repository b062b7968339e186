// Cuts message text into parts so that every line the server relays to the
// recipients (":nick!user@host PRIVMSG target :text\r\n") fits its line
// length.
//
// Where a part ends:
// - never inside a UTF-8 sequence: the cut moves back to the lead byte of a
//   sequence that would straddle it. Text that is not valid UTF-8 is cut at
//   bytes, except that a lead byte is never separated from the continuation
//   bytes that follow it (up to the length it announces);
// - at the last space in the last fifth of the part when there is one; the
//   space stays at the end of the first part, so that the parts laid end to
//   end give the text back byte for byte;
// - a part is never empty: when not even one code point fits, the part is
//   that code point.
// No other white space and no grapheme clusters are looked at.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::isupport {
class ISupport;
}

namespace irc::internal {

// The protocol's line length, CR LF included, where the server announces no
// LINELEN.
inline constexpr std::size_t kDefaultLineLength = 512;
// What is assumed of the own identity while it is unknown (before the
// welcome, before the WHO reply that tells user and host) and the server
// announces no NICKLEN, USERLEN or HOSTLEN: longer than most networks allow.
// An unknown user name counts one byte more than its length, for the "~" a
// server puts before a user name that no ident server confirmed.
inline constexpr std::size_t kAssumedNickLength = 30;
inline constexpr std::size_t kAssumedUserLength = 10;
inline constexpr std::size_t kAssumedHostLength = 63;
// The text room of a line never goes below this: a frame that leaves less
// (a target of hundreds of bytes, a tiny LINELEN) gets lines the server will
// cut, rather than one line per byte of text.
inline constexpr std::size_t kMinTextRoom = 64;

// What the server puts around the text of a relayed message.
struct RelayFrame {
  // The longest line, CR LF included.
  std::size_t lineLength = kDefaultLineLength;
  std::size_t nickLength = kAssumedNickLength;
  std::size_t userLength = kAssumedUserLength + 1;
  std::size_t hostLength = kAssumedHostLength;
  std::string_view command = "PRIVMSG";
  std::string_view target;
  // A CTCP command ("ACTION") whose framing, "\x01ACTION " and "\x01",
  // surrounds every part; none when empty.
  std::string_view ctcp;
};

// The bytes of text one relayed line of the frame holds, framing excluded;
// at least kMinTextRoom.
[[nodiscard]] std::size_t TextRoom(const RelayFrame& frame);

// The parts of text, each at most room bytes (see the rules above), in
// order; none for an empty text. room 0 counts as 1.
[[nodiscard]] std::vector<std::string_view> SplitText(std::string_view text,
                                                      std::size_t room);

// The trailing parameters of the lines that carry text through the frame:
// the parts of SplitText(text, TextRoom(frame)), each with the frame's CTCP
// framing.
[[nodiscard]] std::vector<std::string> SplitMessage(std::string_view text,
                                                    const RelayFrame& frame);

// A positive decimal length parameter of the server (LINELEN, NICKLEN ...),
// or nothing when absent or not such a number (at most nine digits).
[[nodiscard]] std::optional<std::size_t> LengthParameter(
    const std::optional<std::string>& value);

// The frame of a message from a client with this nick, user and host (empty
// when unknown) under the support parameters of store.
[[nodiscard]] RelayFrame OwnFrame(const isupport::ISupport& store,
                                  std::string_view nick, std::string_view user,
                                  std::string_view host,
                                  std::string_view command,
                                  std::string_view target,
                                  std::string_view ctcp = {});

}  // namespace irc::internal
