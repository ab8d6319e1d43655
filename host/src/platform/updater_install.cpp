/*
 * Replaces an application folder with a newly unpacked tree by exchanging the two folder names.
 * install_bundle drives the order: probe the folders, sweep old siblings, unpack with refuse_entry
 * and clean_mode as the rules, check the programs, sync, run the caller's last step, exchange,
 * delete the old tree. The sibling names carry the process id, and sweep_leftovers finds them
 * again by their prefix. Failures travel back as sentences for the caller to show or log.
 */
#include "platform/updater_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "feed/fd.h"
#include "feed/gzip_reader.h"

namespace fs = std::filesystem;

namespace platform::updater {

namespace {

void remove_tree(const fs::path& p) {
    std::error_code ignore;
    // The error_code overload keeps a file system error from throwing; the outcome is dropped, so
    // part of the tree may remain.
    fs::remove_all(p, ignore);
}

// A new or exchanged name is durable only once the folder holding it is synced, so the folder
// itself is opened and fsynced.
bool sync_folder(const fs::path& folder) {
    feed::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.ok() && ::fsync(fd.get()) == 0;
}

// Without a slash, find gives npos and substr returns the whole path: "resources/a" gives
// "resources", "sonvex-ornit" gives itself.
std::string top_piece(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// A program of the new tree: a regular file (no link) that its owner may run.
std::expected<void, std::string> check_program(const fs::path& tree, std::string_view rel) {
    // lstat does not follow a link in the last place, so a link there fails the regular-file test
    // even when it points at a program.
    struct stat st {};
    if (::lstat((tree / rel).c_str(), &st) != 0) {
        return std::unexpected("the update does not contain " + std::string(rel) + " — refusing it");
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected("the update's " + std::string(rel) + " is not a file — refusing it");
    if (!(st.st_mode & S_IXUSR)) {
        return std::unexpected("the update's " + std::string(rel) + " is not executable — refusing it");
    }
    return {};
}

// For a bundle /opt/app and process 4242, the staging infix gives "app.update-4242".
std::string sibling(const fs::path& bundle, std::string_view infix) {
    return bundle.filename().string() + std::string(infix) + std::to_string(::getpid());
}

}  // namespace

std::expected<fs::path, std::string> bundle_of(const fs::path& program) {
    const fs::path folder = program.parent_path();
    std::error_code ec;
    // is_directory answers false when it sets ec, so an unreadable resources folder counts as
    // missing.
    if (program.filename() != kProgram || folder.empty() || !fs::is_directory(folder / kResources, ec)) {
        return std::unexpected("this program (" + program.string() + ") does not run from an application bundle");
    }
    return folder;
}

FolderProbe system_probe() {
    return {[](const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; },
            [](const fs::path& p) {
                struct statvfs st {};
                // A failed statvfs counts as not read-only.
                return ::statvfs(p.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
            }};
}

std::optional<std::string> install_blocked(const fs::path& bundle, const FolderProbe& probe) {
    const fs::path parent = bundle.parent_path();
    // The bundle can be a mount of its own, so it is asked as well as its parent.
    if (probe.read_only_mount(bundle) || probe.read_only_mount(parent)) {
        return "the application's folder " + bundle.string() + " lies on a read-only file system";
    }
    if (!probe.writable(parent)) {
        return "the folder " + parent.string() + " that holds the application is not writable";
    }
    return std::nullopt;
}

std::uint32_t clean_mode(std::uint32_t archive_mode) {
    // For example, 04777 becomes 0775.
    return archive_mode & 0777 & ~static_cast<std::uint32_t>(S_IWOTH);
}

std::optional<std::string> refuse_entry(const feed::tar::Entry& entry) {
    const std::string top = top_piece(entry.path);
    const bool program = entry.path == kProgram && entry.kind == feed::tar::Kind::File;
    // A plain file named "resources" is refused, since its path is no longer than its top piece;
    // "resources/a" passes with 11 characters against 9.
    const bool resources = top == kResources && (entry.kind == feed::tar::Kind::Folder || entry.path.size() > top.size());
    if (program || resources) return std::nullopt;
    return "the update archive holds '" + entry.path + "', which is not part of the application bundle — refusing it";
}

void sweep_leftovers(const fs::path& bundle) {
    const std::string name = bundle.filename().string();
    // Paths are gathered first and removed after the walk, because what an iterator reports of a
    // folder changed under it is unspecified.
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.starts_with(name + std::string(kStagingInfix)) || entry.starts_with(name + std::string(kOldInfix))) {
            stale.push_back(it->path());
        }
    }
    for (const auto& p : stale) remove_tree(p);
}

std::expected<void, std::string> install_bundle(const fs::path& archive, const fs::path& bundle,
                                                const InstallSteps& steps, const FolderProbe& probe) {
    if (auto why = install_blocked(bundle, probe)) return std::unexpected("the update cannot be installed: " + *why);
    const fs::path parent = bundle.parent_path();
    sweep_leftovers(bundle);

    auto gz = feed::GzipReader::open(archive);
    if (!gz) return std::unexpected("could not open the update archive: " + gz.error());
    const fs::path staging = parent / sibling(bundle, kStagingInfix);
    // mkdir fails on an existing name, so the unpack never mixes into a tree the sweep could not
    // remove.
    if (::mkdir(staging.c_str(), 0755) != 0) {
        return std::unexpected("could not make " + staging.string() + ": " + std::strerror(errno));
    }
    // From here every failure removes the new tree; the running bundle was never touched.
    auto fail = [&](std::string why) {
        remove_tree(staging);
        return std::unexpected(std::move(why));
    };

    feed::tar::UnpackRules rules;
    rules.size_cap = kUnpackCap;
    rules.refuse = refuse_entry;
    rules.file_mode = [](const feed::tar::Entry& e) { return clean_mode(e.mode); };
    auto unpacked = feed::tar::unpack([&gz](std::span<std::uint8_t> out) { return gz->read(out); }, staging, rules);
    if (!unpacked) return fail(unpacked.error());
    // refuse_entry judges only entries that are present; a missing program shows up here.
    for (std::string_view program : {kProgram, kSidecarProgram}) {
        if (auto ok = check_program(staging, program); !ok) return fail(ok.error());
    }
    // The unpack synced every file and folder of the new tree; its entry in the parent too.
    if (!sync_folder(parent)) return fail("could not sync " + parent.string() + ": " + std::strerror(errno));
    if (steps.before_swap) {
        if (auto go = steps.before_swap(); !go) return fail(go.error());
    }

    // Both names exist throughout. A plain rename cannot replace a folder that has content, and
    // two renames would leave a moment without a bundle.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        // Saved first, because the clean-up in fail can overwrite errno.
        const int err = errno;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            return fail("the file system of " + parent.string() +
                        " cannot exchange two folders in one step, so the update was not installed");
        }
        return fail("could not put the update in place: " + std::string(std::strerror(err)));
    }
    // The new tree is already in place, so a failed sync here does not fail the install.
    sync_folder(parent);
    // The old tree now sits at the staging name. The running program keeps its open files; a tree
    // that cannot be removed now is swept by the next install.
    const fs::path old = parent / sibling(bundle, kOldInfix);
    // staging now names the replaced tree, so both branches delete the old version.
    if (::rename(staging.c_str(), old.c_str()) == 0) remove_tree(old);
    else remove_tree(staging);
    return {};
}

}  // namespace platform::updater
