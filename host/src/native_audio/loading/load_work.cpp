#include "native_audio/loading/load_work.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "native_audio/engine/resampler.h"
#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/media_probe.h"
#include "native_audio/loading/served_audio.h"
#include "native_audio/loading/served_file_keeper.h"
#include "wire/riff_chunks.h"

namespace native_audio {
namespace {

std::string prefix() { return std::string(kLoadCommand) + ": "; }

std::string rate_unavailable(const std::optional<std::string>& text) {
  return prefix() + "source sample rate unavailable (header: " + debug_option(text) + ")";
}

// A FLAC or a WAV whose head was fetched with its validators: the rest of what is kept of it is
// read by range reads that prove that version.
struct ServedKept {
  FetchedHeader header;
  std::uint32_t declared_rate = 0;
};

// Either a file to read on by range reads, or the reason the file is fetched whole, or the load's
// end.
using HeadAttempt = std::variant<ServedKept, StreamRefusal, NativeLoadError>;

HeadAttempt fetch_head(const std::string& url, std::int64_t file_id, sidecar::SidecarHttpClient& client,
                       const LoadTimeouts& t) {
  auto first = fetch_stream_header(client, url, file_id, kHeaderWindow, std::chrono::steady_clock::now() + t.header);
  if (std::holds_alternative<FetchTimedOut>(first)) return StreamRefusal{prefix() + "header fetch timed out"};
  if (auto* e = std::get_if<NativeLoadError>(&first)) return *e;
  if (auto* r = std::get_if<StreamRefusal>(&first)) return *r;
  FetchedHeader header = std::move(std::get<FetchedHeader>(first));

  const auto rate = native_export::parse_declared_rate(header.rate_text);
  if (!rate) return StreamRefusal{rate_unavailable(header.rate_text)};
  // "fLaC" at 0 only: the FLAC keeper reads from there. A FLAC behind ID3v2 tags falls to the
  // probe below and is loaded whole, its refusal logged as the probe names it.
  const bool flac = header.bytes.size() >= 4 && std::memcmp(header.bytes.data(), "fLaC", 4) == 0;
  if (flac || has_riff_wave_signature(header.bytes)) return ServedKept{std::move(header), *rate};
  // No stream this build keeps parts of: the probe says why it is not streamed.
  auto spec = streamsrc::probe_stream_header(header.bytes, header.total, *rate);
  return StreamRefusal{spec ? prefix() + "not a RIFF/WAVE stream" : spec.error()};
}

void log_whole_load(const std::string& why, std::int64_t file_id) {
  std::fprintf(stderr, "[native-audio] streaming prep refused (%s); whole-file Monitoring load for file %lld\n",
               why.c_str(), static_cast<long long>(file_id));
}

// The head of a WAV as kept (its chunks up to the data chunk's, the others left out) probed as a
// stream: the data chunk's place is the one it has in the file.
std::expected<StreamSpec, std::string> probe_kept_wav(std::span<const std::uint8_t> kept, const WavChunkKeeper& wav,
                                                      std::uint64_t total, std::uint32_t rate) {
  const std::uint64_t left_out = wav.data_at() ? *wav.data_at() - wav.data_kept_at() : 0;
  auto spec = streamsrc::probe_stream_header(kept, total - left_out, rate);
  if (spec) spec->data_offset += left_out;
  return spec;
}

NativeLoadError kept_failure(const KeptRestFailure& f) {
  switch (f.kind) {
    case KeptRestFailure::Kind::Refused: return NativeLoadError{"load_failed", prefix() + f.text};
    case KeptRestFailure::Kind::TimedOut: return NativeLoadError{"source_fetch_failed", prefix() + "stream fetch timed out"};
    case KeptRestFailure::Kind::ReadFailed: break;
  }
  return NativeLoadError{"source_fetch_failed", prefix() + "stream fetch failed: " + f.text};
}

// Of a FLAC or a WAV only what its decoder needs is fetched, by range reads that each prove the
// version the head was: a FLAC's other metadata blocks and a WAV's other chunks are jumped, and
// nothing after a WAV's data is read. A WAV whose head proves its data can be streamed is; any
// other is loaded whole.
std::variant<LoadWork, NativeLoadError> fetch_kept(ServedKept served, const std::string& url, std::int64_t file_id,
                                                   const HttpClientMaker& reader_client, const LoadTimeouts& t,
                                                   const StreamUrlLookup& current_url) {
  const FetchedHeader& h = served.header;
  const RangeValidators validators{h.etag, h.last_modified, h.total, served.declared_rate};
  HttpByteSource source(url, validators, reader_client, std::nullopt, current_url);
  const RangeRead read = [&](std::uint64_t offset, std::uint64_t length) { return source.read_range(offset, length); };
  load_work::WholeFile whole{{}, served.declared_rate, h.layout_refused};
  try {
    const KeptBytes keep = [&](std::span<const std::uint8_t> b) { whole.bytes.insert(whole.bytes.end(), b.begin(), b.end()); };
    ServedFileKeeper keeper;
    keeper.feed(h.bytes, keep);
    const auto deadline = std::chrono::steady_clock::now() + t.whole;
    if (auto head = read_kept_head(keeper, h.total, read, keep, deadline); !head) return kept_failure(head.error());
    if (const WavChunkKeeper* wav = keeper.wav()) {
      auto spec = probe_kept_wav(whole.bytes, *wav, h.total, served.declared_rate);
      if (spec) {
        if (h.layout_refused) spec->layout = SourceLayout::refused();
        spec->etag = h.etag;
        spec->file_id = file_id;
        spec->total_length = h.total;
        spec->reader_factory = make_http_source_factory(url, validators, reader_client, current_url);
        load_work::Streamed s;
        s.declared_rate = served.declared_rate;
        s.channels = spec->channels;
        s.duration_s = static_cast<double>(spec->frames) / static_cast<double>(spec->rate);
        s.spec = std::make_shared<const StreamSpec>(std::move(*spec));
        return LoadWork{std::move(s)};
      }
      log_whole_load(spec.error(), file_id);
    }
    if (auto rest = read_kept_rest(keeper, h.total, read, keep, deadline); !rest) return kept_failure(rest.error());
  } catch (const std::bad_alloc&) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  } catch (const std::length_error&) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  }
  return LoadWork{std::move(whole)};
}

}  // namespace

