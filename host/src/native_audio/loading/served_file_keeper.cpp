/*
 * Holds back the first four bytes of a stream, picks one inner keeper from them and passes the
 * rest of the stream through it. The choice is made once; kind_ and inner_ are set together, so
 * inner_ is used only after kind_ has been tested.
 */
#include "native_audio/loading/served_file_keeper.h"

#include <algorithm>
#include <cstring>

#include "native_audio/loading/flac_frame_keeper.h"

namespace native_audio {
namespace {

// Every byte as it comes, to the end.
class KeepAll final : public ByteKeeper {
 public:
  void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) override {
    keep(piece);
    offset_ += piece.size();
  }
  void finish(const KeptBytes&) override {}
  void skip_block() override {}
  std::uint64_t offset() const override { return offset_; }
  std::uint64_t skip_left() const override { return 0; }
  std::optional<std::uint64_t> wanted() const override { return std::nullopt; }
  const std::optional<std::string>& refusal() const override { return none_; }

 private:
  std::uint64_t offset_ = 0;
  std::optional<std::string> none_;
};

}  // namespace

ServedFileKeeper::ServedFileKeeper() = default;
ServedFileKeeper::~ServedFileKeeper() = default;

void ServedFileKeeper::feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) {
  if (!kind_) {
    // Pieces may split the signature anywhere: with 3 bytes and then 10, the first call holds 3
    // and returns, the second takes 1 more and leaves 9 for the inner keeper.
    const std::size_t n = std::min(magic_.size() - magic_n_, piece.size());
    std::memcpy(magic_.data() + magic_n_, piece.data(), n);
    magic_n_ += n;
    piece = piece.subspan(n);
    if (magic_n_ < magic_.size()) return;
    if (std::memcmp(magic_.data(), "fLaC", 4) == 0) {
      kind_ = Kind::Flac;
      inner_ = std::make_unique<FlacFrameKeeper>();
    } else if (std::memcmp(magic_.data(), "RIFF", 4) == 0) {
      kind_ = Kind::Wav;
      inner_ = std::make_unique<WavChunkKeeper>();
    } else {
      kind_ = Kind::Other;
      inner_ = std::make_unique<KeepAll>();
    }
    // The held bytes are replayed first, so the inner keeper parses from byte 0 and its offset
    // counts from the start of the file.
    inner_->feed(magic_, keep);
  }
  if (!piece.empty()) inner_->feed(piece, keep);
}

void ServedFileKeeper::finish(const KeptBytes& keep) {
  if (kind_) {
    inner_->finish(keep);
  } else {
    if (magic_n_ > 0) keep(std::span(magic_.data(), magic_n_));  // too short to tell
    magic_n_ = 0;
  }
}

const std::optional<std::string>& ServedFileKeeper::refusal() const {
  static const std::optional<std::string> none;
  return kind_ ? inner().refusal() : none;
}

const WavChunkKeeper* ServedFileKeeper::wav() const {
  // An unset kind_ compares unequal too, which covers a stream still short of four bytes.
  if (kind_ != Kind::Wav) return nullptr;
  const auto* w = static_cast<const WavChunkKeeper*>(inner_.get());
  // A RIFF start alone is not enough: is_wave() stays false until the 12-byte header has been read
  // and names WAVE.
  return w->is_wave() ? w : nullptr;
}

}  // namespace native_audio
