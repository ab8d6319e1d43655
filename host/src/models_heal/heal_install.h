// The file side of a heal run: clearing what earlier runs left beside the models folder, unpacking
// a verified archive into a staging folder and checking it against the manifest, and swapping the
// staging folder in place of the stable one. Everything here runs on the heal thread while it
// holds the heal lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "models_heal/manifest.h"

namespace models_heal {

inline constexpr std::string_view CANCELLED_TEXT = "model download cancelled";
inline constexpr std::string_view STAGING_PREFIX = "models.staging-";
inline constexpr std::string_view OLD_PREFIX = "models.old-";

// Fault switches for tests of the swap (the end-to-end runs set them through the environment).
struct SwapFaults {
    bool no_exchange = false;        // as on a file system without an atomic exchange: two renames
    bool fail_move_in = false;       // the rename that moves the new models in fails
    bool crash_after_aside = false;  // the process ends between the two renames
};
// "swap-rename", "swap-crash" or "no-exchange" (several separated by commas); anything else is none.
SwapFaults swap_faults_from(std::string_view text);

// unpacked_bytes * 11 / 10, the product saturating: how much an archive may unpack.
std::uint64_t size_cap(std::uint64_t unpacked_bytes);

// Removes the staging and aside folders of earlier runs (any process id) and downloads of other
// models versions. An aside folder that still holds the models is put back when the stable folder
// is gone (a run ended between moving the old folder aside and moving the new one in); answers
// whether it did so.
bool sweep(const std::filesystem::path& parent, const std::filesystem::path& stable);

// Unpacks the archive into `staging` (created), checks every manifest file's size and that the
// manifest lists every file this build needs, and writes the version marker. Files, the marker and
// the folders are synced, so what the swap puts in place survives a power loss.
std::expected<void, std::string> unpack_and_check(const std::filesystem::path& archive,
                                                  const std::filesystem::path& staging, const PlatformEntry& entry);

// Puts `staging` in place of `stable`: one atomic exchange when the stable folder exists (the old
// models end in `staging` and are removed), a rename when it does not. Where the file system
// cannot exchange, the old folder is moved to `old` first and moved back if the second rename
// fails. The parent is synced after the swap.
std::expected<void, std::string> swap_in(const std::filesystem::path& staging, const std::filesystem::path& stable,
                                         const std::filesystem::path& old, const SwapFaults& faults = {});

}  // namespace models_heal
