/*
 * Decodes minisign keys and signature files, then checks Ed25519 signatures over a BLAKE2b-512
 * digest of the content. Text is split into lines and passes through strict Base64 decoding into
 * fixed-size structs. From there verify hashes content held in memory in one call, while
 * StreamVerifier hashes it piece by piece, and both end in the same check of two signatures. Key
 * id and algorithm are compared before any hashing. A stream is used in one order: start, any
 * number of updates, then finish once.
 */
#include "feed/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace feed {
namespace {
// Lets the first caller on any thread run sodium_init while the others wait, so callers need no
// setup step of their own.
std::once_flag g_sodium_once;
void ensure_sodium() {
    // It fails only without a system random source, which signature checks do not use.
    std::call_once(g_sodium_once, [] { if (sodium_init() < 0) return; });
}
}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
    ensure_sodium();
    // Four characters carry three bytes, so any other length is refused before decoding. The
    // buffer may be up to two bytes too large: 74 bytes are written as 100 characters, which
    // reserves 75, and the resize below cuts it back to 74.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, padding is required, and leftover bits must be zero.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Because an end pointer is passed, libsodium reports success even when it stopped at a
    // character it could not decode. This comparison is what refuses such text.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace feed

namespace feed::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split at "\n", each without a trailing "\r"; one final line end is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Only one line end is dropped, so a further blank line at the end counts as a line and breaks
    // the exact line counts the parsers require. Empty text gives one empty line. The views point
    // into the caller's text, which must outlive them.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
    while (true) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::expected<void, std::string> check_key_and_algorithm(const PublicKey& key, const Signature& sig) {
    // The id only tells which key was meant and proves nothing by itself; comparing it first gives
    // a message that names both keys instead of a plain signature mismatch.
    if (key.key_id != sig.key_id) {
        return std::unexpected("the signature was made by key " + key_id_text(sig.key_id) + ", not by key " +
                               key_id_text(key.key_id));
    }
    if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
        return std::unexpected(std::string("legacy signatures (not prehashed) are not accepted"));
    }
    if (!sig.prehashed()) return std::unexpected(std::string("unsupported signature algorithm"));
    return {};
}

std::expected<void, std::string> check_signatures(const PublicKey& key, const Signature& sig,
                                                  const std::array<std::uint8_t, 64>& digest) {
    // The 64-byte digest is the signed message here, not the content itself.
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
        return std::unexpected(std::string("the signature does not match the content"));
    }
    // The second signed message is the 64 signature bytes followed by the comment text without its
    // prefix, so a 20-byte comment makes 84 bytes. This ties the comment to this very signature;
    // rely on its text only after this check has passed.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    }
    return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    char buf[17];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in buf[16].
    for (std::size_t i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
    // minisign prints the number without leading zeros.
    const std::string_view digits(buf, 16);
    // Id bytes 2A 01 followed by six zeros give "000000000000012A" and so "12A". For an all-zero
    // id the search finds nothing, and the minimum with 15 keeps one "0".
    return std::string(digits.substr(std::min(digits.find_first_not_of('0'), std::size_t{15})));
}

std::expected<PublicKey, std::string> parse_key_line(std::string_view line) {
    auto bytes = base64_decode_strict(line);
    if (!bytes) return std::unexpected(std::string("the key is not Base64"));
    // The layout is 2 bytes of algorithm, 8 of key id and 32 of key. The exact size check is what
    // keeps the two copies below inside the buffer.
    if (bytes->size() != 42) return std::unexpected("the key has " + std::to_string(bytes->size()) + " bytes, not 42");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported key algorithm"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<PublicKey, std::string> parse_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2) return std::unexpected(std::string("a key file has two lines"));
    // Only the presence of this prefix matters; the comment's text is dropped, as no signature
    // covers it.
    if (!lines[0].starts_with(kUntrusted)) {
        return std::unexpected(std::string("the key file's first line is not an untrusted comment"));
    }
    return parse_key_line(lines[1]);
}

// Checks form only and does no cryptography: a Signature returned from here, its algorithm
// included, is still unproven until verify or a StreamVerifier accepts it.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4) return std::unexpected(std::string("a signature file has four lines"));
    if (!lines[0].starts_with(kUntrusted)) {
        return std::unexpected(std::string("the first line is not an untrusted comment"));
    }
    auto sig = base64_decode_strict(lines[1]);
    if (!sig) return std::unexpected(std::string("the signature line is not Base64"));
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (sig->size() != 74) {
        return std::unexpected("the signature has " + std::to_string(sig->size()) + " bytes, not 74");
    }
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the third line is not a trusted comment"));
    auto global = base64_decode_strict(lines[3]);
    if (!global) return std::unexpected(std::string("the global signature line is not Base64"));
    if (global->size() != 64) {
        return std::unexpected("the global signature has " + std::to_string(global->size()) + " bytes, not 64");
    }
    Signature s;
    std::memcpy(s.algorithm.data(), sig->data(), 2);
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    // The prefix is cut off because the global signature covers only the text after it; keeping it
    // would make check_signatures fail.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> content) {
    ensure_sodium();
    if (auto ok = check_key_and_algorithm(key, sig); !ok) return ok;
    std::array<std::uint8_t, 64> digest{};
    // No key is passed, so this is the plain 64-byte hash; it must match what StreamVerifier
    // computes for the same bytes.
    crypto_generichash(digest.data(), digest.size(), content.data(), content.size(), nullptr, 0);
    return check_signatures(key, sig, digest);
}

// Defined here so that the header needs no libsodium types.
struct StreamVerifier::State {
    crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& sig)
    : key_(key), sig_(sig), state_(std::make_unique<State>()) {
    // The length 64 must equal the digest size that finish asks for.
    crypto_generichash_init(&state_->hash, nullptr, 0, 64);
}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete State to delete it. A moved-from verifier has no state and must not be updated or
// finished.
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

std::expected<StreamVerifier, std::string> StreamVerifier::start(const PublicKey& key, const Signature& sig) {
    ensure_sodium();
    if (auto ok = check_key_and_algorithm(key, sig); !ok) return std::unexpected(ok.error());
    return StreamVerifier(key, sig);
}

void StreamVerifier::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

std::expected<void, std::string> StreamVerifier::finish() {
    std::array<std::uint8_t, 64> digest{};
    // Finalizing uses up the hash state, so neither update nor a second finish may follow.
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    return check_signatures(key_, sig_, digest);
}

}  // namespace feed::minisign
