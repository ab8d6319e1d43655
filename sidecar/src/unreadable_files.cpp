/*
 * Keeps a map of root to path to reason, which each member function reads or changes under one
 * mutex. Single outcomes arrive through note, settle_scan prunes one root after its scan, and
 * keep_roots drops whole libraries. A root goes together with its last entry, so no empty inner
 * map stays behind.
 */
#include "unreadable_files.h"

#include <algorithm>

namespace sidecar {

void UnreadableFiles::note(const std::string& root, const std::string& path, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (!reason.empty()) {
    by_root_[root][path] = reason;
    return;
  }
  auto r = by_root_.find(root);
  if (r == by_root_.end()) return;
  r->second.erase(path);
  if (r->second.empty()) by_root_.erase(r);
}

void UnreadableFiles::settle_scan(const std::string& root, const std::unordered_set<std::string>& retried) {
  std::lock_guard lock(mu_);
  auto r = by_root_.find(root);
  if (r == by_root_.end()) return;
  std::erase_if(r->second, [&](const auto& entry) { return !retried.contains(entry.first); });
  if (r->second.empty()) by_root_.erase(r);
}

void UnreadableFiles::keep_roots(const std::vector<std::string>& roots) {
  std::lock_guard lock(mu_);
  std::erase_if(by_root_, [&](const auto& entry) { return std::ranges::find(roots, entry.first) == roots.end(); });
}

std::string unread_place_reason(const UnreadPlace& place, const std::string& path, const std::string& root) {
  if (place.path == path) return "could not be read (" + place.reason + ")";
  // The + 1 skips the slash after the root: root "/m" and place "/m/a/b" give "a/b". This needs a
  // place beneath the root and a root without a trailing slash.
  const std::string folder = place.path == root ? "the library folder" : "its folder " + place.path.substr(root.size() + 1);
  return folder + " could not be read (" + place.reason + ")";
}

nlohmann::json UnreadableFiles::status_json(const std::vector<std::string>& roots) const {
  std::lock_guard lock(mu_);
  size_t count = 0;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& root : roots) {
    auto r = by_root_.find(root);
    if (r == by_root_.end()) continue;
    count += r->second.size();
    // The cap is shared by all roots: with 70 and 50 entries, count is 120 and the second library
    // lists 30.
    for (auto it = r->second.begin(); it != r->second.end() && files.size() < kListed; ++it)
      files.push_back({{"path", it->first}, {"reason", it->second}});
  }
  return {{"count", count}, {"files", files}};
}

}  // namespace sidecar
