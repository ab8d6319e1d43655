#include "native_export/served_fetch.h"

#include <charconv>
#include <utility>

#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/served_audio.h"
#include "native_audio/loading/served_file_keeper.h"
#include "sidecar/http_client.h"

namespace native_export {
namespace {

constexpr std::pair<long, const char*> kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
    {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

std::string served_file_url(std::uint16_t port, std::int64_t file_id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/file/" + std::to_string(file_id) + "/stream";
}

std::string status_text(long status) {
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

bool visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

// The answer's head alone decides these, before any of the body is read.
std::optional<NativeExportError> head_refusal(const sidecar::HttpResponse& head, std::int64_t file_id) {
  if (auto err = head.header("x-sonvex-error"); err && visible_ascii(*err) && *err == "file_unavailable")
    return export_error(ExportCode::file_unavailable, "file_unavailable for file " + std::to_string(file_id));
  if (head.status < 200 || head.status > 299)
    return export_error(ExportCode::stream_status_error, "stream fetch failed: " + status_text(head.status));
  return std::nullopt;
}

// A part passed over (a FLAC's metadata block, a WAV's chunk) longer than this is jumped by range
// reads rather than fetched.
constexpr std::uint64_t kJumpBlockBytes = 256u << 10;

// What range reads prove the answer's version by: a strong entity tag and the length. None when
// the answer lacks them; the transfer then goes on.
std::optional<native_audio::RangeValidators> range_validators(const std::vector<sidecar::Header>& headers) {
  using native_audio::header_text;
  const auto etag = header_text(headers, "ETag");
  const auto length = header_text(headers, "Content-Length");
  std::uint64_t total = 0;
  if (!etag || !native_audio::etag_is_strong(*etag) || !length ||
      std::from_chars(length->data(), length->data() + length->size(), total).ec != std::errc() || total == 0)
    return std::nullopt;
  const auto rate_text = header_text(headers, "x-sonvex-sample-rate");
  const auto rate = parse_declared_rate(rate_text ? std::optional<std::string_view>(*rate_text) : std::nullopt);
  return native_audio::RangeValidators{*etag, header_text(headers, "Last-Modified"), total, rate.value_or(0)};
}

NativeExportError kept_refusal(const std::string& why) {
  return export_error(ExportCode::decode_failed, "could not decode the served bytes (" + why + "); refusing to export");
}

// The rest of a file whose transfer stopped at a long part passed over, through range reads.
std::expected<void, NativeExportError> fetch_jumped_rest(const std::string& url,
                                                         const native_audio::RangeValidators& validators,
                                                         native_audio::ByteKeeper& keeper,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                                         const native_audio::HttpClientMaker& make_client,
                                                         const native_audio::KeptBytes& keep) {
  native_audio::HttpByteSource source(url, validators, make_client, std::nullopt);
  const native_audio::RangeRead read = [&](std::uint64_t offset, std::uint64_t length) {
    return source.read_range(offset, length);
  };
  auto done = native_audio::read_kept_rest(keeper, validators.total_length, read, keep, deadline);
  if (done) return {};
  switch (done.error().kind) {
    case native_audio::KeptRestFailure::Kind::Refused: break;
    case native_audio::KeptRestFailure::Kind::TimedOut:
      return std::unexpected(export_error(ExportCode::stream_fetch_timeout, "stream fetch timed out"));
    case native_audio::KeptRestFailure::Kind::ReadFailed:
      return std::unexpected(export_error(ExportCode::stream_body_failed, "stream body read failed: " + done.error().text));
  }
  return std::unexpected(kept_refusal(done.error().text));
}

}  // namespace

std::expected<ServedFile, NativeExportError> fetch_served_bytes(
    const std::string& url, std::int64_t file_id, std::optional<std::chrono::steady_clock::time_point> deadline,
    const native_audio::HttpClientMaker& make_client) {
  auto client = make_client();
  if (!client) return std::unexpected(export_error(ExportCode::http_client_failed, client.error()));

  ServedFile out;
  bool head_in = false;
  sidecar::HttpResponse head;
  sidecar::HttpRequest req;
  req.url = url;
  req.deadline = deadline;
  req.on_head = [&](long status, const std::vector<sidecar::Header>& headers) {
    head_in = true;
    head.status = status;
    head.headers = headers;
    return !head_refusal(head, file_id);  // a refused head ends the transfer before its body
  };
  // Of a FLAC or a WAV only what its decoder needs is kept; a long part passed over (a hole the
  // file may leave, gigabytes of zeros) is jumped by range reads that prove the same version, and
  // the transfer ends after a WAV's data.
  native_audio::ServedFileKeeper keeper;
  const native_audio::KeptBytes keep = [&](std::span<const std::uint8_t> b) {
    out.body.append(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::optional<native_audio::RangeValidators> jump;
  req.body_sink = [&](std::string_view piece) {
    keeper.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), keep);
    if (keeper.refusal() || keeper.done()) return false;
    if (keeper.skip_left() > kJumpBlockBytes) jump = range_validators(head.headers);
    return !jump;
  };
  auto resp = client->get(req);
  if (keeper.refusal()) return std::unexpected(kept_refusal(*keeper.refusal()));
  if (jump) {
    if (auto rest = fetch_jumped_rest(url, *jump, keeper, deadline, make_client, keep); !rest)
      return std::unexpected(rest.error());
    resp = head;
  } else if (keeper.done()) {
    resp = head;  // the transfer was ended with all that is wanted
  }
  if (!resp) {
    const auto& e = resp.error();
    // The client's limit is the time left at the start, in whole milliseconds, so it can fire a
    // moment before the deadline; a connect time-out long before the deadline is not ours.
    if (e.kind == sidecar::HttpErrorKind::Timeout && deadline &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= *deadline)
      return std::unexpected(export_error(ExportCode::stream_fetch_timeout, "stream fetch timed out"));
    if (head_in)
      return std::unexpected(export_error(ExportCode::stream_body_failed, "stream body read failed: " + e.text));
    return std::unexpected(export_error(ExportCode::stream_fetch_failed, "stream fetch failed: " + e.text));
  }
  // The client takes a connection that ends inside the head for a complete answer; it is not one.
  if (!head_in)
    return std::unexpected(
        export_error(ExportCode::stream_fetch_failed, "stream fetch failed: the answer ended inside its head"));
  if (auto refused = head_refusal(*resp, file_id)) return std::unexpected(std::move(*refused));
  if (!jump) keeper.finish(keep);
  if (auto rate = resp->header("x-sonvex-sample-rate"); rate && visible_ascii(*rate)) out.declared_rate = *rate;
  return out;
}

}  // namespace native_export
