#include "internal/tag_nodes.hpp"

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

namespace irc::internal {
namespace {

constexpr std::size_t kMaxSpareNodes = 64;
thread_local std::vector<StringMap::node_type> spareNodes;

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

void KeepTagNodes(StringMap& map) {
  if (map.empty()) return;
  auto& spare = spareNodes;
  while (!map.empty() && spare.size() < kMaxSpareNodes) {
    spare.push_back(map.extract(map.begin()));
  }
  map.clear();
}

}  // namespace irc::internal
