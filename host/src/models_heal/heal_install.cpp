/*
 * Clears leftovers, fills a staging folder from an archive and puts it in place of the stable
 * models. A run calls sweep first, then unpack_and_check, then swap_in. The version marker goes
 * into staging last, after the size and required-file checks, so a half-filled folder carries no
 * marker. The steps share no memory: they find each other's work through folder names beside the
 * stable one and through the marker.
 */
#include "models_heal/heal_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "diagnostics/sidecar_output_intake.h"
#include "feed/gzip_reader.h"
#include "feed/tar_reader.h"
#include "models_heal/models_dir.h"

namespace fs = std::filesystem;

namespace models_heal {

namespace {

std::string sys(int err) { return std::strerror(err); }

// Flushes the folder's entries, which is what lets a rename inside it survive a power loss. Best
// effort: a failure is not reported, as the rename has already happened.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// lstat looks at the entry itself, so a dangling symbolic link counts as existing. An lstat that
// fails for whatever reason reads as absent.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void remove_tree(const fs::path& p) {
    std::error_code ignore;
    fs::remove_all(p, ignore);
}

// The marker, written once into the private staging folder and synced with the folder.
std::expected<void, std::string> write_marker_durably(const fs::path& staging) {
    const fs::path path = staging / MARKER_FILE;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("could not write version marker: " + sys(errno));
    std::string_view tag = MODELS_VERSION;
    bool ok = ::write(fd, tag.data(), tag.size()) == static_cast<ssize_t>(tag.size()) && ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno; the first error is the one reported.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return std::unexpected("could not write version marker: " + sys(err));
    int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        err = errno;
        if (dir >= 0) ::close(dir);
        return std::unexpected("could not write version marker: " + sys(err));
    }
    ::close(dir);
    return {};
}

}  // namespace

// Takes one word per pass, up to the comma. For "no-exchange,swap-rename" the first pass sets
// no_exchange; the second finds no comma, sets fail_move_in and stops. Words must match exactly,
// so a space after the comma makes a word unknown.
SwapFaults swap_faults_from(std::string_view text) {
    SwapFaults f;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view word = text.substr(0, comma);
        if (word == "swap-rename") f.fail_move_in = true;
        if (word == "swap-crash") f.crash_after_aside = true;
        if (word == "no-exchange") f.no_exchange = true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

// Ten percent slack, rounded down: 1005 gives 11055 / 10 = 1105. Above max / 11 the product would
// wrap to a small number, so max is used instead.
std::uint64_t size_cap(std::uint64_t unpacked_bytes) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = unpacked_bytes > max / 11 ? max : unpacked_bytes * 11;
    return product / 10;
}

bool sweep(const fs::path& parent, const fs::path& stable) {
    // The trailing dot ends the tag, so a version v1 does not also keep the downloads of v10. What
    // matches stays, so a later run can resume it.
    const std::string current_download = "models.download-" + std::string(MODELS_VERSION) + ".";
    std::vector<fs::path> staging, aside, downloads;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!diagnostics::utf8_lossy::valid(name)) continue;
        if (name.starts_with(STAGING_PREFIX)) staging.push_back(it->path());
        else if (name.starts_with(OLD_PREFIX)) aside.push_back(it->path());
        else if (name.starts_with("models.download-") && !name.starts_with(current_download)) downloads.push_back(it->path());
    }
    for (const auto& p : staging) remove_tree(p);
    bool restored = false;
    for (const auto& p : aside) {
        // At most one aside folder is put back, and only while the stable name is free. The exists
        // check is needed because rename would silently replace an empty stable folder.
        if (!restored && !exists_no_follow(stable) && models_dir::holds_models(p) && ::rename(p.c_str(), stable.c_str()) == 0) {
            restored = true;
            sync_folder(parent);
            std::fprintf(stderr, "[models-heal] put back the models an interrupted heal had moved aside\n");
            continue;
        }
        remove_tree(p);
    }
    for (const auto& p : downloads) {
        std::error_code ignore;
        fs::remove(p, ignore);
    }
    return restored;
}

