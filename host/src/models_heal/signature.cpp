/*
 * Turns the configured key text and a signature text into parsed minisign values and checks
 * content against them, either in one call over bytes in memory or by streaming a file through a
 * fixed-size buffer. Both verifiers parse the key first, then the signature, and stop at the first
 * failure, so the content is looked at only once both have parsed. Failures come back as error
 * strings, and nothing is kept between calls.
 */
#include "models_heal/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics/sidecar_output_intake.h"
#include "feed/download.h"
#include "models_heal/models_dir.h"

namespace models_heal {
namespace {

std::expected<feed::minisign::Signature, std::string> parse_signature_text(std::string_view text) {
    auto sig = feed::minisign::parse_signature(models_dir::trim_white_space(text));
    if (!sig) return std::unexpected("malformed model signature: " + sig.error());
    return sig;
}

}  // namespace

std::expected<feed::minisign::PublicKey, std::string> decode_pubkey(std::string_view key_text) {
    std::string_view trimmed = models_dir::trim_white_space(key_text);
    // As configured: Base64 of the two-line key file.
    if (auto decoded = feed::base64_decode_strict(trimmed)) {
        std::string_view file(reinterpret_cast<const char*>(decoded->data()), decoded->size());
        if (diagnostics::utf8_lossy::valid(file)) {
            // A failure in strict Base64, the UTF-8 check or this parse is dropped and falls
            // through to the key-line form, because a bare key line can itself be valid Base64.
            if (auto key = feed::minisign::parse_key_file(models_dir::trim_white_space(file))) return key;
        }
    }
    // When both forms fail, the caller sees only this parser's error, even if the text was meant
    // as a key file.
    auto key = feed::minisign::parse_key_line(trimmed);
    if (!key) return std::unexpected("configured updater pubkey is invalid: " + key.error());
    return key;
}

std::expected<void, std::string> verify_minisign_bytes(std::string_view key_text, std::span<const std::uint8_t> content,
                                                       std::string_view signature_text) {
    auto key = decode_pubkey(key_text);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature_text(signature_text);
    if (!sig) return std::unexpected(sig.error());
    if (auto ok = feed::minisign::verify(*key, *sig, content); !ok) {
        return std::unexpected("model manifest signature verification FAILED: " + ok.error());
    }
    return {};
}

std::expected<void, std::string> verify_minisign_file(std::string_view key_text, const std::filesystem::path& path,
                                                      std::string_view signature_text) {
    auto key = decode_pubkey(key_text);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature_text(signature_text);
    if (!sig) return std::unexpected(sig.error());
    auto verifier = feed::minisign::StreamVerifier::start(*key, *sig);
    if (!verifier) return std::unexpected("model signature does not support streaming verification: " + verifier.error());

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("could not open " + path.string() + ": " + std::strerror(errno));
    std::vector<std::uint8_t> buf(feed::READ_PIECE);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may overwrite errno, so it is saved before the descriptor is released.
            int err = errno;
            ::close(fd);
            return std::unexpected("could not read " + path.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        verifier->update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    // The loop above gives no verdict; finish() decides, and an empty file reaches it with no
    // bytes fed.
    if (auto ok = verifier->finish(); !ok) {
        return std::unexpected("model archive signature verification FAILED: " + ok.error());
    }
    return {};
}

}  // namespace models_heal
