/*
 * Recycles the map nodes of tags within a thread, so that a tag dropped from one event can be set
 * on a later one without allocating a node. Keeping moves nodes, one-tag maps or small whole maps
 * into the thread's store; inserting and taking draw the last kept ones out again. Spare nodes and
 * one-tag maps share one bound, checked before either is added.
 */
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

constexpr std::size_t kMaxSpareNodes = KeptTags::kMaxNodes;
constexpr std::size_t kMaxSpareMaps = KeptTags::kMaxMaps;
constexpr std::size_t kMaxKeptMapSize = KeptTags::kMaxMapSize;
constexpr std::size_t kMaxSpareSingles = KeptTags::kMaxSingles;

// Frees what keptTags points to when the thread ends; touched once, by the
// thread's first keep.
struct KeptOwner {
  KeptOwner() = default;
  KeptOwner(const KeptOwner&) = delete;
  KeptOwner& operator=(const KeptOwner&) = delete;
  ~KeptOwner() {
    delete keptTags;
    keptTags = nullptr;
  }
  bool armed = false;
};
thread_local KeptOwner keptOwner;

[[gnu::noinline]] KeptTags& makeKept() {
  // Writing the flag constructs this thread's owner, which registers its destructor to run at
  // thread end; without this access nothing would free the store then.
  keptOwner.armed = true;
  keptTags = new KeptTags();
  return *keptTags;
}

KeptTags& kept() {
  if (KeptTags* k = keptTags) [[likely]] {
    return *k;
  }
  return makeKept();
}

}  // namespace

constinit thread_local KeptTags* keptTags = nullptr;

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
  // Assigning can reuse the old key's capacity; the stale value is cleared because callers are
  // promised an empty one.
  node.key().assign(key);
  node.mapped().clear();
  return map.insert(hint, std::move(node));
}

StringMap::iterator FindOrInsertTagOutOfLine(StringMap& map,
                                             std::string_view key,
                                             bool& inserted) {
  inserted = true;
  if (map.empty()) {
    KeptTags& k = kept();
    if (k.singleCount != 0) {
      // Only the last kept map is compared; begin() is valid because a kept one holds exactly one
      // tag.
      StringMap& single = k.singles[k.singleCount - 1];
      if (SameBytes(single.begin()->first, key)) {
        --k.singleCount;
        map = std::move(single);
        return map.begin();
      }
    }
  }
  auto it = map.lower_bound(key);
  if (it != map.end() && it->first == key) {
    inserted = false;
    return it;
  }
  return InsertTag(map, it, key);
}

void SetTag(StringMap& map, std::string_view key, std::string_view value) {
  bool inserted = false;
  FindOrInsertTag(map, key, inserted)->second.assign(value);
}

StringMap::iterator KeepTagNode(StringMap& map, StringMap::iterator it) {
  KeptTags& k = kept();
  if (k.nodes.size() + k.singleCount >= kMaxSpareNodes) {
    return map.erase(it);
  }
  // Taken first, since the extracted node no longer leads to its successor.
  const auto next = std::next(it);
  k.nodes.push_back(map.extract(it));
  return next;
}

void KeepTagNodes(StringMap& map) {
  if (map.empty()) return;
  KeptTags& k = kept();
  // With 10 one-tag maps kept, nodes may grow to 54; what the loop leaves in map is freed by
  // clear().
  const std::size_t room = kMaxSpareNodes - k.singleCount;
  while (!map.empty() && k.nodes.size() < room) {
    k.nodes.push_back(map.extract(map.begin()));
  }
  map.clear();
}

void KeepRenderMapOutOfLine(StringMap& map) {
  if (map.empty()) return;
  KeptTags& k = kept();
  if (map.size() != 1 || k.singleCount == kMaxSpareSingles ||
      k.singleCount + k.nodes.size() >= kMaxSpareNodes) {
    KeepTagNodes(map);
    return;
  }
  k.singles[k.singleCount++] = std::move(map);
}

void KeepTagMap(StringMap& map) {
  if (map.empty()) return;
  KeptTags& k = kept();
  if (map.size() > kMaxKeptMapSize || k.mapCount == kMaxSpareMaps) {
    KeepTagNodes(map);
    return;
  }
  // The slot at the count is empty, so the swap also empties map.
  k.maps[k.mapCount++].swap(map);
}

void TakeTagMap(StringMap& map) {
  KeptTags& k = kept();
  // A map that holds tags is left alone: the swap would put them in a slot that counts as empty.
  if (!map.empty() || k.mapCount == 0) return;
  map.swap(k.maps[--k.mapCount]);
}

void ReleaseTagNodes() {
  delete keptTags;
  keptTags = nullptr;
}

}  // namespace irc::internal
