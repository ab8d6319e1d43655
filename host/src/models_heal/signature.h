// The checks that let a heal install only what the maker signed: the manifest in memory and the
// downloaded archive as a stream, both against the updater's configured key (as Base64 of a key
// file, or the bare key line). Stateless; called on the heal thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "feed/minisign.h"

namespace models_heal {

std::expected<feed::minisign::PublicKey, std::string> decode_pubkey(std::string_view key_text);

std::expected<void, std::string> verify_minisign_bytes(std::string_view key_text, std::span<const std::uint8_t> content,
                                                       std::string_view signature_text);

std::expected<void, std::string> verify_minisign_file(std::string_view key_text, const std::filesystem::path& path,
                                                      std::string_view signature_text);

}  // namespace models_heal
