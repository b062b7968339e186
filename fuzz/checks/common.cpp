#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "internal/tag_nodes.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc::fuzz {

namespace {

FailureHandler failureHandler = nullptr;
bool deepAlways = false;
bool deep = true;

// The checks' byte loops index through data(): with the standard library's
// assertions on, operator[] stayed an out-of-line call per byte, and every
// index is bounded by its loop (ASan checks the access itself).

// Length of the well-formed sequence at s[i], or 0 when the byte there does
// not start one.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned char>(s.data()[i + k]);
  };
  const auto cont = [&](std::size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s.data()[i + k]));
  };
  if (n == 1) return b(0);
  char32_t c = b(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
  return c;
}

// Writes c at p and returns the end of what it wrote.
char* PutEncoded(char* p, char32_t c) {
  const auto put = [&](char32_t v) { *p++ = static_cast<char>(v); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return p;
}

// The checks scan documents eight bytes at a time: under ASan each load is
// checked, so a byte at a time costs eight checks.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t Word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

bool AllAscii(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  std::uint64_t high = 0;
  for (; end - p >= 8; p += 8) high |= Word(p);
  for (; p < end; ++p) high |= static_cast<unsigned char>(*p);
  return (high & kHighs) == 0;
}

void MapCaseInto(std::string_view s, bool lower, std::string& out) {
  out.clear();
  // Most of what is mapped is ASCII, which keeps its length: written in
  // place, not appended a byte at a time.
  if (AllAscii(s)) {
    out.resize(s.size());
    const char from = lower ? 'A' : 'a';
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char b = s.data()[i];
      out.data()[i] = static_cast<unsigned char>(b - from) < 26
                          ? static_cast<char>(b ^ 0x20)
                          : b;
    }
    return;
  }
  // Only characters of two bytes or more are mapped, into at most four
  // bytes: twice the input is room for any mapping. Written through a
  // pointer: under ASan, appending a byte at a time cost more than the
  // mapping.
  out.resize(2 * s.size());
  char* const begin = out.data();
  char* p = begin;
  for (std::size_t i = 0; i < s.size();) {
    const char b = s.data()[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      const bool change =
          lower ? (b >= 'A' && b <= 'Z') : (b >= 'a' && b <= 'z');
      *p++ = change ? static_cast<char>(b ^ 0x20) : b;
      ++i;
      continue;
    }
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      *p++ = b;
      ++i;
      continue;
    }
    const auto c = static_cast<UChar32>(DecodeAt(s, i, n));
    p = PutEncoded(p,
                   static_cast<char32_t>(lower ? u_tolower(c) : u_toupper(c)));
    i += n;
  }
  out.resize(static_cast<std::size_t>(p - begin));
}

constexpr std::array<const char*, 12> kMembers = {
    "name", "kind", "verb", "time", "nick",    "user",
    "host", "args", "text", "tags", "targets", "renderTags"};

using Json = nlohmann::json;

// One token of a document as the parser reports it. The checks walk the
// tokens rather than a parsed tree: a tree of an event costs a hundred
// allocations, which under ASan took more time than the rest of the check.
struct JsonToken {
  enum class Type {
    kObject,
    kObjectEnd,
    kArray,
    kArrayEnd,
    kKey,
    kString,
    kScalar
  };
  Type type;
  std::string text;  // of a key or a string
};

// Records the tokens into a vector kept between documents: its strings keep
// their capacity, so a document of strings seen before allocates nothing.
class TokenRecorder {
 public:
  explicit TokenRecorder(std::vector<JsonToken>& into) : tokens(into) {}

  std::size_t Count() const { return count; }
  const std::string& Error() const { return error; }

