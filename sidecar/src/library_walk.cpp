#include "library_walk.h"

#include "library_paths.h"
#include "mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace sidecar {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

EntryKind kind_of_listing(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Folder;
    case DT_LNK: return EntryKind::Link;
    case DT_UNKNOWN: return EntryKind::Unknown;
    default: return EntryKind::Other;
  }
}

class SystemFolderReader final : public FolderReader {
 public:
  std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(errno);
    std::vector<FolderEntry> entries;
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        err = errno;
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back({e->d_name, kind_of_listing(e->d_type)});
    }
    // A folder that can be listed but not entered (no search permission, as a folder of mode
    // 0644 is) names entries that cannot be looked at: it is a folder that cannot be read.
    if (err == 0) err = entering_error(::dirfd(dir), entries);
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return entries;
  }

  std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) override {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::unexpected(errno);
    return kind_of_mode(st.st_mode);
  }

  std::optional<FolderStamp> stamp(const std::string& folder) override {
    // A folder changed within the current tick is looked at again a tick later, so that a
    // change made just after the look cannot carry the same time.
    constexpr int kLooks = 3;
    timespec tick {};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    FolderStamp out;
    for (int look = 0; look < kLooks; ++look) {
      if (look > 0) ::nanosleep(&tick, nullptr);
      timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
      out = {uint64_t(st.st_dev), uint64_t(st.st_ino), nanoseconds(st.st_ctim), nanoseconds(st.st_ctim) < nanoseconds(now)};
      if (out.settled) break;
    }
    return out;
  }

  std::string mount_of(const std::string& folder) override { return mounts_.key_of(folder); }

 private:
  MountTable mounts_;

  static int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

  // EACCES when the folder's entries cannot be looked at; 0 otherwise (one that vanished
  // meanwhile says nothing, the next is asked).
  static int entering_error(int dir_fd, const std::vector<FolderEntry>& entries) {
    for (const auto& e : entries) {
      struct stat st {};
      if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
      if (errno == EACCES) return EACCES;
      if (errno != ENOENT) return 0;
    }
    return 0;
  }
};

}  // namespace

std::unique_ptr<FolderReader> system_folder_reader() { return std::make_unique<SystemFolderReader>(); }

std::string passed_reason(PassedKind kind) {
  switch (kind) {
    case PassedKind::FolderLink: return "a link to a folder, which the scan does not follow";
    case PassedKind::NotAFile: return "";
    case PassedKind::LinkToNothing: return "a link to something that is not there";
    case PassedKind::LinkLoop: return "a link that leads round in a loop";
  }
  return "";
}

WalkVerdict walk_error_verdict(WalkStage stage, int err) {
  // A folder the walk meant to read and could not may hold files still, even
  // when it seems to have vanished: a share dropping away looks the same.
  if (stage == WalkStage::ListFolder) return WalkVerdict::Unread;
  // An entry that is no longer there, or a link that leads nowhere, is no file.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return WalkVerdict::Gone;
  return WalkVerdict::Unread;
}

std::string walk_error_reason(int err) {
  if (err == ENOENT) return "it vanished during the scan";
  return std::strerror(err);
}

WalkOutcome walk_library(const std::string& root, FolderReader& reader, const FoundFile& on_file,
                         const std::function<bool()>& stop,
                         const std::function<bool(const std::string& folder)>& watched) {
  WalkOutcome out;
  auto failed = [&](WalkStage stage, const std::string& path, int err) {
    if (walk_error_verdict(stage, err) == WalkVerdict::Unread) out.unread.push_back({path, walk_error_reason(err)});
  };
  std::vector<std::string> folders{root};  // still to read; the next one last
  while (!folders.empty()) {
    if (stop()) {
      out.stopped = true;
      return out;
    }
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const auto stamp = watched && watched(folder) ? reader.stamp(folder) : std::nullopt;
    std::string mount = reader.mount_of(folder);
    auto entries = reader.list(folder);
    if (!entries) {
      failed(WalkStage::ListFolder, folder, entries.error());
      continue;
    }
    const std::string& folder_mount = (out.listed[folder] = ListedFolder{stamp, std::move(mount)}).mount;
    const size_t first_below = folders.size();
    for (const auto& e : *entries) {
      if (stop()) {
        out.stopped = true;
        return out;
      }
      if (e.name.empty() || e.name.front() == '.') continue;
      const std::string path = folder + "/" + e.name;
      EntryKind kind = e.kind;
      if (kind == EntryKind::Unknown) {
        auto k = reader.kind_of(path, false);
        if (!k) {
          failed(WalkStage::ExamineEntry, path, k.error());
          continue;
        }
        kind = *k;
      }
      if (kind == EntryKind::Link) {
        auto k = reader.kind_of(path, true);
        if (!k) {
          // A link that leads nowhere, unless it is the link that vanished since its listing.
          if (k.error() == ELOOP) out.passed.push_back({path, PassedKind::LinkLoop});
          else if ((k.error() == ENOENT || k.error() == ENOTDIR) && reader.kind_of(path, false) == EntryKind::Link)
            out.passed.push_back({path, PassedKind::LinkToNothing});
          else failed(WalkStage::ExamineEntry, path, k.error());
          continue;
        }
        if (*k == EntryKind::Folder) {
          out.passed.push_back({path, PassedKind::FolderLink});  // a linked folder is not entered
          continue;
        }
        kind = *k == EntryKind::File ? EntryKind::File : EntryKind::Other;
      }
      if (kind == EntryKind::File) on_file(path, e.name, folder_mount);
      else if (kind == EntryKind::Folder) folders.push_back(path);
      else out.passed.push_back({path, PassedKind::NotAFile});
    }
    // Subfolders are read in the order they were listed.
    std::reverse(folders.begin() + std::ptrdiff_t(first_below), folders.end());
  }
  return out;
}

const UnreadPlace* unread_place_holding(const std::string& path, const std::vector<UnreadPlace>& unread) {
  for (const auto& place : unread)
    if (lies_inside(path, place.path)) return &place;
  return nullptr;
}

bool listing_holds(const FolderStamp& before, const std::optional<FolderStamp>& now) {
  return before.settled && now && now->device == before.device && now->inode == before.inode &&
         now->changed_ns == before.changed_ns;
}

const std::pair<const std::string, ListedFolder>* deepest_listed(const WalkOutcome& walk, const std::string& path) {
  for (std::string folder = path; !folder.empty();) {
    const size_t slash = folder.rfind('/');
    folder.resize(slash == std::string::npos ? 0 : slash);
    if (auto listed = walk.listed.find(folder); listed != walk.listed.end()) return &*listed;
  }
  return nullptr;
}

bool ListingCheck::holds(const std::string& path) {
  const auto* listed = deepest_listed(walk_, path);
  if (!listed) return false;  // nothing on its way was listed
  auto [known, fresh] = checked_.try_emplace(listed->first, false);
  if (fresh) {
    const auto& stamp = listed->second.stamp;
    known->second = stamp && listing_holds(*stamp, reader_.stamp(listed->first));
  }
  return known->second;
}

}  // namespace sidecar