std::expected<void, std::string> unpack_and_check(const fs::path& archive, const fs::path& staging,
                                                  const PlatformEntry& entry, const std::atomic<bool>* cancel) {
    auto gz = feed::GzipReader::open(archive);
    if (!gz) return std::unexpected("could not open archive: " + gz.error());
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected("could not create staging dir: " + ec.message());

    feed::tar::UnpackRules rules;
    rules.size_cap = size_cap(entry.unpacked_bytes);
    rules.cancel = cancel;
    rules.cancelled_text = std::string(CANCELLED_TEXT);
    rules.refuse = [](const feed::tar::Entry& e) -> std::optional<std::string> {
        std::string_view path = e.path;
        if (path.ends_with('/')) path.remove_suffix(1);
        // The marker is only ever written by the heal itself, after every check has passed.
        if (path == MARKER_FILE) return std::string("archive illegally contains a version marker — refusing");
        return std::nullopt;
    };
    auto unpacked = feed::tar::unpack([&gz](std::span<std::uint8_t> out) { return gz->read(out); }, staging, rules);
    if (!unpacked) return unpacked;

    for (const auto& f : entry.files) {
        struct stat st {};
        if (::stat((staging / f.path).c_str(), &st) != 0) {
            return std::unexpected("model file '" + f.path + "' missing after unpack");
        }
        const auto found = static_cast<std::uint64_t>(st.st_size);
        if (!S_ISREG(st.st_mode) || found != f.size) {
            return std::unexpected("model file '" + f.path + "' has size " + std::to_string(found) + " (expected " +
                                   std::to_string(f.size) + ")");
        }
    }
    // Compares the build's list with the manifest's, not with the disk: listed files have just
    // passed the size check, so being listed also means being unpacked.
    for (std::string_view required : REQUIRED_FILES) {
        bool listed = false;
        for (const auto& f : entry.files) listed = listed || f.path == required;
        if (!listed) {
            return std::unexpected("model manifest is missing required file '" + std::string(required) +
                                   "' for this build");
        }
    }
    return write_marker_durably(staging);
}

std::expected<void, std::string> swap_in(const fs::path& staging, const fs::path& stable, const fs::path& old,
                                         const SwapFaults& faults) {
    const fs::path parent = stable.parent_path();
    auto move_in = [&](const fs::path& from) {
        if (faults.fail_move_in) {
            errno = EIO;
            return -1;
        }
        return ::rename(from.c_str(), stable.c_str());
    };
    if (!exists_no_follow(stable)) {
        if (move_in(staging) != 0) return std::unexpected("could not move new models into place: " + sys(errno));
        sync_folder(parent);
        return {};
    }
    // The crash switch also bypasses the exchange, because its stopping point exists only between
    // the two renames.
    if (!faults.no_exchange && !faults.crash_after_aside) {
        int rc = faults.fail_move_in ? (errno = EIO, -1)
                                     : ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, stable.c_str(), RENAME_EXCHANGE);
        if (rc == 0) {
            sync_folder(parent);
            remove_tree(staging);  // the old models now
            return {};
        }
        // These three say that the kernel or file system cannot exchange, and lead on to the two
        // renames. Another error, such as the EIO of the fault switch, ends the swap with both
        // folders where they were.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return std::unexpected("could not move new models into place: " + sys(errno));
        }
    }
    // Two renames; a run that ends between them leaves the old models aside for the next sweep
    // to put back.
    remove_tree(old);
    if (::rename(stable.c_str(), old.c_str()) != 0) {
        return std::unexpected("could not move the old models aside: " + sys(errno));
    }
    // Makes the move aside durable before the next rename, so sweep can find the old models after
    // a power loss.
    sync_folder(parent);
    if (faults.crash_after_aside) {
        std::fprintf(stderr, "[models-heal] ending the process between the swap steps (fault switch)\n");
        // _Exit runs no destructors or exit handlers, so the folders stay as a real crash would
        // leave them.
        std::_Exit(86);
    }
    if (move_in(staging) != 0) {
        // Kept before the move back and the sync, which can both change errno.
        int err = errno;
        ::rename(old.c_str(), stable.c_str());
        sync_folder(parent);
        return std::unexpected("could not move new models into place: " + sys(err));
    }
    sync_folder(parent);
    remove_tree(old);
    return {};
}

}  // namespace models_heal