  bool null() { return Add(JsonToken::Type::kScalar); }
  bool boolean(bool) { return Add(JsonToken::Type::kScalar); }
  bool number_integer(Json::number_integer_t) {
    return Add(JsonToken::Type::kScalar);
  }
  bool number_unsigned(Json::number_unsigned_t) {
    return Add(JsonToken::Type::kScalar);
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return Add(JsonToken::Type::kScalar);
  }
  bool string(std::string& s) { return Add(JsonToken::Type::kString, s); }
  bool binary(Json::binary_t&) { return Add(JsonToken::Type::kScalar); }
  bool start_object(std::size_t) { return Add(JsonToken::Type::kObject); }
  bool end_object() { return Add(JsonToken::Type::kObjectEnd); }
  bool start_array(std::size_t) { return Add(JsonToken::Type::kArray); }
  bool end_array() { return Add(JsonToken::Type::kArrayEnd); }
  bool key(std::string& s) { return Add(JsonToken::Type::kKey, s); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  bool Add(JsonToken::Type type, std::string_view text = {}) {
    if (count == tokens.size()) tokens.emplace_back();
    JsonToken& t = tokens[count++];
    t.type = type;
    t.text.assign(text);
    return true;
  }

  std::vector<JsonToken>& tokens;
  std::size_t count = 0;
  std::string error;
};

// The tokens of doc, in storage that the next parse reuses.
std::span<const JsonToken> ParseJsonTokens(std::string_view target,
                                           std::string_view doc) {
  static std::vector<JsonToken> tokens;
  TokenRecorder recorder(tokens);
  if (!Json::sax_parse(doc.begin(), doc.end(), &recorder)) {
    Fail(target, "compact JSON does not parse (" + recorder.Error() +
                     "): " + Quote(doc));
  }
  return {tokens.data(), recorder.Count()};
}

// Whether the JSON string got stands for s: s with every byte that is not
// part of a well-formed sequence replaced by U+FFFD, which is how the JSON
// form writes such bytes.
bool SameText(std::string_view got, std::string_view s) {
  if (IsValidUtf8(s)) return got == s;
  // Compared as it is replaced: the replaced copy was an allocation for
  // every such string.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t at = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    const std::string_view want = n == 0 ? kReplacement : s.substr(i, n);
    if (got.substr(at, want.size()) != want) return false;
    at += want.size();
    i += n == 0 ? 1 : n;
  }
  return at == got.size();
}

// Walks the members of an event's document in order, each checked against
// the event.
class EventDocument {
 public:
  EventDocument(std::string_view checkTarget,
                std::span<const JsonToken> documentTokens,
                std::string_view document)
      : target(checkTarget), tokens(documentTokens), doc(document) {}

  // The opening of the object, then each member in order by the Expect
  // call for its value, then End.
  void Begin() {
    if (tokens.empty() || tokens[0].type != JsonToken::Type::kObject) {
      Fail(target, "JSON is not an object: " + Quote(doc));
    }
    at = 1;
  }

  void End() {
    if (at >= tokens.size() || tokens[at].type != JsonToken::Type::kObjectEnd) {
      Fail(target, "JSON has more than twelve members: " + Quote(doc));
    }
    if (at + 1 != tokens.size()) Fail(target, "JSON continues after the event");
  }

  void ExpectString(std::size_t index, std::string_view want) {
    const char* key = Member(index);
    const JsonToken& v = Value();
    if (v.type != JsonToken::Type::kString || !SameText(v.text, want)) {
      Fail(target, std::string("JSON member ") + key + " is not the string " +
                       Quote(want) + " in " + Quote(doc));
    }
    ++at;
  }

  void ExpectAnyString(std::size_t index) {
    const char* key = Member(index);
    if (Value().type != JsonToken::Type::kString) {
      Fail(target, std::string(key) + " is not a string");
    }
    ++at;
  }

  void ExpectStrings(std::size_t index, const std::vector<std::string>& want) {
    const char* key = Member(index);
    if (Value().type != JsonToken::Type::kArray) {
      Fail(target, std::string(key) + " is not an array: " + Quote(doc));
    }
    ++at;
    for (std::size_t i = 0; i < want.size(); ++i, ++at) {
      if (at >= tokens.size() || tokens[at].type != JsonToken::Type::kString ||
          !SameText(tokens[at].text, want[i])) {
        Fail(target, std::string(key) + "[" + std::to_string(i) +
                         "] differs or is missing: " + Quote(doc));
      }
    }
    ExpectClose(JsonToken::Type::kArrayEnd, key);
  }

  void ExpectMap(std::size_t index, const StringMap& want) {
    const char* key = Member(index);
    if (Value().type != JsonToken::Type::kObject) {
      Fail(target, std::string(key) + " is not an object");
    }
    ++at;
    for (const auto& [k, value] : want) {
      if (at + 1 >= tokens.size() || tokens[at].type != JsonToken::Type::kKey ||
          !SameText(tokens[at].text, k) ||
          tokens[at + 1].type != JsonToken::Type::kString ||
          !SameText(tokens[at + 1].text, value)) {
        Fail(target, std::string(key) + " member " + Quote(k) +
                         " is wrong, missing or out of order in " + Quote(doc));
      }
      at += 2;
    }
    ExpectClose(JsonToken::Type::kObjectEnd, key);
  }

