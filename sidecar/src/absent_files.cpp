#include "absent_files.h"

#include "audio_file.h"
#include "regular_file.h"
#include "unreadable_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sidecar {

AbsentDecision judge_absent_file(const AbsentFacts& f) {
  if (f.look_error == 0 && !S_ISREG(f.mode)) return {AbsentVerdict::Unreadable, non_regular_reason(f.mode)};
  // A link turned to a file elsewhere: no longer a file of the library.
  if (f.look_error == 0 && !f.inside) return {AbsentVerdict::Gone, ""};
  if (f.look_error != 0 && f.look_error != ENOENT && f.look_error != ENOTDIR)
    return {AbsentVerdict::Kept, std::strerror(f.look_error)};
  if (!f.listing_holds)
    return {AbsentVerdict::Kept, f.look_error == 0 ? "they vanished during the scan and are there again"
                                                   : "their folder changed during the scan"};
  constexpr const char* kNotMounted = "the mount it was found on is not there now";
  if (f.same_mount) {
    if (!*f.same_mount) return {AbsentVerdict::Offline, kNotMounted};
  } else if (f.look_error != 0) {
    // Indexed before mounts were noted: the device of the nearest folder stands in.
    if (!f.folder_device) return {AbsentVerdict::Kept, "the library folder cannot be looked at"};
    if (*f.folder_device != f.read_from && !f.renumbered) return {AbsentVerdict::Offline, kNotMounted};
  }
  // The folder was listed on the file's own mount, held still, and did not hold it (what is at the
  // path now, if anything, is another name for a file the scan found: a name whose case changed on
  // a file system that ignores case).
  return {AbsentVerdict::Gone, ""};
}

AbsentFacts AbsentFileLook::look(const std::string& path, const Fingerprint& indexed) {
  AbsentFacts f;
  f.read_from = uint64_t(indexed.device);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.look_error = errno;
  } else {
    f.mode = st.st_mode;
    // A path that no longer resolves changed under the look: it is not known to lead outside.
    auto real = resolved_path(path);
    f.inside = !real || lies_inside(*real, resolved_root_);
  }
  f.listing_holds = listing_.holds(path);
  const auto* listed = deepest_listed(walk_, path);
  if (listed) {
    const MountMatch match = match_mounts(indexed.mount, listed->second.mount);
    if (match != MountMatch::Unknown) {
      f.same_mount = match == MountMatch::Same;
      f.folder = listed->first;
      return f;
    }
  }
  if (f.look_error == ENOENT || f.look_error == ENOTDIR) {
    const std::string folder = path.substr(0, path.rfind('/'));
    auto [known, fresh] = nearest_.try_emplace(folder);
    if (fresh) known->second = nearest_folder(path, root_);
    if (known->second) {
      f.folder_device = known->second->device;
      f.folder = known->second->path;
      f.renumbered = moves_.contains({f.read_from, known->second->device});
    }
  }
  return f;
}

std::map<std::string, PassedPlace> passed_places(const WalkOutcome& walk) {
  std::map<std::string, PassedPlace> out;
  for (const auto& p : walk.passed) {
    std::string reason = passed_reason(p.kind);
    if (p.kind == PassedKind::NotAFile) {
      // Nothing lies beneath it: it matters only as a sound file that is none.
      if (!has_audio_extension(p.path)) continue;
      struct stat st {};
      if (::stat(p.path.c_str(), &st) != 0) continue;
      reason = non_regular_reason(st.st_mode);
      if (reason.empty()) continue;  // a file by now: the next scan takes it
    }
    out[p.path] = {p.kind, std::move(reason)};
  }
  return out;
}

namespace {

// The passed entry at `path` or on its way, if any.
const std::pair<const std::string, PassedPlace>* passed_on_the_way(const std::string& path,
                                                                   const std::map<std::string, PassedPlace>& passed) {
  if (passed.empty()) return nullptr;
  for (std::string place = path; !place.empty();) {
    if (auto p = passed.find(place); p != passed.end()) return &*p;
    const size_t slash = place.rfind('/');
    place.resize(slash == std::string::npos ? 0 : slash);
  }
  return nullptr;
}

}  // namespace

AbsentFiles sort_absent_files(const std::string& root, const std::map<std::string, Fingerprint>& missing,
                              const WalkOutcome& walk, const std::map<std::string, PassedPlace>& passed,
                              AbsentFileLook& look) {
  auto place_name = [&](const std::string& path) { return path == root ? root : path.substr(root.size() + 1); };
  AbsentFiles out;
  // The sound files met and not taken, indexed or not.
  for (const auto& [path, place] : passed) {
    if (place.kind == PassedKind::FolderLink || !has_audio_extension(path)) continue;
    out.unreadable.emplace_back(path, place.reason);
    out.log.push_back("  SKIP " + place_name(path) + ": " + place.reason);
  }
  std::map<std::string, int64_t> offline_in;                      // by the folder compared
  std::map<std::string, int64_t> beneath_passed;                  // by the place passed over
  std::map<std::pair<std::string, std::string>, int64_t> unseen;  // by their folder and the reason
  for (const auto& [path, fp] : missing) {
    if (const UnreadPlace* place = unread_place_holding(path, walk.unread)) {
      // Kept, yet as unread as a file that cannot be opened; the walk's line names the place.
      out.unreadable.emplace_back(path, unread_place_reason(*place, path, root));
      continue;
    }
    if (const auto* place = passed_on_the_way(path, passed)) {
      if (place->first == path) {
        // Named above, but for a link to a folder in the place of a file.
        if (place->second.kind == PassedKind::FolderLink) {
          out.unreadable.emplace_back(path, place->second.reason);
          out.log.push_back("  SKIP " + place_name(path) + ": " + place->second.reason);
        }
        continue;
      }
      out.unreadable.emplace_back(path, place_name(place->first) + ": " + place->second.reason);
      ++beneath_passed[place->first];
      continue;
    }
    const AbsentFacts facts = look.look(path, fp);
    const AbsentDecision decision = judge_absent_file(facts);
    switch (decision.verdict) {
      case AbsentVerdict::Gone: out.gone.push_back(fp.id); break;
      case AbsentVerdict::Unreadable:
        out.unreadable.emplace_back(path, decision.reason);
        out.log.push_back("  SKIP " + place_name(path) + ": " + decision.reason);
        break;
      case AbsentVerdict::Offline:
        ++offline_in[facts.folder];
        if (!fp.mount.empty()) out.away.try_emplace(fp.mount, facts.folder);
        break;
      case AbsentVerdict::Kept: ++unseen[{path.substr(0, path.rfind('/')), decision.reason}]; break;
    }
  }
  for (const auto& [place, n] : beneath_passed)
    out.log.push_back("  SKIP " + place_name(place) + ": " + passed.at(place).reason + "; " + std::to_string(n) +
                      " indexed files beneath it are kept");
  for (const auto& [folder, n] : offline_in)
    out.log.push_back("  SKIP " + place_name(folder) + ": " + std::to_string(n) +
                      " indexed files beneath it were found on another mount (a file system or a bind mount), "
                      "which is not mounted there now; they are kept");
  for (const auto& [where, n] : unseen)
    out.log.push_back("  SKIP " + place_name(where.first) + ": " + std::to_string(n) +
                      " indexed files the scan did not find are kept (" + where.second + ")");
  return out;
}

}  // namespace sidecar