std::string file_stream_url(std::uint16_t port, std::int64_t file_id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/file/" + std::to_string(file_id) + "/stream";
}

std::variant<LoadWork, NativeLoadError> fetch_load_work(const std::string& url, std::int64_t file_id,
                                                         sidecar::SidecarHttpClient& client,
                                                         const HttpClientMaker& reader_client,
                                                         const LoadTimeouts& timeouts,
                                                         const StreamUrlLookup& current_url) {
  auto attempt = fetch_head(url, file_id, client, timeouts);
  if (auto* k = std::get_if<ServedKept>(&attempt))
    return fetch_kept(std::move(*k), url, file_id, reader_client, timeouts, current_url);
  if (auto* e = std::get_if<NativeLoadError>(&attempt)) return *e;
  log_whole_load(std::get<StreamRefusal>(attempt).text, file_id);

  auto whole = fetch_whole_file(client, url, file_id, std::chrono::steady_clock::now() + timeouts.whole);
  if (std::holds_alternative<FetchTimedOut>(whole))
    return NativeLoadError{"source_fetch_failed", prefix() + "stream fetch timed out"};
  if (auto* e = std::get_if<NativeLoadError>(&whole)) return *e;
  auto& file = std::get<WholeFile>(whole);
  const auto rate = native_export::parse_declared_rate(file.rate_text);
  if (!rate) return NativeLoadError{"load_failed", rate_unavailable(file.rate_text)};
  return LoadWork{load_work::WholeFile{std::move(file.bytes), *rate, file.layout_refused}};
}

SourceLayout whole_file_layout(std::span<const std::uint8_t> b, std::size_t channels, bool layout_refused) {
  if (layout_refused) return SourceLayout::refused();
  if (flac_stream_start(b)) {
    auto order = layout::standard_channel_order(channels);
    return order ? SourceLayout::declared(std::move(*order)) : SourceLayout::refused();
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0) {
    if (std::memcmp(b.data() + 8, "WAVE", 4) != 0) return SourceLayout::refused();
    const auto riff_end = riff::declared_riff_end(b);
    std::uint64_t pos = 12;
    while (pos < b.size()) {
      if (pos + 8 > b.size()) return SourceLayout::refused();
      const std::uint64_t size = rd_le32(b.data() + pos + 4);
      const std::uint64_t body = pos + 8;
      if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) {
        if (body + size > b.size()) return SourceLayout::refused();
        return layout::classify_wav_fmt(b.subspan(body, size), channels);
      }
      const std::uint64_t next = riff::next_chunk_in(b, body + size, size, riff_end);
      if (next <= pos) return SourceLayout::refused();
      pos = next;
    }
    return SourceLayout::refused();
  }
  return SourceLayout::refused();
}

std::variant<PreparedWhole, NativeLoadError> prepare_whole(load_work::WholeFile work, std::uint32_t device_rate) {
  try {
    auto decoded = native_export::verify_and_decode_scoped(work.bytes, work.declared_rate, true);
    if (!decoded) return NativeLoadError{"load_failed", decoded.error().text()};
    PreparedWhole p;
    p.layout = whole_file_layout(work.bytes, decoded->channels.size(), work.layout_refused);
    p.damage = std::move(decoded->damage);
    // The raw bytes are not needed any more; let them go before the conversion allocates.
    std::vector<std::uint8_t>().swap(work.bytes);
    auto buffer = std::make_shared<SourceBuffer>();
    buffer->channels = std::move(decoded->channels);
    buffer->rate = decoded->rate;
    p.duration_s = static_cast<double>(buffer->frames()) / static_cast<double>(buffer->rate);
    if (device_rate != 0) {
      // A failure here is not the load's: the owner converts again at commit.
      if (auto converted = resample_planar(buffer->channels, buffer->rate, device_rate)) {
        auto r = std::make_shared<SourceBuffer>();
        r->channels = std::move(*converted);
        r->rate = device_rate;
        p.resampled = std::move(r);
      }
    }
    p.buffer = std::move(buffer);
    return p;
  } catch (const std::bad_alloc&) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  } catch (const std::length_error&) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  }
}

}  // namespace native_audio
