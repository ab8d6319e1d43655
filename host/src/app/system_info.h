// Facts about the running system that go into records: os, its version, the machine architecture.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace app {

inline constexpr const char* kOsName = "linux";

// VERSION_ID of an os-release text, unquoted; empty when absent.
std::string os_release_version_id(std::string_view os_release_text);

// VERSION_ID of /etc/os-release (or /usr/lib/os-release), or the empty text.
std::string os_version();

// uname's machine field, e.g. "x86_64" or "aarch64"; empty when uname fails.
std::string machine_arch();

// The running executable's path (/proc/self/exe), bytes that are not UTF-8 replaced.
std::string running_executable_path(std::string* error);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace app
