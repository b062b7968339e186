// Splits a received byte stream into lines.
//
// The connection's reader either reads each chunk straight into the
// reader's buffer (Space, then Commit) or hands it over with Feed, and then
// takes every complete line with Next until it answers nothing. A line ends
// at a line feed; every carriage return and line feed is removed from it
// wherever it stands. Bytes after the last line feed wait for more data; at
// the end of the stream the caller simply drops them. A line longer than the
// configured maximum is discarded up to its line feed without producing
// anything, so a peer that never sends a line feed cannot exhaust memory:
// the reader never holds more than the maximum plus one chunk. Once every
// line is taken, a buffer that a burst made far larger than the reads that
// now come is given back, so an idle connection holds little.
//
// A LineReader is owned by one reader and is not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace irc::internal {

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{1} << 20;

  // maxLength is the longest line (after carriage returns are removed, without
  // its line feed) that is handed out; it must be at least 1.
  explicit LineReader(std::size_t maxLength = kDefaultMaxLine);

  // Appends a chunk. Lines still waiting from the last Feed must have been
  // taken with Next first, or they count towards the memory bound.
  void Feed(std::string_view chunk);

  // Room at the end of the buffer to read the next chunk into: at most size
  // bytes and at least least (1 <= least <= size). A buffer that must grow
  // for it grows to hold size bytes after what waits, and a buffer of size
  // bytes is kept however small the reads are, so that reading in place
  // costs no allocation per read; a larger one with nothing waiting is
  // given back for one of size bytes. Like Feed, it ends the views Next
  // gave.
  [[nodiscard]] std::span<char> Space(std::size_t least, std::size_t size);
  // The first n bytes of the last Space hold a chunk: the same as a Feed of
  // them.
  void Commit(std::size_t n);

  // The next complete line, or nothing when no complete line is buffered.
  // The view stays valid until the next call of Feed or Space, or of Next
  // once that answers nothing.
  [[nodiscard]] std::optional<std::string_view> Next();

  // Bytes buffered and not yet handed out, complete lines included (and the
  // carriage returns of lines not yet taken).
  [[nodiscard]] std::size_t Pending() const noexcept { return len - pos; }
  // Bytes of storage the reader holds.
  [[nodiscard]] std::size_t Held() const noexcept { return cap; }

  // Storage kept however small the reads are.
  static constexpr std::size_t kKept = std::size_t{4} << 10;

 private:
  // Drops the lines handed out, moving what waits to the front.
  void compact();
  // Makes room for at least room more bytes, growing to at least want.
  void reserve(std::size_t room, std::size_t want);
  // The n bytes at len arrived: takes them in, bounding the incomplete tail.
  void take(std::size_t n);
  // The tail may be longer than a line can be: drops the carriage returns of
  // what waits, and the tail itself (and the rest of its line as it comes)
  // if it is still too long.
  void boundTail();
  // Moves the rest of the line with the carriage return at at over its
  // carriage returns; the end of the line, or npos (and the buffer's end
  // moved) when its line feed has not arrived yet.
  std::size_t dropReturns(std::size_t at);
  // Every line is taken: empties the buffer.
  void drained();

  std::size_t maxLine;
  // Received bytes in [0, len) of cap bytes; [pos, len) not yet handed
  // out. Carriage returns are dropped as the lines are taken.
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  std::size_t len = 0;
  std::size_t pos = 0;
  // Everything in [pos, scanned) holds no carriage return or line feed.
  std::size_t scanned = 0;
  // [0, clean) holds no carriage return, and the incomplete line after its
  // last line feed starts at lineStart or later.
  std::size_t clean = 0;
  std::size_t lineStart = 0;
  // Set while the rest of an overlong line is skipped up to its line feed.
  bool discarding = false;
  // Size of the last chunk fed.
  std::size_t lastChunk = 0;
  // Storage kept for reads in place: the size of the last Space.
  std::size_t readSize = 0;
};

}  // namespace irc::internal