  // An array of count values, whatever each holds.
  void ExpectArrayOf(std::size_t index, std::size_t count) {
    const char* key = Member(index);
    if (Value().type != JsonToken::Type::kArray) {
      Fail(target, std::string(key) + " is not an array: " + Quote(doc));
    }
    ++at;
    std::size_t n = 0;
    while (at < tokens.size() &&
           tokens[at].type != JsonToken::Type::kArrayEnd) {
      SkipValue();
      ++n;
    }
    if (n != count) {
      Fail(target, std::string(key) + " has " + std::to_string(n) +
                       " values, wanted " + std::to_string(count));
    }
    ++at;
  }

 private:
  // The key of member index, which is next; its name for the messages.
  const char* Member(std::size_t index) {
    const char* key = kMembers[index];
    if (at >= tokens.size() || tokens[at].type != JsonToken::Type::kKey) {
      Fail(target, "JSON has " + std::to_string(index) +
                       " members, wanted twelve: " + Quote(doc));
    }
    if (tokens[at].text != key) {
      Fail(target, "JSON member " + std::to_string(index) + " is " +
                       Quote(tokens[at].text) + ", wanted " + key);
    }
    ++at;
    return key;
  }

  const JsonToken& Value() const {
    // The parser reported a whole document, so a key is followed by a value.
    return tokens[at];
  }

  void ExpectClose(JsonToken::Type close, const char* key) {
    if (at >= tokens.size() || tokens[at].type != close) {
      Fail(target, std::string(key) + " holds more than the event's " +
                       "values: " + Quote(doc));
    }
    ++at;
  }

  // Past the value at the cursor, nested values and all.
  void SkipValue() {
    std::size_t depth = 0;
    do {
      const JsonToken::Type t = tokens[at++].type;
      if (t == JsonToken::Type::kObject || t == JsonToken::Type::kArray) {
        ++depth;
      } else if (t == JsonToken::Type::kObjectEnd ||
                 t == JsonToken::Type::kArrayEnd) {
        --depth;
      }
    } while (depth != 0 && at < tokens.size());
  }

  std::string_view target;
  std::span<const JsonToken> tokens;
  std::string_view doc;
  std::size_t at = 0;
};

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// doc without the white space between its tokens (JSON's four white-space
// characters outside strings), into out. False when white space stood
// between two bytes of words (literals, numbers), which it would split:
// everywhere else JSON allows it, so a document that passes and comes out
// as a valid one is valid itself.
[[nodiscard]] bool WithoutLayoutInto(std::string_view doc, std::string& out) {
  out.resize(doc.size());
  char* const begin = out.data();
  char* p = begin;
  bool inString = false;
  bool skipped = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc.data()[i];
    if (inString) {
      *p++ = c;
      if (c == '\\' && i + 1 < doc.size()) {
        *p++ = doc.data()[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      skipped = true;
    } else {
      if (skipped && p != begin && IsWordByte(p[-1]) && IsWordByte(c)) {
        return false;
      }
      skipped = false;
      inString = c == '"';
      *p++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(p - begin));
  return true;
}

// Whether a byte of w is below 0x20 or is one of < > &, which a document
// must hold escaped (bit tricks: each term is nonzero exactly when some byte
// of w matches).
bool HasUnescaped(std::uint64_t w) {
  const auto zeroIn = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below = (w - 0x20 * kOnes) & ~w & kHighs;
  return (below | zeroIn(w ^ ('<' * kOnes)) | zeroIn(w ^ ('>' * kOnes)) |
          zeroIn(w ^ ('&' * kOnes))) != 0;
}

bool IsUnescaped(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' ||
         c == '&';
}

// The documents of one input, kept between inputs so that a long one is not
// allocated (and grown) anew for every input; what they held before is
// cleared first, so no input sees another's.
std::string compactBuffer;
std::string indentedBuffer;
std::string layoutBuffer;

}  // namespace

void SetFailureHandler(FailureHandler handler) { failureHandler = handler; }

void EndInput() {
  internal::ReleaseTagNodes();
  EndListWalks();
}

void BeginInput(const std::uint8_t* data, std::size_t size) {
  // Nothing of the last input's walks may stand for this one's list (the
  // replay test calls no EndInput).
  EndListWalks();
  // FNV-1a: any input-dependent spread will do, as long as it is stable.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    h = (h ^ data[i]) * 0x100000001b3ULL;
  }
  // The low bits of FNV-1a depend on the low bits of the bytes only.
  deep = deepAlways || (h >> 40) % kDeepEvery == 0;
}

