#include "internal/split.hpp"

#include <algorithm>

#include "irc/isupport/isupport.hpp"

namespace irc::internal {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a lead byte announces; 0 for a byte that leads nothing.
std::size_t announcedLength(unsigned char c) {
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 0;
}

unsigned char byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The end of the sequence that starts at i: the lead byte and the
// continuation bytes after it, as many as it announces and the text has.
std::size_t sequenceEnd(std::string_view s, std::size_t i) {
  const std::size_t length = announcedLength(byteAt(s, i));
  std::size_t end = i + 1;
  while (end < s.size() && end < i + length && isContinuation(byteAt(s, end))) {
    ++end;
  }
  return end;
}

// cut moved back so that it does not separate a lead byte in [from, cut)
// from the continuation bytes it announces; from when the lead is at from.
std::size_t sequenceBoundary(std::string_view s, std::size_t from,
                             std::size_t cut) {
  if (cut >= s.size() || !isContinuation(byteAt(s, cut))) return cut;
  // A sequence is at most four bytes: its lead is at most three back.
  std::size_t i = cut;
  while (i > from && cut - i < 3) {
    --i;
    if (isContinuation(byteAt(s, i))) continue;
    const std::size_t length = announcedLength(byteAt(s, i));
    return length > 0 && i + length > cut ? i : cut;
  }
  return cut;
}

}  // namespace

std::size_t TextRoom(const RelayFrame& frame) {
  // ":" nick "!" user "@" host " " command " " target " :" ... "\r\n"
  std::size_t used = 1 + frame.nickLength + 1 + frame.userLength + 1 +
                     frame.hostLength + 1 + frame.command.size() + 1 +
                     frame.target.size() + 2 + 2;
  // "\x01" ctcp " " ... "\x01"
  if (!frame.ctcp.empty()) used += 1 + frame.ctcp.size() + 1 + 1;
  const std::size_t room =
      frame.lineLength > used ? frame.lineLength - used : 0;
  return std::max(room, kMinTextRoom);
}

std::vector<std::string_view> SplitText(std::string_view text,
                                        std::size_t room) {
  room = std::max<std::size_t>(room, 1);
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos <= room) {
      parts.push_back(text.substr(pos));
      break;
    }
    std::size_t cut = sequenceBoundary(text, pos, pos + room);
    if (cut == pos) {
      cut = sequenceEnd(text, pos);
    } else {
      const std::size_t lastFifth = (cut - pos) / 5;
      const std::size_t space =
          text.substr(cut - lastFifth, lastFifth).rfind(' ');
      if (space != std::string_view::npos) cut = cut - lastFifth + space + 1;
    }
    parts.push_back(text.substr(pos, cut - pos));
    pos = cut;
  }
  return parts;
}

std::vector<std::string> SplitMessage(std::string_view text,
                                      const RelayFrame& frame) {
  std::vector<std::string> out;
  for (std::string_view part : SplitText(text, TextRoom(frame))) {
    std::string& line = out.emplace_back();
    if (frame.ctcp.empty()) {
      line.assign(part);
      continue;
    }
    line.reserve(part.size() + frame.ctcp.size() + 3);
    line += '\x01';
    line += frame.ctcp;
    line += ' ';
    line += part;
    line += '\x01';
  }
  return out;
}

std::optional<std::size_t> LengthParameter(
    const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

RelayFrame OwnFrame(const isupport::ISupport& store, std::string_view nick,
                    std::string_view user, std::string_view host,
                    std::string_view command, std::string_view target,
                    std::string_view ctcp) {
  RelayFrame frame;
  frame.lineLength =
      LengthParameter(store.Raw("LINELEN")).value_or(kDefaultLineLength);
  frame.nickLength =
      nick.empty()
          ? LengthParameter(store.Raw("NICKLEN")).value_or(kAssumedNickLength)
          : nick.size();
  frame.userLength =
      user.empty()
          ? LengthParameter(store.Raw("USERLEN")).value_or(kAssumedUserLength) +
                1
          : user.size();
  frame.hostLength =
      host.empty()
          ? LengthParameter(store.Raw("HOSTLEN")).value_or(kAssumedHostLength)
          : host.size();
  frame.command = command;
  frame.target = target;
  frame.ctcp = ctcp;
  return frame;
}

}  // namespace irc::internal
