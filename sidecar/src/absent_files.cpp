#include "absent_files.h"

#include "library_walk.h"
#include "regular_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sidecar {

AbsentDecision judge_absent_file(const AbsentFacts& f) {
  if (f.look_error == 0) {
    if (!S_ISREG(f.mode)) return {AbsentVerdict::Unreadable, non_regular_reason(f.mode)};
    // A link turned to a file elsewhere: no longer a file of the library.
    if (!f.inside) return {AbsentVerdict::Gone, ""};
    if (!f.listing_holds) return {AbsentVerdict::Kept, "they vanished during the scan and are there again"};
    // The scan saw all there is, and no file of the library at this path (reached through a
    // folder that became a link, which a scan does not enter).
    return {AbsentVerdict::Gone, ""};
  }
  if (f.look_error == ENOENT || f.look_error == ENOTDIR) {
    if (!f.listing_holds) return {AbsentVerdict::Kept, "their folder changed during the scan"};
    if (!f.folder_device) return {AbsentVerdict::Kept, "the library folder cannot be looked at"};
    if (*f.folder_device != f.read_from && !f.renumbered)
      return {AbsentVerdict::Offline, "the file system it was read from is not mounted"};
    return {AbsentVerdict::Gone, ""};
  }
  if (f.look_error == ELOOP) return {AbsentVerdict::Gone, ""};
  return {AbsentVerdict::Kept, std::strerror(f.look_error)};
}

AbsentFacts AbsentFileLook::look(const std::string& path, uint64_t read_from) {
  AbsentFacts f;
  f.read_from = read_from;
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
  if (f.look_error == ENOENT || f.look_error == ENOTDIR) {
    const std::string folder = path.substr(0, path.rfind('/'));
    auto [known, fresh] = nearest_.try_emplace(folder);
    if (fresh) known->second = nearest_folder(path, root_);
    if (known->second) {
      f.folder_device = known->second->device;
      f.folder = known->second->path;
      f.renumbered = moves_.contains({read_from, known->second->device});
    }
  }
  return f;
}

AbsentFiles sort_absent_files(const std::string& root, const std::map<std::string, Fingerprint>& missing,
                              const WalkOutcome& walk, AbsentFileLook& look) {
  auto place_name = [&](const std::string& path) { return path == root ? root : path.substr(root.size() + 1); };
  AbsentFiles out;
  std::map<std::string, int64_t> offline_in;                      // by the folder that is there
  std::map<std::pair<std::string, std::string>, int64_t> unseen;  // by their folder and the reason
  for (const auto& [path, fp] : missing) {
    if (beneath_unread(path, walk.unread)) continue;
    const AbsentFacts facts = look.look(path, uint64_t(fp.device));
    const AbsentDecision decision = judge_absent_file(facts);
    switch (decision.verdict) {
      case AbsentVerdict::Gone: out.gone.push_back(fp.id); break;
      case AbsentVerdict::Unreadable:
        out.unreadable.emplace_back(path, decision.reason);
        out.log.push_back("  SKIP " + place_name(path) + ": " + decision.reason);
        break;
      case AbsentVerdict::Offline: ++offline_in[facts.folder]; break;
      case AbsentVerdict::Kept: ++unseen[{path.substr(0, path.rfind('/')), decision.reason}]; break;
    }
  }
  for (const auto& [folder, n] : offline_in)
    out.log.push_back("  SKIP " + place_name(folder) + ": " + std::to_string(n) +
                      " indexed files beneath it were read from another file system, which is not mounted there "
                      "now; they are kept");
  for (const auto& [where, n] : unseen)
    out.log.push_back("  SKIP " + place_name(where.first) + ": " + std::to_string(n) +
                      " indexed files the scan did not find are kept (" + where.second + ")");
  return out;
}

}  // namespace sidecar
