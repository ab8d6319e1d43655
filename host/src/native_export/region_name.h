// Region file names: what the page proposes, cleaned into one safe file name for any file system
// the user may copy it to, and the numbered variants used when another key owns a name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace native_export {

inline constexpr std::size_t kMaxRegionNameBytes = 200;

// The cleaned name, or none when the proposal is refused ("invalid name").
std::optional<std::string> clean_region_name(std::string_view proposed);

// Variant n of a cleaned name: n = 1 is the name itself, n >= 2 puts "-n" before the extension
// (take.wav, take-2.wav, ...), keeping the extension's case.
std::string region_name_variant(const std::string& cleaned, unsigned n);

}  // namespace native_export
