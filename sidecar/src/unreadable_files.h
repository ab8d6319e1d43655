// The library files that indexing could not read at its last attempt, each
// with the reader's reason, so the status can say how many there are and which.
// Kept per library root: a finished scan of one library settles only its own
// entries, and a library taken out of the list stops being reported at once.
// Any thread may call in.
#pragma once
#include "library_paths.h"
#include "library_walk.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace sidecar {

class UnreadableFiles {
 public:
  // The status lists at most this many; its count covers them all.
  static constexpr size_t kListed = 100;

  // The outcome of reading `path`: `reason` says why it could not be read,
  // empty when it was read.
  void note(const std::string& root, const std::string& path, const std::string& reason);
  // A scan of `root` that went through the whole folder: a file it will not
  // try again is gone, out of the library or indexed as it stands.
  void settle_scan(const std::string& root, const std::unordered_set<std::string>& retried);
  // Forgets libraries that are no longer configured.
  void keep_roots(const std::vector<std::string>& roots);

  // {count, files: [{path, reason}]} over `roots`, in their order, each
  // library's files by path.
  nlohmann::json status_json(const std::vector<std::string>& roots) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> by_root_;  // root → path → reason
};

// Why an indexed file at `path` beneath `place`, a place the walk of the library at `root`
// could not read, is not read: the place's reason, naming the folder it lies in.
std::string unread_place_reason(const UnreadPlace& place, const std::string& path, const std::string& root);

}  // namespace sidecar
