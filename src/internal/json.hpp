// A small JSON writer with this library's exact escaping, written by hand
// because no packaged JSON library escapes as required here: <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte
// that is not part of valid UTF-8 as \ufffd.
//
// It writes either the compact form (no white space) or the indented layout
// quillet prints: four spaces per level, each member and element on its own
// line, "key": value, and [] / {} for empty containers. The writer appends to
// a caller-owned string; one writer is used by one thread. While a value is
// being written the string may hold spare bytes past it (so that most writes
// need no capacity check of their own); each finished top-level value, and
// the writer's end, leave the string holding exactly what was written.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace irc::internal {

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // indent 0 writes the compact form; otherwise spaces per nesting level.
  explicit JsonWriter(std::string& out, int indent = 0);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter();

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's key. The value follows.
  void Key(std::string_view key);
  // The same for a key known to need no escaping (letters, digits and the
  // like, as in the library's own documents); written as it is.
  void PlainKey(std::string_view key);
  void String(std::string_view value);
  void Bool(bool value);
  void Int(std::int64_t value);
  void Null();
  // A value already in JSON form, written as it is.
  void Raw(std::string_view json);

 private:
  void beforeValue();
  void afterValue();
  void open(char c);
  void close(char c);
  // A pointer to n writable bytes at the end of what was written.
  char* room(std::size_t n) {
    if (out.size() - used >= n) [[likely]]
      return out.data() + used;
    return grow(n);
  }
  char* grow(std::size_t n);
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used += s.size();
  }
  void putChar(char c) {
    *room(1) = c;
    ++used;
  }
  void putString(std::string_view s);
  void newline(std::size_t level);
  // Cuts the spare bytes off out.
  void settle();

  // How many items the innermost open container holds so far.
  std::size_t& innermost();

  std::string& out;
  int indent;
  // How much of out is written; out.size() may be larger while writing.
  std::size_t used;
  // One count per open container; the first few levels need no allocation.
  static constexpr std::size_t kInlineDepth = 8;
  std::size_t depth = 0;
  std::size_t inlineCounts[kInlineDepth] = {};
  std::vector<std::size_t> deeperCounts;
  bool afterKey = false;
};

}  // namespace irc::internal
