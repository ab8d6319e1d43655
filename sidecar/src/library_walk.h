// The walk of a library folder that indexing reads. Folders change while it
// runs (a folder made and removed, a link whose file was deleted, a share that
// drops away): the walk goes on past every such entry and reports what it could
// not read, so that the index keeps its files there instead of taking them for
// deleted. Only what the walk saw to be gone may be pruned.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace sidecar {

enum class EntryKind { File, Folder, Link, Other, Unknown };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Unknown;  // as the listing says; Unknown when it does not
};

// The folders as the walk sees them; tests give one that fails where they choose.
// Called from the walking thread only.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  // Every entry but "." and "..", or the error (an errno value) that kept the
  // folder from being listed to its end.
  virtual std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) = 0;
  // What is at `path`; with `follow`, what a link leads to.
  virtual std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) = 0;
};

// The system's folders: opendir, readdir, lstat and stat.
FolderReader& system_folder_reader();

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

struct WalkOutcome {
  std::vector<UnreadPlace> unread;
  bool stopped = false;  // `stop` ended it early
};

// Walks `root` depth first and hands every file (links followed) to `on_file`
// with its path and name. Entries whose names begin with a dot are left out,
// and folders reached through links are not entered. `stop` is asked between
// entries.
WalkOutcome walk_library(const std::string& root, FolderReader& reader,
                         const std::function<void(const std::string& path, const std::string& name)>& on_file,
                         const std::function<bool()>& stop);

// True when `path` is, or lies beneath, a place the walk could not read: an
// indexed file there that the walk did not find may still be there.
bool beneath_unread(const std::string& path, const std::vector<UnreadPlace>& unread);

}  // namespace sidecar
