// The walk of a library folder that indexing reads. Folders change while it
// runs (a folder made and removed, a link whose file was deleted, a share that
// drops away): the walk goes on past every such entry and reports what it could
// not read and what it did not go into, so that the index keeps its files there
// instead of taking them for deleted. Only what the walk saw to be gone may be
// pruned.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

enum class EntryKind { File, Folder, Link, Other, Unknown };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Unknown;  // as the listing says; Unknown when it does not
};

// Which folder is at a path, and when it last changed (an entry added, removed or
// renamed changes it), to tell whether a listing still holds at the end of a walk.
struct FolderStamp {
  uint64_t device = 0, inode = 0;
  int64_t changed_ns = 0;  // st_ctim
  // Its change time lies in an earlier tick of the clock that stamps changes than
  // the look itself, so any later change shows as another time. A folder changed
  // within the tick of the look may change again unseen.
  bool settled = false;
};

// True when the folder `before` stamped is still at its path, unchanged: a listing
// taken after `before` holds now.
bool listing_holds(const FolderStamp& before, const std::optional<FolderStamp>& now);

// The folders as the walk sees them; tests give one that fails where they choose.
// Called from the walking thread only.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // Every entry but "." and "..", or the error (an errno value) that kept the
  // folder from being listed to its end, or its entries from being looked at (a
  // folder that can be listed but not entered).
  virtual std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) = 0;
  // What is at `path`; with `follow`, what a link leads to.
  virtual std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) = 0;
  // The folder at `folder` now; nothing when it cannot be looked at.
  virtual std::optional<FolderStamp> stamp(const std::string& folder) = 0;
  // The key of the mount the folder is on (mount_table.h); "" when it cannot be told.
  virtual std::string mount_of(const std::string& folder) = 0;
};

// The system's folders: opendir, readdir, lstat and stat, and the mount table as
// it is during one walk (make one per walk).
std::unique_ptr<FolderReader> system_folder_reader();

// Where an error met the walk.
enum class WalkStage {
  ListFolder,    // a folder it meant to read could not be listed
  ExamineEntry,  // a listed entry's kind could not be learnt
};
enum class WalkVerdict {
  Gone,    // nothing is there to read: passed over
  Unread,  // something is there or may be: it and all beneath it are kept
};
WalkVerdict walk_error_verdict(WalkStage stage, int err);
// Why a place could not be read, for the status log.
std::string walk_error_reason(int err);

struct UnreadPlace {
  std::string path, reason;
};

// An entry the walk met and did not take: it is no file, or a link the walk does not follow.
enum class PassedKind {
  FolderLink,     // a link to a folder: not entered
  NotAFile,       // a named pipe, socket or device, or a link to one
  LinkToNothing,  // a link whose target is not there
  LinkLoop,       // a link that leads round in a loop
};
struct PassedEntry {
  std::string path;
  PassedKind kind;
};
// Why the walk did not take an entry of this kind, for the status log ("" for NotAFile, whose
// reason is what the entry is).
std::string passed_reason(PassedKind kind);

struct ListedFolder {
  std::optional<FolderStamp> stamp;  // taken just before its listing (nothing when it could not be, or was not watched)
  std::string mount;                 // the key of the mount it was on, "" when that could not be told
};

struct WalkOutcome {
  std::vector<UnreadPlace> unread;
  std::map<std::string, ListedFolder> listed;  // every folder listed
  std::vector<PassedEntry> passed;
  bool stopped = false;  // `stop` ended it early
};

// Hands a file found to the caller: its path, its name, and the key of the mount its folder is on.
using FoundFile = std::function<void(const std::string& path, const std::string& name, const std::string& mount)>;

// Walks `root` depth first and hands every file (links followed) to `on_file`.
// Entries whose names begin with a dot are left out, and folders reached
// through links are not entered. `stop` is asked between entries. The folders
// `watched` names (those whose listing may tell an indexed file gone) are
// stamped before they are listed; without it, none is.
WalkOutcome walk_library(const std::string& root, FolderReader& reader, const FoundFile& on_file,
                         const std::function<bool()>& stop,
                         const std::function<bool(const std::string& folder)>& watched = nullptr);

// The place the walk could not read that `path` is, or lies beneath; nothing when
// there is none. An indexed file there that the walk did not find may still be there.
const UnreadPlace* unread_place_holding(const std::string& path, const std::vector<UnreadPlace>& unread);

// The deepest folder the walk listed on the way to `path` (not `path` itself), or nothing.
const std::pair<const std::string, ListedFolder>* deepest_listed(const WalkOutcome& walk, const std::string& path);

// Whether the walk saw a file it did not find to be gone. Folders change while
// they are walked (a folder renamed away and back, a sync tool's work): what the
// listing of a folder left out is gone only if that folder is, at the end of the
// walk, the one listed and unchanged since. Looks at each folder once.
class ListingCheck {
 public:
  ListingCheck(const WalkOutcome& walk, FolderReader& reader) : walk_(walk), reader_(reader) {}
  // True when the deepest folder the walk listed on the way to `path` still holds as listed.
  bool holds(const std::string& path);

 private:
  const WalkOutcome& walk_;
  FolderReader& reader_;
  std::map<std::string, bool> checked_;
};

}  // namespace sidecar
