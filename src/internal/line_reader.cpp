#include "internal/line_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
#define IRC_LINE_READER_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace irc::internal {
namespace {

// The first carriage return or line feed in [p, end), or end; [begin, end)
// may be read. Lines are a few hundred bytes: a scan for both bytes at once
// takes about as long as one memchr.
const char* FindBreakFrom(const char* p, const char* end, const char* begin) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
  };
  while (end - p >= 16) {
    const unsigned mask = hits(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  // The last bytes as part of the 16 that end the buffer, when it has them.
  if (p < end && end - begin >= 16) {
    const auto skip = static_cast<int>(16 - (end - p));
    const unsigned mask = hits(end - 16) >> skip;
    return mask != 0 ? p + __builtin_ctz(mask) : end;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\r' || *p == '\n') return p;
  }
  return end;
}

#if defined(IRC_LINE_READER_AVX2)
[[gnu::target("avx2")]] inline __m256i BreaksAvx2(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
}

[[gnu::target("avx2")]] const char* FindBreakAvx2(const char* p,
                                                  const char* end,
                                                  const char* begin) {
  while (end - p >= 64) {
    const __m256i a = BreaksAvx2(p);
    const __m256i b = BreaksAvx2(p + 32);
    const __m256i any = _mm256_or_si256(a, b);
    if (!_mm256_testz_si256(any, any)) {
      const auto low = static_cast<unsigned>(_mm256_movemask_epi8(a));
      if (low != 0) return p + __builtin_ctz(low);
      return p + 32 +
             __builtin_ctz(static_cast<unsigned>(_mm256_movemask_epi8(b)));
    }
    p += 64;
  }
  while (end - p >= 32) {
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(BreaksAvx2(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return FindBreakFrom(p, end, begin);
}
#endif

inline const char* FindBreak(const char* p, const char* end,
                             const char* begin) {
#if defined(IRC_LINE_READER_AVX2)
  if (end - p >= 64 && __builtin_cpu_supports("avx2")) {
    return FindBreakAvx2(p, end, begin);
  }
#endif
  return FindBreakFrom(p, end, begin);
}

}  // namespace

LineReader::LineReader(std::size_t maxLength)
    : maxLine(std::max<std::size_t>(maxLength, 1)) {}

void LineReader::compact() {
  if (pos == 0) return;
  if (len > pos) std::memmove(data.get(), data.get() + pos, len - pos);
  const auto shift = [this](std::size_t& at) { at = std::max(at, pos) - pos; };
  shift(scanned);
  shift(lineStart);
  shift(clean);
  len -= pos;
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
  len += n;
  // Carriage returns count here, so the incomplete tail is measured without
  // them only once it may be too long.
  if (len - std::max(pos, lineStart) > maxLine) boundTail();
}

void LineReader::boundTail() {
  char* const buf = data.get();
  const char* const end = buf + len;
  lineStart = std::max(lineStart, pos);
  char* out = buf + std::max(clean, pos);
  const char* in = out;
  // Every carriage return goes, and each line feed is kept in place for
  // Next; the line after the last one is the tail.
  while (in < end) {
    const char* const stop = FindBreak(in, end, buf);
    const auto part = static_cast<std::size_t>(stop - in);
    if (out != in && part > 0) std::memmove(out, in, part);
    out += part;
    if (stop == end) break;
    if (*stop == '\n') {
      *out++ = '\n';
      lineStart = static_cast<std::size_t>(out - buf);
    }
    in = stop + 1;
  }
  len = clean = static_cast<std::size_t>(out - buf);
  // Only the incomplete tail may grow without bound; drop it once it is too
  // long and skip the rest of that line as it arrives.
  if (len - lineStart > maxLine) {
    len = clean = lineStart;
    scanned = std::min(scanned, len);
    discarding = true;
  }
}

void LineReader::drained() {
  len = pos = scanned = lineStart = clean = 0;
  // A flood keeps its buffer (its reads are large); a connection whose reads
  // have become small gives back what a burst grew, down to what its reads
  // in place take.
  if (cap > kKept && cap > 4 * lastChunk && cap > readSize) {
    data.reset();
    cap = 0;
  }
}

std::size_t LineReader::dropReturns(std::size_t at) {
  char* const buf = data.get();
  const char* const end = buf + len;
  char* out = buf + at;
  const char* in = out + 1;
  for (;;) {
    const char* const stop = FindBreak(in, end, buf);
    const auto part = static_cast<std::size_t>(stop - in);
    if (part > 0) std::memmove(out, in, part);
    out += part;
    if (stop == end) {
      len = scanned = static_cast<std::size_t>(out - buf);
      return std::string_view::npos;
    }
    if (*stop == '\n') {
      pos = scanned = static_cast<std::size_t>(stop - buf) + 1;
      return static_cast<std::size_t>(out - buf);
    }
    in = stop + 1;
  }
}

std::optional<std::string_view> LineReader::Next() {
  char* const buf = data.get();
  for (;;) {
    const char* const end = buf + len;
    const char* const stop = FindBreak(buf + std::max(scanned, pos), end, buf);
    const std::size_t begin = pos;
    auto lineEnd = static_cast<std::size_t>(stop - buf);
    if (stop == end) {
      scanned = len;
      if (pos == len) drained();
      return std::nullopt;
    }
    if (*stop == '\n') {
      pos = scanned = lineEnd + 1;
    } else if (stop + 1 < end && stop[1] == '\n') {
      pos = scanned = lineEnd + 2;
    } else {
      // A carriage return inside the line, or one that may end the buffer
      // before its line feed: the rest of the line is moved over it.
      lineEnd = dropReturns(lineEnd);
      if (lineEnd == std::string_view::npos) {
        if (pos == len) drained();
        return std::nullopt;
      }
    }
    if (lineEnd - begin <= maxLine) {
      return std::string_view(buf + begin, lineEnd - begin);
    }
  }
}

}  // namespace irc::internal
