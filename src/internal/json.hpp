// A small JSON writer with this library's exact escaping, written by hand
// because no packaged JSON library escapes as required here: <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte
// that is not part of valid UTF-8 as \ufffd.
//
// It writes either the compact form (no white space) or the indented layout
// quillet prints: four spaces per level, each member and element on its own
// line, "key": value, and [] / {} for empty containers. The writer appends to
// a caller-owned string through a JsonOut; one writer is used by one thread.
// Each finished top-level value, and the writer's end, leave the string
// holding exactly what was written.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace irc::internal {

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

// The most bytes the literal of n input bytes takes: each byte escaped in
// its longest form ("\u00XX"), and the quotes.
constexpr std::size_t JsonStringBound(std::size_t n) { return 6 * n + 2; }
// Writes s as a JSON string literal at p, which has room for
// JsonStringBound(s.size()) bytes; returns the end of what it wrote. Bytes
// between that end and p + JsonStringBound(s.size()) may be overwritten.
char* PutJsonString(char* p, std::string_view s);
// The same without the quotes, with room for JsonStringBound(s.size()) - 2
// bytes at p.
char* PutJsonBody(char* p, std::string_view s);

// Appends to a caller-owned string through spare room kept at its end, so
// that most pieces need no capacity check or allocation of their own. While
// writing, the string may hold spare bytes past what was written; Settle
// (and the destructor) leave it holding exactly what was written.
class JsonOut {
 public:
  explicit JsonOut(std::string& o) : out(o), used(o.size()) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() { Settle(); }

  // s as it is.
  void Raw(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used += s.size();
  }
  void Char(char c) {
    *room(1) = c;
    ++used;
  }
  // s as a JSON string literal (quotes included).
  void String(std::string_view s);
  // A line feed and n spaces.
  void Newline(std::size_t n);
  // Room for n bytes after what is written, for writing through the
  // pointer; Commit then marks what was written there.
  char* Reserve(std::size_t n) { return room(n); }
  void Commit(const char* end) {
    used = static_cast<std::size_t>(end - out.data());
  }
  void Settle() {
    if (out.size() != used) out.resize(used);
  }

 private:
  char* room(std::size_t n) {
    if (out.size() - used >= n) [[likely]]
      return out.data() + used;
    return grow(n);
  }
  char* grow(std::size_t n);

  std::string& out;
  // How much of out is written; out.size() may be larger while writing.
  std::size_t used;
};

class JsonWriter {
 public:
  // indent 0 writes the compact form; otherwise spaces per nesting level.
  explicit JsonWriter(std::string& out, int indent = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's key. The value follows.
  void Key(std::string_view key);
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

  // How many items the innermost open container holds so far.
  std::size_t& innermost();

  JsonOut sink;
  int indent;
  // One count per open container; the first few levels need no allocation.
  static constexpr std::size_t kInlineDepth = 8;
  std::size_t depth = 0;
  std::size_t inlineCounts[kInlineDepth] = {};
  std::vector<std::size_t> deeperCounts;
  bool afterKey = false;
};

}  // namespace irc::internal
