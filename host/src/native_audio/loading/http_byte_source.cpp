/*
 * Serves a read with one range request, and at most one more after a failed connection, and
 * returns bytes only when both the answer's head and its length match. read_range checks the
 * arguments, makes the client on first use and calls fetch, whose callbacks judge the head, watch
 * for silence and cap the body. A head that does not match gives a text starting with
 * kSourceChanged, which sets it apart from the transport failures. The mutex is held for the whole
 * read, as url_ and client_ are shared by concurrent callers.
 */
#include "native_audio/loading/http_byte_source.h"

#include <cstdlib>
#include <new>

#include "native_audio/loading/header_fetch.h"
#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/served_audio.h"

namespace native_audio {
namespace {

std::string triple(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return "[" + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(c) + "]";
}

}  // namespace

std::optional<std::string> check_range_head(const RangeValidators& v, std::uint64_t offset, std::uint64_t last,
                                            long status, const std::vector<sidecar::Header>& headers) {
  const std::string changed(kSourceChanged);
  // A 200 is what the service gives when If-Range no longer matches: the file moved.
  if (status != 206) return changed + "expected 206 for a range read, got " + status_text(status);
  const auto etag = header_text(headers, "ETag");
  // The tag must equal the probed one byte for byte; an absent or unreadable tag counts as moved.
  if (!etag || *etag != v.etag) return changed + "entity tag moved (" + v.etag + " -> " + debug_option(etag) + ")";
  const auto cr_text = header_text(headers, "Content-Range");
  const auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
  if (!cr) return changed + "unparseable Content-Range";
  // All three numbers must agree: reading 100 bytes at offset 200 of a 1000-byte file expects
  // 200-299/1000. A range the server cut short is thus refused before its body is read.
  if (cr->start != offset || cr->end != last || cr->total != v.total_length)
    return changed + "range answered " + triple(cr->start, cr->end, cr->total) + " for a request of " +
           triple(offset, last, v.total_length);
  if (auto rate_text = header_text(headers, "x-sonvex-sample-rate")) {
    const auto rate = native_export::parse_declared_rate(*rate_text);
    // A rate that is absent or does not parse is let through; only a readable, different one
    // counts as a change.
    if (rate && *rate != v.declared_rate)
      return changed + "declared rate moved (" + std::to_string(v.declared_rate) + " -> " + std::to_string(*rate) +
             " Hz)";
  }
  // Compared only when the probe saw a date. A date that is gone now counts as moved, since an
  // empty optional differs from a filled one.
  if (v.last_modified) {
    const auto lm = header_text(headers, "Last-Modified");
    if (lm != v.last_modified)
      return changed + "Last-Modified moved (" + debug_option(v.last_modified) + " -> " + debug_option(lm) + ")";
  }
  return std::nullopt;
}

HttpByteSource::HttpByteSource(std::string url, RangeValidators validators, HttpClientMaker make_client,
                               std::optional<std::chrono::steady_clock::time_point> fault_until,
                               StreamUrlLookup current_url)
    : url_(std::move(url)),
      v_(std::move(validators)),
      make_client_(std::move(make_client)),
      fault_until_(fault_until),
      current_url_(std::move(current_url)) {}

std::string HttpByteSource::url() const {
  // Takes the same lock as a read, so the call waits until a running transfer has ended.
  std::lock_guard lock(mu_);
  return url_;
}

struct HttpByteSource::Attempt {
  std::expected<std::vector<std::uint8_t>, std::string> result;
  bool connect_failed = false;  // nothing reached the service: another endpoint may answer
};

// Runs one transfer against url_. The caller must hold mu_, have filled client_ and pass last as
// offset + length - 1.
HttpByteSource::Attempt HttpByteSource::fetch(std::uint64_t offset, std::uint64_t last, std::uint64_t length,
                                              std::chrono::steady_clock::time_point deadline) {
  sidecar::HttpRequest req;
  req.url = url_;
  req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
  req.headers.emplace_back("If-Range", v_.etag);
  req.deadline = deadline;
  std::optional<std::string> refused;
  bool head_seen = false;
  // A head that fails a check ends the transfer before its body is read.
  req.on_head = [&](long status, const std::vector<sidecar::Header>& headers) {
    head_seen = true;
    refused = check_range_head(v_, offset, last, status, headers);
    return !refused.has_value();
  };
  const auto asked = std::chrono::steady_clock::now();
  bool no_answer = false;
  // Limits only the wait for the head: once head_seen is set, a slow body has until the deadline.
  // no_answer remembers the cause for the message below.
  req.cancelled = [&] {
    no_answer = !head_seen && std::chrono::steady_clock::now() - asked >= kNoAnswerTimeout;
    return no_answer;
  };
  std::vector<std::uint8_t> body;
  bool too_large = false;
  req.body_sink = [&](std::string_view piece) {
    // Never hold more than asked for: a longer body is already the length failure below.
    if (body.size() + piece.size() > length) {
      too_large = true;
      return false;
    }
    // Reserved at the first piece, after the head has passed its checks, so a refused answer costs
    // no buffer of this size.
    if (body.empty()) body.reserve(static_cast<std::size_t>(length));
    body.insert(body.end(), piece.begin(), piece.end());
    return true;
  };
  auto res = client_->get(req);
  // The causes noted by the callbacks come first, since a transfer they ended may also show up as
  // a client error that says less.
  if (refused) return {std::unexpected(*refused)};
  if (too_large)
    return {std::unexpected("range read returned more than " + std::to_string(length) + " bytes for a " +
                            std::to_string(length) + "-byte request")};
  if (!res) {
    if (no_answer)
      return {std::unexpected("range fetch failed: no answer within " + std::to_string(kNoAnswerTimeout.count()) +
                              " s")};
    // Only a connect failure lets read_range try another endpoint; a timeout or a broken body does
    // not. Before the first body byte the text speaks of a failed fetch, after it of a failed body
    // read.
    const bool connect = res.error().kind == sidecar::HttpErrorKind::Connect;
    if (connect || body.empty()) return {std::unexpected("range fetch failed: " + res.error().text), connect};
    return {std::unexpected("range body read failed: " + res.error().text)};
  }
  // The body can still end early after a matching head; the caller gets exactly length bytes or an
  // error.
  if (body.size() != length)
    return {std::unexpected("range read returned " + std::to_string(body.size()) + " bytes for a " +
                            std::to_string(length) + "-byte request")};
  return {std::move(body)};
}

std::expected<std::vector<std::uint8_t>, std::string> HttpByteSource::read_range(std::uint64_t offset,
                                                                                 std::uint64_t length) {
  // Taken before the lock, so time spent waiting for another read counts against this read's
  // deadline.
  const auto now = std::chrono::steady_clock::now();
  if (fault_until_ && now < *fault_until_)
    return std::unexpected(std::string("range fetch failed: SONVEX_NATIVE_FILL_FAULT_MS injected transient"));
  if (length == 0) return std::vector<std::uint8_t>{};
  // Keeps the sum below from wrapping. Length 0 had to be dealt with first, as length - 1 would
  // wrap itself; the last possible offset with a length of 1 still passes.
  if (offset > UINT64_MAX - (length - 1)) return std::unexpected(std::string("range arithmetic overflow"));
  const std::uint64_t last = offset + (length - 1);

  std::lock_guard lock(mu_);
  // A failed attempt leaves client_ empty, so the next read tries to make it again.
  if (!client_) {
    auto c = make_client_();
    if (!c) return std::unexpected("range fetch failed: " + c.error());
    client_.emplace(std::move(*c));
  }
  const auto deadline = now + kRequestTimeout;
  Attempt a = fetch(offset, last, length, deadline);
  if (a.connect_failed && current_url_) {
    // The service may have been started again on another port: ask where it is now. Without a
    // port yet, or at the same place, the failure stands and the reader retries later.
    if (auto fresh = current_url_(); fresh && *fresh != url_) {
      // The new address stays for later reads even if this second attempt fails. That attempt
      // shares the first one's deadline and validators, so it adds no waiting time and still
      // accepts only the probed version.
      url_ = std::move(*fresh);
      a = fetch(offset, last, length, deadline);
    }
  }
  return std::move(a.result);
}

// " +250 " gives 250; "-5", "1.5", a blank text and a number beyond 64 bits give none.
std::optional<std::uint64_t> parse_fault_ms(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::chrono::steady_clock::time_point> fill_fault_until(std::chrono::steady_clock::time_point now) {
  const char* env = std::getenv("SONVEX_NATIVE_FILL_FAULT_MS");
  if (!env) return std::nullopt;
  const auto ms = parse_fault_ms(env);
  // An unreadable value and 0 both mean no injected fault, just as an unset variable does.
  if (!ms || *ms == 0) return std::nullopt;
  // Clamp absurd values instead of overflowing the clock.
  const auto capped = std::min<std::uint64_t>(*ms, 365ull * 24 * 3600 * 1000);
  return now + std::chrono::milliseconds(capped);
}

ByteSourceFactory make_http_source_factory(std::string url, RangeValidators validators, HttpClientMaker make_client,
                                           StreamUrlLookup current_url) {
  // The lambda owns its values and copies them into each source, so it can be called again and
  // again; each source then makes its own client on its first read.
  return [url = std::move(url), validators = std::move(validators), make_client = std::move(make_client),
          current_url = std::move(current_url)]() {
    std::optional<std::string> now = current_url ? current_url() : std::nullopt;
    // The URL given to the factory is used when there is no lookup or it knows no endpoint. The
    // fault period starts at this call, not when the factory was made.
    return std::unique_ptr<ByteSource>(new HttpByteSource(now.value_or(url), validators, make_client,
                                                          fill_fault_until(std::chrono::steady_clock::now()),
                                                          current_url));
  };
}

}  // namespace native_audio
