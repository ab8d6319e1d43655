// Minisign signatures: parsing of public keys and signature files, and verification of
// prehashed signatures (Ed25519 over the BLAKE2b-512 digest of the content) together with the
// global signature over the signature and its trusted comment. Legacy signatures, which sign the
// raw content, are refused. Shared by the models heal and the updater; the callers add their own
// message prefixes to the reason texts given here. Stateless and callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

// Standard Base64 (RFC 4648, "+" and "/"), padding required and canonical, nothing else allowed.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace feed

namespace feed::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};

    bool prehashed() const { return algorithm[0] == 'E' && algorithm[1] == 'D'; }
};

// The key line alone: Base64 of the algorithm "Ed", the key id and the Ed25519 key.
std::expected<PublicKey, std::string> parse_key_line(std::string_view line);
// A key file: an "untrusted comment: " line, then the key line.
std::expected<PublicKey, std::string> parse_key_file(std::string_view text);
// A signature file: untrusted comment, signature line, trusted comment, global signature line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The key id as minisign prints it (the id's bytes read as a little-endian number, upper-case hex).
std::string key_id_text(const KeyId& id);

// Content in memory: key id, prehashed algorithm, signature over the digest, global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> content);

// Content as a stream: start() refuses a foreign key id or a legacy signature before any content
// is read; update() feeds the digest; finish() checks both signatures.
class StreamVerifier {
public:
    static std::expected<StreamVerifier, std::string> start(const PublicKey& key, const Signature& sig);
    StreamVerifier(StreamVerifier&&) noexcept;
    StreamVerifier& operator=(StreamVerifier&&) noexcept;
    ~StreamVerifier();

    void update(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> finish();

private:
    StreamVerifier(const PublicKey& key, const Signature& sig);
    struct State;
    PublicKey key_;
    Signature sig_;
    std::unique_ptr<State> state_;
};

}  // namespace feed::minisign
