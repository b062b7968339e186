#include "internal/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace irc::internal {

LineReader::LineReader(std::size_t maxLength)
    : maxLine(std::max<std::size_t>(maxLength, 1)) {}

void LineReader::compact() {
  if (pos == 0) return;
  if (len > pos) std::memmove(data.get(), data.get() + pos, len - pos);
  len -= pos;
  scanned -= pos;
  lineStart -= pos;
  pos = 0;
}

void LineReader::reserve(std::size_t room, std::size_t want) {
  if (cap - len >= room) return;
  // Doubling, so that a long line fed in small chunks is copied a few times
  // rather than once per chunk.
  const std::size_t grown = std::max({len + room, want, 2 * cap});
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (len > 0) std::memcpy(bigger.get(), data.get(), len);
  data = std::move(bigger);
  cap = grown;
}

void LineReader::Feed(std::string_view chunk) {
  compact();
  if (discarding) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) return;
    chunk.remove_prefix(lf + 1);
    discarding = false;
  }
  reserve(chunk.size(), 0);
  if (!chunk.empty()) std::memcpy(data.get() + len, chunk.data(), chunk.size());
  take(chunk.size());
}

std::span<char> LineReader::Space(std::size_t least, std::size_t size) {
  compact();
  readSize = size;
  // Smaller reads than the buffer was grown for, and nothing waits: the
  // buffer goes, for one of their size.
  if (len == 0 && cap > size) {
    data.reset();
    cap = 0;
  }
  reserve(least, len + size);
  return {data.get() + len, std::min(cap - len, size)};
}

void LineReader::Commit(std::size_t n) {
  if (discarding) {
    const void* lf = n == 0 ? nullptr : std::memchr(data.get() + len, '\n', n);
    if (lf == nullptr) return;
    const auto skip = static_cast<std::size_t>(static_cast<const char*>(lf) -
                                               (data.get() + len)) +
                      1;
    n -= skip;
    if (n > 0) std::memmove(data.get() + len, data.get() + len + skip, n);
    discarding = false;
  }
  take(n);
}

void LineReader::take(std::size_t n) {
  lastChunk = n;
  const std::size_t start = len;
  // Carriage returns are dropped in place, so the length of what is
  // buffered is the length of the line that will be handed out.
  char* out = data.get() + len;
  const char* in = out;
  const char* const end = in + n;
  while (in < end) {
    const void* cr = std::memchr(in, '\r', static_cast<std::size_t>(end - in));
    const char* stop = cr == nullptr ? end : static_cast<const char*>(cr);
    const auto part = static_cast<std::size_t>(stop - in);
    if (out != in && part > 0) std::memmove(out, in, part);
    out += part;
    in = cr == nullptr ? end : stop + 1;
  }
  len = static_cast<std::size_t>(out - data.get());
  // Only the incomplete tail may grow without bound; drop it once it is too
  // long and skip the rest of that line as it arrives.
  const auto lastLf =
      std::string_view(data.get(), len).substr(start).rfind('\n');
  if (lastLf != std::string_view::npos) lineStart = start + lastLf + 1;
  if (len - lineStart > maxLine) {
    len = lineStart;
    scanned = std::min(scanned, len);
    discarding = true;
  }
}

void LineReader::drained() {
  len = pos = scanned = lineStart = 0;
  // A flood keeps its buffer (its reads are large); a connection whose reads
  // have become small gives back what a burst grew, down to what its reads
  // in place take.
  if (cap > kKept && cap > 4 * lastChunk && cap > readSize) {
    data.reset();
    cap = 0;
  }
}

std::optional<std::string_view> LineReader::Next() {
  const std::string_view buf(data.get(), len);
  while (true) {
    const auto lf = buf.find('\n', std::max(scanned, pos));
    if (lf == std::string_view::npos) {
      scanned = len;
      if (pos == len) drained();
      return std::nullopt;
    }
    const std::size_t begin = pos;
    pos = lf + 1;
    scanned = pos;
    if (lf - begin <= maxLine) return buf.substr(begin, lf - begin);
  }
}

}  // namespace irc::internal
