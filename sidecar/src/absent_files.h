// What becomes of an indexed file that a scan of its library did not find.
// Only a file the scan saw to be gone leaves the index. One it could not see
// (its folder changed during the scan, or cannot be looked at) stays; so does
// one whose folder is now on another device than the one it was read from (a
// share that is not mounted, inside the library or as the library); and
// something that is no sound file where one was (a named pipe, a folder, a
// device) stays too, named with the reason.
#pragma once
#include "index_store.h"
#include "library_paths.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sidecar {

class ListingCheck;
struct WalkOutcome;

enum class AbsentVerdict {
  Gone,        // the scan saw it gone: it leaves the index
  Kept,        // not seen gone: it stays, for the next scan to look again
  Unreadable,  // something that is not a regular file stands at its path: it stays, named with the reason
  Offline,     // the file system it was read from is not there: it stays, out of reach
};

struct AbsentDecision {
  AbsentVerdict verdict = AbsentVerdict::Gone;
  std::string reason;  // why it stays
};

// What is known of such a file now.
struct AbsentFacts {
  int look_error = 0;  // errno of looking at its path (links followed); 0: something is there
  mode_t mode = 0;     // what is there
  bool inside = true;  // what is there lies inside the library, links followed
  bool listing_holds = true;  // the deepest folder listed on its way is, unchanged, still there
  std::optional<uint64_t> folder_device;  // the device of its nearest folder that exists
  std::string folder;                     // that folder
  uint64_t read_from = 0;                 // the device it was read from when indexed
  // Files found in this scan were read from `read_from` and are now on `folder_device`: the
  // same file system, mounted again under another number.
  bool renumbered = false;
};

AbsentDecision judge_absent_file(const AbsentFacts& facts);

// Devices of files found by a scan: (device recorded in the index, device now).
using DeviceMoves = std::set<std::pair<uint64_t, uint64_t>>;

// Gathers the facts of files of one library after its walk; looks at each folder once.
class AbsentFileLook {
 public:
  AbsentFileLook(std::string root, std::string resolved_root, ListingCheck& listing, const DeviceMoves& moves)
      : root_(std::move(root)), resolved_root_(std::move(resolved_root)), listing_(listing), moves_(moves) {}
  AbsentFacts look(const std::string& path, uint64_t read_from);

 private:
  std::string root_, resolved_root_;
  ListingCheck& listing_;
  const DeviceMoves& moves_;
  std::map<std::string, std::optional<NearestFolder>> nearest_;  // by the file's own folder
};

struct AbsentFiles {
  std::vector<int64_t> gone;  // ids of the files that leave the index
  std::vector<std::pair<std::string, std::string>> unreadable;  // path and reason of each kept as unreadable
  std::vector<std::string> log;  // what the status log says of them, a line per folder and reason
};
// Sorts the indexed files of the library at `root` that its walk did not find
// (path → fingerprint); files beneath a place the walk could not read are kept
// without a word, the walk having named the place.
AbsentFiles sort_absent_files(const std::string& root, const std::map<std::string, Fingerprint>& missing,
                              const WalkOutcome& walk, AbsentFileLook& look);

}  // namespace sidecar
