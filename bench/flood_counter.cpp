// Reads a client's indented JSON documents from stdin and reports when the
// one that holds "bench-done" has arrived.
//
//   client | flood_counter
//
// Counts bytes and documents (a document ends with a line that is only
// "}"). At the end of the document holding the JSON string "bench-done" it
// prints "end_ns=T bytes=B docs=D" (CLOCK_MONOTONIC) on stdout, then keeps
// reading until end of input so that the client never sees a broken pipe.
// Exits 1 when the input ends first.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

int main() {
  constexpr std::string_view kMarker = "\"bench-done\"";
  std::vector<char> buffer(1 << 20);
  std::string carry;  // the last bytes of the previous read, for the marker
  long long bytes = 0;
  long long docs = 0;
  bool lineStart = true;
  bool braceLine = false;
  bool markerSeen = false;
  bool reported = false;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (reported) continue;
    // Documents that end before the marker do not count as the final one.
    std::size_t from = std::string_view::npos;
    if (!markerSeen) {
      carry.append(chunk.substr(0, kMarker.size()));
      if (carry.find(kMarker) != std::string::npos) {
        from = 0;
      } else if (const void* at = ::memmem(chunk.data(), chunk.size(),
                                           kMarker.data(), kMarker.size())) {
        from = static_cast<std::size_t>(static_cast<const char*>(at) -
                                        chunk.data()) +
               kMarker.size();
      }
      markerSeen = from != std::string_view::npos;
      carry.assign(chunk.substr(
          chunk.size() > kMarker.size() ? chunk.size() - kMarker.size() : 0));
    } else {
      from = 0;
    }
    // A document ends at a line that is only "}". Found by looking at each
    // '}' (a few per document) rather than at every byte: a byte at a time,
    // this counter could not keep up with a fast client.
    const auto endsAt = [&](std::size_t i) {
      ++docs;
      if (!markerSeen || i < from) return false;
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      bytes += static_cast<long long>(i + 1);
      std::printf(
          "end_ns=%lld bytes=%lld docs=%lld\n",
          static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec,
          bytes, docs);
      std::fflush(stdout);
      reported = true;
      return true;
    };
    // A brace that ended the last read at a line's start.
    if (braceLine && chunk.front() == '\n' && endsAt(0)) continue;
    braceLine = false;
    for (std::size_t j = chunk.find('}'); j != std::string_view::npos;
         j = chunk.find('}', j + 1)) {
      if (!(j == 0 ? lineStart : chunk[j - 1] == '\n')) continue;
      if (j + 1 == chunk.size()) {
        braceLine = true;
      } else if (chunk[j + 1] == '\n' && endsAt(j + 1)) {
        break;
      }
    }
    if (reported) continue;
    lineStart = chunk.back() == '\n';
    bytes += n;
  }
  return reported ? 0 : 1;
}
