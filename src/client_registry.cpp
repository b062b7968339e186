// The target registry of Client.
#include <algorithm>

#include "irc/channel.hpp"
#include "irc/client.hpp"

namespace irc {

TargetPtr Client::Target(std::string_view kind, std::string_view name) const {
  ReaderLock lock(mutex);
  for (const auto& t : targets) {
    if (t->Kind() == kind && t->Name() == name) return t;
  }
  return nullptr;
}

std::shared_ptr<irc::Status> Client::Status() const {
  return std::dynamic_pointer_cast<irc::Status>(Target("status", "Status"));
}

std::shared_ptr<irc::Channel> Client::Channel(std::string_view name) const {
  // A foreign target registered under the kind "channel" is not a Channel
  // record: the lookup answers none rather than a wrong type.
  return std::dynamic_pointer_cast<irc::Channel>(Target("channel", name));
}

std::pair<std::string, std::error_code> Client::AddTarget(TargetPtr target) {
  if (!target) return {"", ErrTargetNotFound};
  WriterLock lock(mutex);
  const std::string kind = target->Kind();
  const std::string name = target->Name();
  for (const auto& t : targets) {
    if (t == target) return {"", ErrTargetAlreadyAdded};
    if (t->Kind() == kind && t->Name() == name) return {"", ErrTargetConflict};
  }
  std::string tid = generateClientID();
  targteIds.emplace(target.get(), tid);
  targets.push_back(std::move(target));
  return {tid, {}};
}

std::pair<std::string, std::error_code> Client::RemoveTarget(
    const TargetPtr& target) {
  if (target.get() == status.get()) return {"", ErrTargetIsStatus};
  WriterLock lock(mutex);
  auto it = std::find(targets.begin(), targets.end(), target);
  if (it == targets.end()) return {"", ErrTargetNotFound};
  auto idIt = targteIds.find(target.get());
  std::string tid = idIt != targteIds.end() ? idIt->second : std::string();
  // Constant-time removal: the last target takes the freed place.
  *it = std::move(targets.back());
  targets.pop_back();
  if (idIt != targteIds.end()) targteIds.erase(idIt);
  if (auto ch = std::dynamic_pointer_cast<irc::Channel>(target);
      ch && !ch->Parted()) {
    SendQueued("PART " + ch->Name());
  }
  return {tid, {}};
}

std::vector<TargetPtr> Client::Targets() const {
  ReaderLock lock(mutex);
  return targets;
}

std::string Client::TargetID(const irc::Target& target) const {
  ReaderLock lock(mutex);
  auto it = targteIds.find(&target);
  return it == targteIds.end() ? std::string() : it->second;
}

}  // namespace irc
