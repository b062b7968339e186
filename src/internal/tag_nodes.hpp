// Map nodes of tags kept by each thread for the next events it fills.
//
// A tag inserted from a kept node costs no allocation, and nodes stay with
// the thread that uses them: the reader keeps those of the message tags it
// parses, the event loop those of the rendering tags it adds. A thread keeps
// at most a few dozen nodes and a few small maps; the rest are freed.
// Thread-safety: each thread has its own nodes; a map is the caller's to
// guard.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/same_bytes.hpp"
#include "irc/event.hpp"

namespace irc::internal {

// The tag key of map, or its end. A message carries a few tags at most:
// walking them, with the key's length checked first, costs less than the
// map's string comparisons.
inline StringMap::const_iterator FindTag(const StringMap& map,
                                         std::string_view key) {
  constexpr std::size_t kWalked = 4;
  if (map.size() > kWalked) return map.find(key);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (SameBytes(it->first, key)) return it;
  }
  return map.end();
}

// Inserts key with an empty value at hint (as std::map::emplace_hint does),
// from a kept node when the thread has one. key must not be in map.
StringMap::iterator InsertTag(StringMap& map, StringMap::const_iterator hint,
                              std::string_view key);

// Sets key to value, inserting the tag from a kept node when map lacks it.
// An empty map takes a one-tag map kept by KeepRenderMap with that key, if
// the thread has one, without an insertion.
void SetTag(StringMap& map, std::string_view key, std::string_view value);

// What each thread keeps, made on its first keep; the inline halves below
// read it, the rest is in tag_nodes.cpp. The first count maps of each array
// are kept ones, the others are empty: a map is kept and taken back by a
// move, without constructing or destroying one.
struct KeptTags {
  static constexpr std::size_t kMaxNodes = 64;
  // Whole maps, each of at most kMaxMapSize tags: with the spare nodes a
  // thread keeps at most 128 nodes, a few kilobytes, which matters for a
  // process with many clients.
  static constexpr std::size_t kMaxMaps = 8;
  static constexpr std::size_t kMaxMapSize = 8;
  // One-tag rendering maps: as many as an event loop has in hand between two
  // returns of its events to the pool. With the spare nodes at most
  // kMaxNodes.
  static constexpr std::size_t kMaxSingles = 16;

  std::vector<StringMap::node_type> nodes;
  std::array<StringMap, kMaxMaps> maps;
  std::size_t mapCount = 0;
  std::array<StringMap, kMaxSingles> singles;
  std::size_t singleCount = 0;
};
// The calling thread's, null before its first keep: a plain pointer is read
// without the check of a thread-local object's initialisation.
extern constinit thread_local KeptTags* keptTags;

// FindOrInsertTag and KeepRenderMap beyond their common case.
StringMap::iterator FindOrInsertTagOutOfLine(StringMap& map,
                                             std::string_view key,
                                             bool& inserted);
void KeepRenderMapOutOfLine(StringMap& map);

// The tag key as SetTag would insert it, for a value written in place;
// inserted tells whether map lacked it, in which case the value is
// unspecified (possibly a kept map's old one) until the caller writes it or
// erases the tag again.
inline StringMap::iterator FindOrInsertTag(StringMap& map, std::string_view key,
                                           bool& inserted) {
  if (KeptTags* k = keptTags;
      k != nullptr && k->singleCount != 0 && map.empty()) {
    StringMap& single = k->singles[k->singleCount - 1];
    if (SameBytes(single.begin()->first, key)) {
      --k->singleCount;
      map = std::move(single);
      inserted = true;
      return map.begin();
    }
  }
  return FindOrInsertTagOutOfLine(map, key, inserted);
}

// Empties map, keeping it whole for the calling thread when it holds one tag,
// else as nodes: the rendering tags an event loop adds to a message are most
// often the same single key, set again by SetTag on the next event. Counts
// against the same bound as the kept nodes.
inline void KeepRenderMap(StringMap& map) {
  if (map.empty()) return;
  KeptTags* k = keptTags;
  if (k != nullptr && map.size() == 1 &&
      k->singleCount < KeptTags::kMaxSingles &&
      k->singleCount + k->nodes.size() < KeptTags::kMaxNodes) {
    k->singles[k->singleCount++] = std::move(map);
    return;
  }
  KeepRenderMapOutOfLine(map);
}

// Erases the tag at it, keeping its node for the calling thread; returns the
// iterator after it.
StringMap::iterator KeepTagNode(StringMap& map, StringMap::iterator it);

// Empties map, keeping its nodes for the calling thread.
void KeepTagNodes(StringMap& map);

// Empties map, keeping it whole for the calling thread when it is small:
// the message tags of one server repeat the same few keys, and a map kept
// whole gives them back without a single insertion.
void KeepTagMap(StringMap& map);

// Fills an empty map with one kept by KeepTagMap on the calling thread, if
// there is one; its tags are stale and for the caller to replace.
void TakeTagMap(StringMap& map);

// Frees every node and map the calling thread keeps, for work that must give
// back all it allocated before the next unit starts (a fuzzer's leak check
// counts what one input allocated and did not free).
void ReleaseTagNodes();

}  // namespace irc::internal
