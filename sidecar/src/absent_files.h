// What becomes of an indexed file that a scan of its library did not find.
// Only a file the scan saw to be gone leaves the index: the folder that held it,
// or the nearest folder on its way, was listed, is unchanged since, lies on the
// mount the file was found on, and did not hold it (or the folder on its way).
// One it could not see stays: its folder changed during the scan or cannot be
// looked at; it is on a mount that is not there now (a share or a bind mount,
// inside the library or as the library, or its disk with another disk mounted
// in its place), whatever a device number or a stray file in the bare mount
// point seems to say; the walk did not go into it (a
// folder on its way became a link, or a link that leads nowhere or round in a
// loop stands at its path); or something that is no sound file stands at its
// path (a named pipe, a folder, a device). Those that cannot be read are named
// with the reason.
#pragma once
#include "index_store.h"
#include "library_paths.h"
#include "library_walk.h"
#include "mount_table.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sidecar {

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
  // Whether that folder was on the mount the file was found on; nothing when that is not known
  // (the file was indexed by a version that did not note mounts, or the mount cannot be told now):
  // then devices decide, as well as they can.
  std::optional<bool> same_mount;
  std::string folder;  // the folder whose mount or device was compared
  std::optional<uint64_t> folder_device;  // the device of its nearest folder that exists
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
  AbsentFileLook(std::string root, std::string resolved_root, const WalkOutcome& walk, ListingCheck& listing,
                 const DeviceMoves& moves)
      : root_(std::move(root)), resolved_root_(std::move(resolved_root)), walk_(walk), listing_(listing),
        moves_(moves) {}
  AbsentFacts look(const std::string& path, const Fingerprint& indexed);

 private:
  std::string root_, resolved_root_;
  const WalkOutcome& walk_;
  ListingCheck& listing_;
  const DeviceMoves& moves_;
  std::map<std::string, std::optional<NearestFolder>> nearest_;  // by the file's own folder
};

// An entry the walk met and did not take, with why.
struct PassedPlace {
  PassedKind kind;
  std::string reason;
};
// The walk's passed entries by path; an entry that is no file is named for what it is now
// (one gone since is left out).
std::map<std::string, PassedPlace> passed_places(const WalkOutcome& walk);

struct AbsentFiles {
  std::vector<int64_t> gone;  // ids of the files that leave the index
  std::vector<std::pair<std::string, std::string>> unreadable;  // path and reason of each that cannot be read
  std::vector<std::string> log;  // what the status log says of them, a line per folder and reason
  AwayMounts away;  // of those kept because their mount or disk is not there
};
// Sorts the indexed files of the library at `root` that its walk did not find
// (path → fingerprint); files beneath a place the walk could not read are kept,
// listed as unreadable with the place's reason (the walk's own line names the
// place, so the log says nothing more of them). The sound files the walk
// passed over (`passed`: a named pipe, a link to a device, a link that leads
// nowhere ...) are named as unreadable too, indexed or not.
AbsentFiles sort_absent_files(const std::string& root, const std::map<std::string, Fingerprint>& missing,
                              const WalkOutcome& walk, const std::map<std::string, PassedPlace>& passed,
                              AbsentFileLook& look);

}  // namespace sidecar
