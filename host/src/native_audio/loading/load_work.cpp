#include "native_audio/loading/load_work.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "native_audio/engine/resampler.h"
#include "native_audio/loading/flac_frame_keeper.h"
#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/media_probe.h"
#include "native_audio/loading/served_audio.h"

namespace native_audio {
namespace {

std::string prefix() { return std::string(kLoadCommand) + ": "; }

std::string rate_unavailable(const std::optional<std::string>& text) {
  return prefix() + "source sample rate unavailable (header: " + debug_option(text) + ")";
}

// A FLAC whose head was fetched with its validators: its frames are fetched by range.
struct ServedFlac {
  FetchedHeader header;
  std::uint32_t declared_rate = 0;
};

// Either the streamed work, a FLAC to fetch without its other metadata, or the reason the file is
// fetched whole, or the load's end.
using StreamAttempt = std::variant<load_work::Streamed, ServedFlac, StreamRefusal, NativeLoadError>;

StreamAttempt try_stream(const std::string& url, std::int64_t file_id, sidecar::SidecarHttpClient& client,
                         const HttpClientMaker& reader_client, const LoadTimeouts& t,
                         const StreamUrlLookup& current_url) {
  auto first = fetch_stream_header(client, url, file_id, kHeaderWindow, std::chrono::steady_clock::now() + t.header);
  if (std::holds_alternative<FetchTimedOut>(first)) return StreamRefusal{prefix() + "header fetch timed out"};
  if (auto* e = std::get_if<NativeLoadError>(&first)) return *e;
  if (auto* r = std::get_if<StreamRefusal>(&first)) return *r;
  FetchedHeader header = std::move(std::get<FetchedHeader>(first));

  const auto rate = native_export::parse_declared_rate(header.rate_text);
  if (!rate) return StreamRefusal{rate_unavailable(header.rate_text)};
  if (header.bytes.size() >= 4 && std::memcmp(header.bytes.data(), "fLaC", 4) == 0)
    return ServedFlac{std::move(header), *rate};
  auto spec = streamsrc::probe_stream_header(header.bytes, header.total, *rate);
  if (!spec && header.bytes.size() < std::min<std::uint64_t>(header.total, kHeaderRefetchWindow)) {
    // Metadata chunks may push the data chunk past the first window: look once more, further.
    auto second = fetch_stream_header(client, url, file_id, kHeaderRefetchWindow,
                                      std::chrono::steady_clock::now() + t.header);
    if (std::holds_alternative<FetchTimedOut>(second)) return StreamRefusal{prefix() + "header refetch timed out"};
    if (auto* e = std::get_if<NativeLoadError>(&second)) return *e;
    if (auto* r = std::get_if<StreamRefusal>(&second)) return *r;
    header = std::move(std::get<FetchedHeader>(second));
    spec = streamsrc::probe_stream_header(header.bytes, header.total, *rate);
  }
  if (!spec) return StreamRefusal{spec.error()};

  if (header.layout_refused) spec->layout = SourceLayout::refused();
  spec->etag = header.etag;
  spec->file_id = file_id;
  spec->total_length = header.total;
  spec->reader_factory =
      make_http_source_factory(url, RangeValidators{header.etag, header.last_modified, header.total, *rate}, reader_client,
                               current_url);
  load_work::Streamed s;
  s.declared_rate = *rate;
  s.channels = spec->channels;
  s.duration_s = static_cast<double>(spec->frames) / static_cast<double>(spec->rate);
  s.spec = std::make_shared<const StreamSpec>(std::move(*spec));
  return s;
}

// A FLAC is decoded whole, but of its bytes only "fLaC", STREAMINFO and the frames are fetched:
// its other metadata blocks are jumped by range reads that each prove the version the head was.
std::variant<LoadWork, NativeLoadError> fetch_flac_frames(ServedFlac flac, const std::string& url,
                                                          const HttpClientMaker& reader_client, const LoadTimeouts& t,
                                                          const StreamUrlLookup& current_url) {
  const FetchedHeader& h = flac.header;
  HttpByteSource source(url, RangeValidators{h.etag, h.last_modified, h.total, flac.declared_rate}, reader_client,
                        std::nullopt, current_url);
  const RangeRead read = [&](std::uint64_t offset, std::uint64_t length) { return source.read_range(offset, length); };
  load_work::WholeFile whole{{}, flac.declared_rate, h.layout_refused};
  try {
    const KeptBytes keep = [&](std::span<const std::uint8_t> b) { whole.bytes.insert(whole.bytes.end(), b.begin(), b.end()); };
    FlacFrameKeeper keeper;
    keeper.feed(h.bytes, keep);
    auto done = read_kept_rest(keeper, h.total, read, keep, std::chrono::steady_clock::now() + t.whole);
    if (!done) {
      switch (done.error().kind) {
        case KeptRestFailure::Kind::Refused: return NativeLoadError{"load_failed", prefix() + done.error().text};
        case KeptRestFailure::Kind::TimedOut:
          return NativeLoadError{"source_fetch_failed", prefix() + "stream fetch timed out"};
        case KeptRestFailure::Kind::ReadFailed:
          return NativeLoadError{"source_fetch_failed", prefix() + "stream fetch failed: " + done.error().text};
      }
    }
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
  auto attempt = try_stream(url, file_id, client, reader_client, timeouts, current_url);
  if (auto* s = std::get_if<load_work::Streamed>(&attempt)) return LoadWork{std::move(*s)};
  if (auto* f = std::get_if<ServedFlac>(&attempt))
    return fetch_flac_frames(std::move(*f), url, reader_client, timeouts, current_url);
  if (auto* e = std::get_if<NativeLoadError>(&attempt)) return *e;
  const std::string& why = std::get<StreamRefusal>(attempt).text;
  std::fprintf(stderr, "[native-audio] streaming prep refused (%s); whole-file Monitoring load for file %lld\n",
               why.c_str(), static_cast<long long>(file_id));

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
  if (b.size() >= 4 && std::memcmp(b.data(), "fLaC", 4) == 0) {
    auto order = layout::standard_channel_order(channels);
    return order ? SourceLayout::declared(std::move(*order)) : SourceLayout::refused();
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0) {
    if (std::memcmp(b.data() + 8, "WAVE", 4) != 0) return SourceLayout::refused();
    std::uint64_t pos = 12;
    while (pos < b.size()) {
      if (pos + 8 > b.size()) return SourceLayout::refused();
      const std::uint64_t size = rd_le32(b.data() + pos + 4);
      const std::uint64_t body = pos + 8;
      if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) {
        if (body + size > b.size()) return SourceLayout::refused();
        return layout::classify_wav_fmt(b.subspan(body, size), channels);
      }
      const std::uint64_t next = body + size + (size & 1);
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
