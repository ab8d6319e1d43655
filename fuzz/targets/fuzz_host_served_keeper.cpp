// What the host keeps of a served file it decodes whole (a FLAC's STREAMINFO and frames, a WAV's
// header, fmt and data chunks, anything else as it comes). The first byte chooses the pieces the
// stream arrives in; the rest is the file. Traps when:
// - the bytes kept depend on how the stream was cut, or on whether the parts passed over were
//   fed or jumped by range reads;
// - more is kept than the file holds;
// - the kept bytes decode otherwise than the whole file: other samples, damage or refusal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_audio/loading/byte_keeper.h"
#include "native_audio/loading/served_audio.h"
#include "native_audio/loading/served_file_keeper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Kept {
  Bytes bytes;
  std::optional<std::string> refusal;
  bool operator==(const Kept&) const = default;
};

// The stream fed in pieces of 1 to `step` bytes, cycling (in one piece for a step of 0), until the
// keeper wants no more.
Kept fed_in_pieces(std::span<const std::uint8_t> file, std::size_t step) {
  native_audio::ServedFileKeeper keeper;
  Kept out;
  const native_audio::KeptBytes keep = [&](std::span<const std::uint8_t> b) {
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
  };
  std::size_t at = 0, n = step == 0 ? file.size() : 1;
  while (at < file.size() && !keeper.refusal() && !keeper.done()) {
    const std::size_t len = std::min(n, file.size() - at);
    keeper.feed(file.subspan(at, len), keep);
    at += len;
    if (step != 0) n = n % step + 1;
  }
  if (keeper.refusal()) return {{}, keeper.refusal()};
  keeper.finish(keep);
  return out;
}

// The stream read as the loader reads it: range reads that jump what is passed over.
Kept read_by_ranges(std::span<const std::uint8_t> file) {
  native_audio::ServedFileKeeper keeper;
  Kept out;
  const native_audio::KeptBytes keep = [&](std::span<const std::uint8_t> b) {
    out.bytes.insert(out.bytes.end(), b.begin(), b.end());
  };
  const native_audio::RangeRead read =
      [&](std::uint64_t offset, std::uint64_t length) -> std::expected<Bytes, std::string> {
    if (offset > file.size() || length > file.size() - offset) __builtin_trap();  // a read past the file's end
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  auto done = native_audio::read_kept_rest(keeper, file.size(), read, keep, std::nullopt);
  if (!done) {
    if (done.error().kind != native_audio::KeptRestFailure::Kind::Refused) __builtin_trap();
    return {{}, done.error().text};
  }
  return out;
}

bool decode_alike(std::span<const std::uint8_t> kept, std::span<const std::uint8_t> file) {
  const auto a = native_export::verify_and_decode_scoped(kept, 48000, true);
  const auto b = native_export::verify_and_decode_scoped(file, 48000, true);
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->damage != b->damage || a->channels.size() != b->channels.size()) return false;
  for (std::size_t c = 0; c < a->channels.size(); ++c) {  // bit for bit: a NaN sample equals itself
    const auto& x = a->channels[c];
    const auto& y = b->channels[c];
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::span<const std::uint8_t> file(data + 1, size - 1);

  const Kept whole = fed_in_pieces(file, 0);
  if (fed_in_pieces(file, step) != whole) __builtin_trap();
  if (whole.bytes.size() > file.size()) __builtin_trap();
  const Kept ranged = read_by_ranges(file);
  if (ranged.refusal.has_value() != whole.refusal.has_value()) __builtin_trap();
  if (!whole.refusal && ranged.bytes != whole.bytes) __builtin_trap();
  if (!whole.refusal && !decode_alike(whole.bytes, file)) __builtin_trap();
  return 0;
}
