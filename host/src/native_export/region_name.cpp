/*
 * Reduces a proposed name to ASCII letters, digits, plus, minus, dot and underscore, and builds
 * numbered variants of the result. Cleaning replaces characters first, then trims the front,
 * checks the extension, guards reserved stems and measures the length last. Variants rely on the
 * .wav ending that cleaning guarantees.
 */
#include "native_export/region_name.h"

#include <algorithm>
#include <array>
#include <string>

namespace native_export {
namespace {

// Device names some file systems reserve whatever the extension.
constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence starting with lead byte c; malformed bytes count as one character.
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::optional<std::string> clean_region_name(std::string_view proposed) {
  if (proposed.find("..") != std::string_view::npos) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < proposed.size();) {
    const auto c = static_cast<unsigned char>(proposed[i]);
    // A sequence cut off at the end of the text is limited to the bytes left. The two-byte é in
    // "Café 1.wav" is consumed whole, giving "Caf_1.wav" because the space after it joins the same
    // underscore.
    const std::size_t len = std::min(utf8_len(c), proposed.size() - i);
    i += len;
    if (len == 1 && (is_ascii_alnum(c) || c == '+' || c == '-')) {
      out.push_back(static_cast<char>(c));
    } else if (len == 1 && c == '.') {
      if (out.empty() || out.back() != '.') out.push_back('.');
    } else {
      // Everything else, one whole character at a time, becomes a single underscore.
      if (out.empty() || out.back() != '_') out.push_back('_');
    }
  }
  // Trimming comes before the extension check, so ".wav" shrinks to "wav" and is refused instead
  // of passing with an empty stem.
  const std::size_t lead = out.find_first_not_of("-._");
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  if (out.empty()) return std::nullopt;
  if (out.size() < 4 || !iequals(std::string_view(out).substr(out.size() - 4), ".wav")) return std::nullopt;

  // The stem ends at the first dot, not the last: "con.take.wav" has the stem "con" and becomes
  // "_con.take.wav".
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  for (auto reserved : kReservedStems) {
    if (iequals(stem, reserved)) {
      // The insert invalidates stem, which views out, so the loop must stop here.
      out.insert(out.begin(), '_');
      break;
    }
  }
  // Measured after the underscore is added, so that byte counts too.
  if (out.size() > kMaxRegionNameBytes) return std::nullopt;
  return out;
}

std::string region_name_variant(const std::string& cleaned, unsigned n) {
  if (n <= 1) return cleaned;
  // Needs at least four bytes, or the subtraction wraps. For "take.WAV" and n = 3 the cut is 4,
  // giving "take-3.WAV".
  const std::size_t cut = cleaned.size() - 4;
  return cleaned.substr(0, cut) + "-" + std::to_string(n) + cleaned.substr(cut);
}

}  // namespace native_export