bool Deep() { return deep; }

void SetDeepAlways(bool always) { deepAlways = always; }

void Fail(std::string_view target, std::string_view what) {
  std::string message = "fuzz check ";
  message.append(target).append(": ").append(what);
  if (failureHandler != nullptr) failureHandler(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Every JSON document is checked, and most of its bytes are ASCII.
    if (i + 8 <= s.size() && (Word(s.data() + i) & kHighs) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s.data()[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t CodePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto first = static_cast<unsigned char>(s.data()[i]);
  len = 1;
  if (first < 0x80) return first;
  const std::size_t n = SequenceLength(s, i);
  len = n == 0 ? 1 : n;
  return DecodeAt(s, i, len);
}

std::string LowerCase(std::string_view s) {
  std::string out;
  MapCaseInto(s, true, out);
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out;
  MapCaseInto(s, false, out);
  return out;
}

void LowerCaseInto(std::string_view s, std::string& out) {
  MapCaseInto(s, true, out);
}

void UpperCaseInto(std::string_view s, std::string& out) {
  MapCaseInto(s, false, out);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s.substr(0, 400)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > 400) out += "...";
  return out + "\"";
}

void CheckEventJson(std::string_view target, const Event& e) {
  std::string& buffer = compactBuffer;
  buffer.assign(1, 'x');
  const std::error_code ec = e.MarshalJSON(buffer);
  // The indented layout differs from the compact one in white space only,
  // so it is written and compared for the sampled inputs.
  std::string& indented = indentedBuffer;
  indented.clear();
  if (Deep() && ec != e.MarshalIndentedJSON(indented)) {
    Fail(target, "the two JSON layouts disagree on failing");
  }
  if (ec) {
    if (ec != make_error_code(Errc::kTimeOutOfRange)) {
      Fail(target, "MarshalJSON failed with " + ec.message());
    }
    if (buffer != "x" || !indented.empty()) {
      Fail(target, "a failed MarshalJSON wrote output");
    }
    return;
  }
  if (buffer.empty() || buffer[0] != 'x') {
    Fail(target, "MarshalJSON did not append to its output");
  }
  const std::string_view compact = std::string_view(buffer).substr(1);

  if (!IsValidUtf8(compact)) {
    Fail(target, "compact JSON is not valid UTF-8: " + Quote(compact));
  }
  // No raw control characters, and the characters that must be escaped are.
  std::size_t at = 0;
  for (; at + 8 <= compact.size(); at += 8) {
    if (HasUnescaped(Word(compact.data() + at))) break;
  }
  for (; at < compact.size(); ++at) {
    if (IsUnescaped(compact.data()[at])) {
      Fail(target, "unescaped character in JSON: " + Quote(compact));
    }
  }
  if (compact.find("\xE2\x80\xA8") != std::string_view::npos ||
      compact.find("\xE2\x80\xA9") != std::string_view::npos) {
    Fail(target, "unescaped U+2028/U+2029 in JSON: " + Quote(compact));
  }
  if (!Deep()) return;

  if (!IsValidUtf8(indented)) {
    Fail(target, "indented JSON is not valid UTF-8: " + Quote(indented));
  }
  const std::span<const JsonToken> tokens = ParseJsonTokens(target, compact);
  // The compact form with white space between its tokens, and so valid as
  // well, without a second parse.
  if (!WithoutLayoutInto(indented, layoutBuffer)) {
    Fail(target, "indented JSON splits a word: " + Quote(indented));
  }
  if (layoutBuffer != compact) {
    Fail(target, "compact and indented JSON differ");
  }
  EventDocument d(target, tokens, compact);
  d.Begin();
  d.ExpectString(0, e.Name());
  d.ExpectString(1, e.Kind());
  d.ExpectString(2, e.Verb());
  d.ExpectAnyString(3);
  d.ExpectString(4, e.Nick);
  d.ExpectString(5, e.User);
  d.ExpectString(6, e.Host);
  d.ExpectStrings(7, e.Args);
  d.ExpectString(8, e.Text);
  d.ExpectMap(9, e.Tags);
  d.ExpectArrayOf(10, e.Targets().size());
  d.ExpectMap(11, e.RenderTags);
  d.End();
}

}  // namespace irc::fuzz
