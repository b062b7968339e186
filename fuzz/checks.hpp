// Invariant checks behind the libFuzzer targets and the corpus replay test.
//
// Each Check function takes one fuzz input, drives one part of the library
// with it and verifies what must hold for every input. A violated invariant
// is reported through Fail: by default it prints the target and what went
// wrong to stderr and traps, so that libFuzzer keeps the input; the replay
// test installs a handler that throws instead, to report the file name.
// Every function returns 0, as LLVMFuzzerTestOneInput must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace irc {
class Event;
namespace isupport {
class ISupport;
}
namespace list {
class Immutable;
struct User;
}  // namespace list
}  // namespace irc

namespace irc::fuzz {

int CheckPacket(const std::uint8_t* data, std::size_t size);
int CheckInput(const std::uint8_t* data, std::size_t size);
int CheckISupport(const std::uint8_t* data, std::size_t size);
int CheckUserList(const std::uint8_t* data, std::size_t size);
int CheckModes(const std::uint8_t* data, std::size_t size);

// Called with a description of a violated invariant. Must not return.
using FailureHandler = void (*)(const std::string& message);
// nullptr restores the default (print and trap).
void SetFailureHandler(FailureHandler handler);

[[noreturn]] void Fail(std::string_view target, std::string_view what);

// The costly oracles (the JSON parsed back with a second parser, rank
// comparisons of every pair of modes, list walks after every step) run in
// full for one input in kDeepEvery; the other inputs get the cheap checks
// and one walk at their end. The choice is a hash of the input, so
// replaying an input repeats it. Each Check function calls BeginInput first.
inline constexpr std::uint64_t kDeepEvery = 16;
void BeginInput(const std::uint8_t* data, std::size_t size);
// Gives back what the library's threads keep between calls (map nodes of
// tags), so that an input frees everything it allocated and the next one
// starts from the same state. libFuzzer runs a whole-heap leak check after
// every input that allocated more than it freed; without this, the kept
// nodes made that happen for most inputs.
void EndInput();
// Whether the current input gets the costly oracles.
[[nodiscard]] bool Deep();
// With true, every input gets them (the replay test).
void SetDeepAlways(bool always);

// Whether s is well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view s);

// The JSON form of e succeeds (or fails only on an unwritable time), is
// valid UTF-8 and escapes what it must; for the sampled inputs both layouts
// are valid JSON with the twelve members in order, agree with each other,
// and carry the event's strings.
void CheckEventJson(std::string_view target, const Event& e);

// What must hold for any user list: Users, Len, Has and User agree, every
// member is found by its nick case-insensitively, nick keys are unique,
// PrefixedNick follows Prefixes, reads are copies, and, when sorted is set,
// the members are in rank order, then nick-key order.
void CheckListInvariants(std::string_view target, const list::Immutable& users,
                         const isupport::ISupport& store, bool sorted);
// The nick keys (LowerCase) of the members the last CheckListInvariants
// walked, sorted; valid until its next call.
[[nodiscard]] const std::vector<std::string_view>& LastListKeys();
// The members the last CheckListInvariants of this input found (as
// UsersInto gave them) and each one's nick key, both in walk order. Valid
// until its next call, and stands for the list only while the caller has not
// changed it since; empty when there was none.
struct ListWalkRecords {
  const std::vector<list::User>& users;
  const std::vector<std::string_view>& keys;
};
[[nodiscard]] ListWalkRecords LastListWalk();
// For the sampled inputs, the members the last CheckListInvariants of this
// input found (as Users gave them) into out, once: the caller must not have
// changed the list since. False, out unchanged, when there is none.
[[nodiscard]] bool TakeLastListWalk(std::vector<list::User>& out);
// Frees the records the list walks of an input keep (BeginInput and
// EndInput call it).
void EndListWalks();

// The simple lower- and upper-case mappings of s (ICU's u_tolower and
// u_toupper for each well-formed character, other bytes kept), which is what
// the library's case mapping must give. The checks' own copy: it is not
// traced for coverage, and it checks the library rather than repeating it.
[[nodiscard]] std::string LowerCase(std::string_view s);
[[nodiscard]] std::string UpperCase(std::string_view s);
void LowerCaseInto(std::string_view s, std::string& out);
void UpperCaseInto(std::string_view s, std::string& out);

// The code point at s[i] and, in len, the bytes it takes; a byte that does
// not start a well-formed sequence stands for itself, with len 1.
[[nodiscard]] char32_t CodePointAt(std::string_view s, std::size_t i,
                                   std::size_t& len);

// Printable form of s for failure messages (non-printable bytes as \xNN).
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace irc::fuzz
