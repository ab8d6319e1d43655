// What the host keeps of a served file it decodes whole, and how it reads the rest: a keeper is
// fed the file's bytes in order and hands over only what the decoders need; the parts it passes
// over are jumped by range reads instead of being fetched. Pure logic apart from the reads, which
// the caller supplies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_audio {

using KeptBytes = std::function<void(std::span<const std::uint8_t>)>;

class ByteKeeper {
 public:
  virtual ~ByteKeeper() = default;

  // Takes the stream's next bytes (those at offset()), handing what is kept to `keep`.
  virtual void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) = 0;
  // The stream has ended: whatever is held is handed over as it came.
  virtual void finish(const KeptBytes& keep) = 0;
  // Passes over what is left of the part being passed over, without its bytes.
  virtual void skip_block() = 0;

  virtual std::uint64_t offset() const = 0;
  // Bytes of the part being passed over that are still to come.
  virtual std::uint64_t skip_left() const = 0;
  // Bytes the keeper needs before it knows what comes next; none in the body it keeps as it comes
  // (a FLAC's frames, a WAV's data, a stream of no kind it knows).
  virtual std::optional<std::uint64_t> wanted() const = 0;
  // Bytes of that body still to come: the rest of the stream unless the keeper knows its end.
  virtual std::uint64_t body_left() const { return std::numeric_limits<std::uint64_t>::max(); }
  // Nothing more of the stream is wanted.
  virtual bool done() const { return false; }
  // Why the stream is not read (more parts than the keeper walks).
  virtual const std::optional<std::string>& refusal() const = 0;
};

// The keepers' two ways of taking a piece of the stream, each advancing `offset` by what it took
// from the front of `piece`. hold_bytes gathers into `held` (of which `held_n` are in) until `need`
// are: true once they are. pass_over drops up to `left` bytes.
bool hold_bytes(std::span<std::uint8_t> held, std::size_t& held_n, std::size_t need,
                std::span<const std::uint8_t>& piece, std::uint64_t& offset);
void pass_over(std::uint64_t& left, std::span<const std::uint8_t>& piece, std::uint64_t& offset);

// A range read of the served file: exactly `length` bytes from `offset`, or why not.
using RangeRead = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint64_t offset,
                                                                                      std::uint64_t length)>;

// Largest range read of a body (a FLAC's frames, a WAV's data).
inline constexpr std::uint64_t kFramePieceBytes = 8u << 20;

struct KeptRestFailure {
  enum class Kind { Refused, ReadFailed, TimedOut };
  Kind kind = Kind::ReadFailed;
  std::string text;  // the keeper's refusal or the failed read's text
};

// Reads a served file of `total` bytes on from the keeper's offset with range reads: a part it
// passes over is jumped, each further header read alone (with what follows it, so that runs of
// small parts cost one read), a body in pieces of at most kFramePieceBytes. No read begins once
// `deadline` has passed.
//
// read_kept_head stops where the body begins (or the stream or what is wanted of it ends);
// read_kept_rest reads to the end of what is wanted and finishes the keeper.
std::expected<void, KeptRestFailure> read_kept_head(ByteKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                                    const KeptBytes& keep,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline);
std::expected<void, KeptRestFailure> read_kept_rest(ByteKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                                    const KeptBytes& keep,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace native_audio
