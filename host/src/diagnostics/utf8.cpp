/*
 * Decodes and validates UTF-8 in two ways: over a whole text by offset, and byte by byte through
 * StreamDecoder. The text functions all advance by the length that decode reports, and an invalid
 * byte counts as length 1, so a scan moves forward on any input. StreamDecoder applies the same
 * lead-byte, range and surrogate checks but keeps the partial character in its members between
 * calls.
 */
#include "diagnostics/utf8.h"

#include <utility>

namespace diagnostics::utf8 {

// pos must be below text.size(), since the lead byte is read unchecked. Each continuation byte
// adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC, with length 3.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (pos + len > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest value that needs this length, so overlong forms are refused: C0 80
    // decodes to 0, below 0x80. Surrogates and values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}

std::size_t char_len(std::string_view text, std::size_t pos) { return decode(text, pos).second; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) pos += char_len(text, pos);
    return pos;
}

bool is_valid(std::string_view text) {
    for (std::size_t p = 0; p < text.size();) {
        auto [cp, len] = decode(text, p);
        // A genuine U+FFFD in the text is three bytes long, so length 1 is what tells a decoding
        // failure from the real character.
        if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[p]) >= 0x80) return false;
        p += len;
    }
    return true;
}

std::string to_valid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t p = 0; p < bytes.size();) {
        auto [cp, len] = decode(bytes, p);
        if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(bytes[p]) >= 0x80) out.append("\xEF\xBF\xBD");
        else out.append(bytes.substr(p, len));
        p += len;
    }
    return out;
}

// An empty answer means either unfinished or invalid, so callers need pending() and invalid() to
// tell them apart. Once set, invalid_ stays set here, even if later bytes complete good
// characters.
std::optional<char32_t> StreamDecoder::feed(unsigned char b) {
    if (need_ == 0) {
        if (b < 0x80) return static_cast<char32_t>(b);
        if ((b & 0xE0) == 0xC0) {
            cp_ = b & 0x1F, need_ = 1, min_ = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp_ = b & 0x0F, need_ = 2, min_ = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
        } else {
            invalid_ = true;
        }
        return std::nullopt;
    }
    // The byte that breaks a sequence is consumed with it and not tried as a new lead byte.
    if ((b & 0xC0) != 0x80) {
        invalid_ = true;
        need_ = 0;
        return std::nullopt;
    }
    cp_ = (cp_ << 6) | (b & 0x3F);
    if (--need_ > 0) return std::nullopt;
    if (cp_ < min_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF)) {
        invalid_ = true;
        return std::nullopt;
    }
    return cp_;
}

}  // namespace diagnostics::utf8
