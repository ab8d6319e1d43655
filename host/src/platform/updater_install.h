// Installing a verified update: the archive holds the application bundle (the program and its
// resources/ folder, as scripts/bundle assembles it). It is unpacked with the strict tar reader into
// a sibling of the bundle's folder on the same file system, checked, synced, and exchanged with the
// running bundle in one renameat2(RENAME_EXCHANGE); the old tree is removed afterwards. Nothing is
// ever written into the running bundle, so every failure before the exchange leaves it as it was.
// Runs on the thread of the install command (the blocking pool), never on the main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "feed/tar_reader.h"

namespace platform::updater {

inline constexpr std::string_view kProgram = "sonvex-ornit";
inline constexpr std::string_view kSidecarProgram = "resources/binaries/sonvex-ornit-sidecar/sonvex-ornit-sidecar";
inline constexpr std::string_view kResources = "resources";
// Siblings of the bundle's folder: "<name>.update-<pid>" while unpacking, "<name>.old-<pid>" while
// the replaced tree is removed.
inline constexpr std::string_view kStagingInfix = ".update-";
inline constexpr std::string_view kOldInfix = ".old-";
// A bundle is tens of megabytes; this only stops an archive that would fill the disk.
inline constexpr std::uint64_t kUnpackCap = 4ull * 1024 * 1024 * 1024;

// The bundle folder of the program started from it: its folder, when that holds the program under
// its bundle name and a resources/ folder; otherwise why it is not a bundle.
std::expected<std::filesystem::path, std::string> bundle_of(const std::filesystem::path& program);

// How the folder checks ask the system; tests give answers of their own (tests run as root, who
// may write anywhere).
struct FolderProbe {
    std::function<bool(const std::filesystem::path&)> writable;
    std::function<bool(const std::filesystem::path&)> read_only_mount;
};
FolderProbe system_probe();

// None when the bundle's folder can be replaced by a sibling: its parent must be writable and on a
// writable mount. Otherwise the reason, as a sentence.
std::optional<std::string> install_blocked(const std::filesystem::path& bundle, const FolderProbe& probe = system_probe());

// The permission bits an unpacked file gets: the archive's, less set-user-id, set-group-id, the
// sticky bit and write access for others.
std::uint32_t clean_mode(std::uint32_t archive_mode);

// Entries outside the bundle's layout (anything at the top but the program and resources/) are
// refused with a sentence naming them.
std::optional<std::string> refuse_entry(const feed::tar::Entry& entry);

struct InstallSteps {
    // Runs after the new tree is unpacked, checked and synced, just before the exchange; a failure
    // ends the install there (tests use it to fail between the two).
    std::function<std::expected<void, std::string>()> before_swap;
};

// Unpacks `archive` (a verified .tar.gz) beside `bundle` and exchanges the two folders.
std::expected<void, std::string> install_bundle(const std::filesystem::path& archive,
                                                const std::filesystem::path& bundle, const InstallSteps& steps = {},
                                                const FolderProbe& probe = system_probe());

// Removes what an interrupted install left beside the bundle (unpacked or replaced trees).
void sweep_leftovers(const std::filesystem::path& bundle);

}  // namespace platform::updater
