#include "internal/tag_nodes.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/same_bytes.hpp"

namespace irc::internal {
namespace {

constexpr std::size_t kMaxSpareNodes = 64;
// Whole maps, each of at most kMaxKeptMapSize tags: with the spare nodes a
// thread keeps at most 128 nodes, a few kilobytes, which matters for a
// process with many clients.
constexpr std::size_t kMaxSpareMaps = 8;
constexpr std::size_t kMaxKeptMapSize = 8;
// One-tag maps kept whole by KeepRenderMap: as many as an event loop has in
// hand between two returns of its events to the pool.
constexpr std::size_t kMaxSpareSingles = 16;

// Everything a thread keeps, made on its first use. The first count maps of
// each array are kept ones, the others are empty: a map is kept and taken
// back by a move, without constructing or destroying one.
struct Kept {
  std::vector<StringMap::node_type> nodes;
  std::array<StringMap, kMaxSpareMaps> maps;
  std::size_t mapCount = 0;
  // With the spare nodes at most kMaxSpareNodes.
  std::array<StringMap, kMaxSpareSingles> singles;
  std::size_t singleCount = 0;
};
// A plain pointer is read without the check of a thread-local object's
// initialisation; keptOwner, touched once, frees what it points to when the
// thread ends.
thread_local Kept* keptHere = nullptr;
struct KeptOwner {
  KeptOwner() = default;
  KeptOwner(const KeptOwner&) = delete;
  KeptOwner& operator=(const KeptOwner&) = delete;
  ~KeptOwner() {
    delete keptHere;
    keptHere = nullptr;
  }
  bool armed = false;
};
thread_local KeptOwner keptOwner;

[[gnu::noinline]] Kept& makeKept() {
  keptOwner.armed = true;
  keptHere = new Kept();
  return *keptHere;
}

Kept& kept() {
  if (Kept* k = keptHere) [[likely]] {
    return *k;
  }
  return makeKept();
}

// The inserting half of FindOrInsertTag, apart so that the common case of a
// kept render map saves nothing on the stack.
[[gnu::noinline]] StringMap::iterator findOrInsert(StringMap& map,
                                                   std::string_view key,
                                                   bool& inserted) {
  auto it = map.lower_bound(key);
  if (it != map.end() && it->first == key) {
    inserted = false;
    return it;
  }
  return InsertTag(map, it, key);
}

}  // namespace

StringMap::iterator InsertTag(StringMap& map, StringMap::const_iterator hint,
                              std::string_view key) {
  auto& spare = kept().nodes;
  if (spare.empty()) {
    return map.emplace_hint(hint, std::piecewise_construct,
                            std::forward_as_tuple(key),
                            std::forward_as_tuple());
  }
  StringMap::node_type node = std::move(spare.back());
  spare.pop_back();
  node.key().assign(key);
  node.mapped().clear();
  return map.insert(hint, std::move(node));
}

StringMap::iterator FindOrInsertTag(StringMap& map, std::string_view key,
                                    bool& inserted) {
  inserted = true;
  if (map.empty()) {
    Kept& k = kept();
    if (k.singleCount != 0) {
      StringMap& single = k.singles[k.singleCount - 1];
      if (SameBytes(single.begin()->first, key)) {
        --k.singleCount;
        map = std::move(single);
        return map.begin();
      }
    }
  }
  return findOrInsert(map, key, inserted);
}

void SetTag(StringMap& map, std::string_view key, std::string_view value) {
  bool inserted = false;
  FindOrInsertTag(map, key, inserted)->second.assign(value);
}

StringMap::iterator KeepTagNode(StringMap& map, StringMap::iterator it) {
  Kept& k = kept();
  if (k.nodes.size() + k.singleCount >= kMaxSpareNodes) {
    return map.erase(it);
  }
  const auto next = std::next(it);
  k.nodes.push_back(map.extract(it));
  return next;
}

void KeepTagNodes(StringMap& map) {
  if (map.empty()) return;
  Kept& k = kept();
  const std::size_t room = kMaxSpareNodes - k.singleCount;
  while (!map.empty() && k.nodes.size() < room) {
    k.nodes.push_back(map.extract(map.begin()));
  }
  map.clear();
}

void KeepRenderMap(StringMap& map) {
  if (map.empty()) return;
  Kept& k = kept();
  if (map.size() != 1 || k.singleCount == kMaxSpareSingles ||
      k.singleCount + k.nodes.size() >= kMaxSpareNodes) {
    KeepTagNodes(map);
    return;
  }
  k.singles[k.singleCount++] = std::move(map);
}

void KeepTagMap(StringMap& map) {
  if (map.empty()) return;
  Kept& k = kept();
  if (map.size() > kMaxKeptMapSize || k.mapCount == kMaxSpareMaps) {
    KeepTagNodes(map);
    return;
  }
  k.maps[k.mapCount++].swap(map);
}

void TakeTagMap(StringMap& map) {
  Kept& k = kept();
  if (!map.empty() || k.mapCount == 0) return;
  map.swap(k.maps[--k.mapCount]);
}

void ReleaseTagNodes() {
  delete keptHere;
  keptHere = nullptr;
}

}  // namespace irc::internal
