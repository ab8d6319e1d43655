// The host's own HTTP client for the search service: every request carries the bearer token,
// connecting gives up after 10 s, and there is no overall time-out (a long body takes as long as
// it takes). Callers set their own deadlines per request. Build one client per operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sidecar {

// How long connecting may take before the request fails; the only limit of the client's own.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

using Header = std::pair<std::string, std::string>;

struct HttpResponse {
    long status = 0;
    std::vector<Header> headers;  // as received; names in their original case
    std::string body;             // empty when a body sink consumed it
    bool body_skipped = false;    // on_head ended the transfer before the body

    // First header whose name matches ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string url;                   // http://127.0.0.1:PORT/...
    std::vector<Header> headers;       // added to the default headers
    // Give up when this instant passes (checked while connecting and transferring).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Receives the body in pieces instead of HttpResponse::body; answering false stops the
    // transfer with an error.
    std::function<bool(std::string_view)> body_sink;
    // Polled during the transfer; answering true stops it with an error.
    std::function<bool()> cancelled;
    // Called once the final answer's head (status and headers) has arrived; answering false ends
    // the transfer without reading the body, and get() answers that head alone.
    std::function<bool(long status, const std::vector<Header>& headers)> on_head;
};

enum class HttpErrorKind { Connect, Timeout, Aborted, Transfer };

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string text;
};

class SidecarHttpClient {
public:
    SidecarHttpClient(SidecarHttpClient&&) noexcept;
    SidecarHttpClient& operator=(SidecarHttpClient&&) noexcept;
    ~SidecarHttpClient();

    // The default headers: exactly one, "authorization: Bearer <token>".
    const std::vector<Header>& default_headers() const { return default_headers_; }

    std::expected<HttpResponse, HttpError> get(const HttpRequest& request);

private:
    friend std::expected<SidecarHttpClient, std::string> sidecar_http_client();
    SidecarHttpClient() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::vector<Header> default_headers_;
};

// A new client, or the client library's build error for the caller to report in its own terms.
std::expected<SidecarHttpClient, std::string> sidecar_http_client();

}  // namespace sidecar
