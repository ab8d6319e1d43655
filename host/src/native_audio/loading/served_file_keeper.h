// What the host keeps of a served file it decodes whole, told apart by its first bytes: of a FLAC
// what FlacFrameKeeper keeps, of a RIFF/WAVE what WavChunkKeeper keeps, of anything else every
// byte as it comes (the decoders judge it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "native_audio/loading/byte_keeper.h"
#include "native_audio/loading/wav_chunk_keeper.h"

namespace native_audio {

class ServedFileKeeper final : public ByteKeeper {
 public:
  ServedFileKeeper();
  ~ServedFileKeeper() override;

  void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) override;
  void finish(const KeptBytes& keep) override;
  void skip_block() override {
    if (kind_) inner().skip_block();
  }

  std::uint64_t offset() const override { return kind_ ? inner().offset() : magic_n_; }
  std::uint64_t skip_left() const override { return kind_ ? inner().skip_left() : 0; }
  std::optional<std::uint64_t> wanted() const override {
    return kind_ ? inner().wanted() : std::optional<std::uint64_t>(magic_.size() - magic_n_);
  }
  std::uint64_t body_left() const override { return kind_ ? inner().body_left() : ByteKeeper::body_left(); }
  bool done() const override { return kind_ && inner().done(); }
  const std::optional<std::string>& refusal() const override;

  // The stream is a RIFF/WAVE one: its keeper, for where its data lies. None until that is known.
  const WavChunkKeeper* wav() const;

 private:
  enum class Kind { Flac, Wav, Other };
  ByteKeeper& inner() { return *inner_; }
  const ByteKeeper& inner() const { return *inner_; }

  std::array<std::uint8_t, 4> magic_{};  // the first bytes, held until they tell the kind
  std::size_t magic_n_ = 0;
  std::optional<Kind> kind_;
  std::unique_ptr<ByteKeeper> inner_;
};

}  // namespace native_audio
