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
thread_local std::vector<StringMap::node_type> spareNodes;
// Whole maps, each of at most kMaxKeptMapSize tags: with the spare nodes a
// thread keeps at most 128 nodes, a few kilobytes, which matters for a
// process with many clients.
constexpr std::size_t kMaxSpareMaps = 8;
constexpr std::size_t kMaxKeptMapSize = 8;
// The first count maps are kept ones, the others are empty: a map is kept and
// taken back by a swap, without constructing or destroying one.
struct KeptMaps {
  std::array<StringMap, kMaxSpareMaps> maps;
  std::size_t count = 0;
};
thread_local KeptMaps spareMaps;
// One-tag maps kept whole by KeepRenderMap; with the spare nodes at most
// kMaxSpareNodes.
thread_local std::vector<StringMap> spareSingles;

}  // namespace

StringMap::iterator InsertTag(StringMap& map, StringMap::const_iterator hint,
                              std::string_view key) {
  auto& spare = spareNodes;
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
    auto& singles = spareSingles;
    if (!singles.empty() && SameBytes(singles.back().begin()->first, key)) {
      map.swap(singles.back());
      singles.pop_back();
      return map.begin();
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
  auto& spare = spareNodes;
  if (spare.size() + spareSingles.size() >= kMaxSpareNodes) {
    return map.erase(it);
  }
  const auto next = std::next(it);
  spare.push_back(map.extract(it));
  return next;
}

void KeepTagNodes(StringMap& map) {
  if (map.empty()) return;
  auto& spare = spareNodes;
  const std::size_t room = kMaxSpareNodes - spareSingles.size();
  while (!map.empty() && spare.size() < room) {
    spare.push_back(map.extract(map.begin()));
  }
  map.clear();
}

void KeepRenderMap(StringMap& map) {
  if (map.size() != 1 ||
      spareSingles.size() + spareNodes.size() >= kMaxSpareNodes) {
    KeepTagNodes(map);
    return;
  }
  auto& singles = spareSingles;
  singles.emplace_back();
  singles.back().swap(map);
}

void KeepTagMap(StringMap& map) {
  if (map.empty()) return;
  KeptMaps& spare = spareMaps;
  if (map.size() > kMaxKeptMapSize || spare.count == kMaxSpareMaps) {
    KeepTagNodes(map);
    return;
  }
  spare.maps[spare.count++].swap(map);
}

void TakeTagMap(StringMap& map) {
  KeptMaps& spare = spareMaps;
  if (!map.empty() || spare.count == 0) return;
  map.swap(spare.maps[--spare.count]);
}

void ReleaseTagNodes() {
  std::vector<StringMap::node_type>().swap(spareNodes);
  for (StringMap& m : spareMaps.maps) m.clear();
  spareMaps.count = 0;
  std::vector<StringMap>().swap(spareSingles);
}

}  // namespace irc::internal
