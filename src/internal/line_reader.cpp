#include "internal/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace irc::internal {

LineReader::LineReader(std::size_t maxLength)
    : maxLine(std::max<std::size_t>(maxLength, 1)) {}

void LineReader::Feed(std::string_view chunk) {
  if (pos > 0) {
    buf.erase(0, pos);
    scanned -= pos;
    lineStart -= pos;
    pos = 0;
  }
  if (discarding) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    chunk.remove_prefix(lf + 1);
    discarding = false;
  }
  lastChunk = chunk.size();
  const std::size_t start = buf.size();
  // Carriage returns are dropped while copying, so the length of what is
  // buffered is the length of the line that will be handed out.
  while (!chunk.empty()) {
    const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
    const std::size_t n =
        cr == nullptr ? chunk.size()
                      : static_cast<std::size_t>(static_cast<const char*>(cr) -
                                                 chunk.data());
    buf.append(chunk.data(), n);
    chunk.remove_prefix(cr == nullptr ? n : n + 1);
  }
  // Only the incomplete tail may grow without bound; drop it once it is too
  // long and skip the rest of that line as it arrives.
  const auto lastLf = std::string_view(buf).substr(start).rfind('\n');
  if (lastLf != std::string_view::npos) lineStart = start + lastLf + 1;
  if (buf.size() - lineStart > maxLine) {
    buf.resize(lineStart);
    scanned = std::min(scanned, buf.size());
    discarding = true;
  }
}

void LineReader::drained() {
  buf.clear();
  pos = scanned = lineStart = 0;
  // A flood keeps its buffer (its reads are large); a connection whose reads
  // have become small gives back what a burst grew.
  if (buf.capacity() > kKept && buf.capacity() > 4 * lastChunk) {
    std::string().swap(buf);
  }
}

std::optional<std::string_view> LineReader::Next() {
  while (true) {
    const auto lf = std::string_view(buf).find('\n', std::max(scanned, pos));
    if (lf == std::string_view::npos) {
      scanned = buf.size();
      if (pos == buf.size()) drained();
      return std::nullopt;
    }
    const std::size_t begin = pos;
    pos = lf + 1;
    scanned = pos;
    if (lf - begin <= maxLine) {
      return std::string_view(buf).substr(begin, lf - begin);
    }
  }
}

}  // namespace irc::internal
