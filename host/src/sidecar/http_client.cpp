/*
 * Runs GET requests through libcurl and reports each as a response or a classified error.
 * sidecar_http_client makes a client with a curl handle and the token header; get sets the handle
 * up anew for each request and blocks until the transfer ends. Meanwhile curl calls on_header,
 * on_body and on_progress on the same thread, and they share one Transfer. A client has a single
 * handle, so it must not run two gets at once.
 */
#include "sidecar/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "sidecar/token.h"

namespace sidecar {
namespace {

// Folds only the ASCII letters, which does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // curl passes a header line with its line end, so the back is also stripped of CR and LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool has_control(std::string_view s) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass for
    // a control character.
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Lives on the stack of one get. The flags record why a callback stopped the transfer, since
// curl's own result code does not tell a refused head from a refused body piece.
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    bool head_refused = false;
    HttpResponse response;
    bool sink_refused = false;
    bool deadline_passed = false;
    bool cancelled = false;
};

// curl calls this once per header line, and the empty line ends the head. "Content-Type:
// text/html" is stored as the pair "Content-Type" and "text/html"; a line without a colon is
// skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if ((line == "\r\n" || line == "\n") && t->request->on_head) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // Interim 1xx heads are followed by the real one.
        if (status >= 200 && !t->request->on_head(status, t->response.headers)) {
            t->head_refused = true;
            t->response.status = status;
            return 0;  // makes curl stop before the body
        }
    } else if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim 1xx): start its headers afresh.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

// With a sink the pieces are passed on and response.body stays empty; without one the whole body
// gathers in memory. curl takes any returned count other than the piece's size as a failure.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    if (t->request->body_sink) {
        if (!t->request->body_sink(piece)) {
            t->sink_refused = true;
            return 0;  // makes curl stop with a write error
        }
    } else {
        t->response.body.append(piece);
    }
    return piece.size();
}

// curl also calls this while no data moves, about once a second, so a silent service can still be
// given up on. A nonzero result aborts the transfer. The deadline is tested first and wins over a
// cancel.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->deadline && std::chrono::steady_clock::now() >= *t->request->deadline) {
        t->deadline_passed = true;
        return 1;
    }
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

// curl does not copy the header list, so it is kept here beside the handle that uses it.
struct SidecarHttpClient::Handle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    ~Handle() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // When a name occurs more than once, the first one received wins.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

SidecarHttpClient::SidecarHttpClient(SidecarHttpClient&&) noexcept = default;
SidecarHttpClient& SidecarHttpClient::operator=(SidecarHttpClient&&) noexcept = default;
SidecarHttpClient::~SidecarHttpClient() = default;

std::expected<SidecarHttpClient, std::string> sidecar_http_client() {
    static std::once_flag global_once;
    static CURLcode global_rc = CURLE_OK;
    // curl_global_init runs once for all clients, even when several threads arrive together. Its
    // result is kept, so a failure is reported to later callers too.
    std::call_once(global_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global_rc)));

    SidecarHttpClient client;
    client.handle_ = std::make_unique<SidecarHttpClient::Handle>();
    client.handle_->curl = curl_easy_init();
    if (!client.handle_->curl) return std::unexpected(std::string("could not create an HTTP handle"));
    const std::string& token = sidecar_token::TOKEN();
    // A token with a control character would corrupt the request; leave the header out then.
    if (!has_control(token)) client.default_headers_.emplace_back("authorization", "Bearer " + token);
    return client;
}

std::expected<HttpResponse, HttpError> SidecarHttpClient::get(const HttpRequest& request) {
    CURL* curl = handle_->curl;
    // The handle still points at the previous call's Transfer, which is gone, and at the old
    // header list. The reset drops these pointers before the list is freed, yet keeps open
    // connections for reuse.
    curl_easy_reset(curl);
    if (handle_->headers) {
        curl_slist_free_all(handle_->headers);
        handle_->headers = nullptr;
    }
    auto add_header = [&](const Header& h) {
        std::string line = h.first + ": " + h.second;
        handle_->headers = curl_slist_append(handle_->headers, line.c_str());
    };
    // The request's headers are added after the defaults and do not replace a default of the same
    // name.
    for (const auto& h : default_headers_) add_header(h);
    for (const auto& h : request.headers) add_header(h);

    Transfer t;
    t.request = &request;
    t.curl = curl;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers);
    // The token must never reach a verbose trace; verbose output stays off.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
    // No overall limit of the client's own; a caller's deadline becomes the transfer's limit.
    long limit_ms = 0;
    if (request.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *request.deadline - std::chrono::steady_clock::now());
        // To curl 0 means no limit, so a deadline that has passed or is under a millisecond away
        // becomes 1 ms.
        limit_ms = std::max<long>(1, static_cast<long>(left.count()));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // curl calls on_progress only when its progress meter is not switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Only the local service is ever addressed: no proxy from the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

    CURLcode rc = curl_easy_perform(curl);
    // A head turned down by on_head is a normal result, not an error: the caller gets the status
    // and headers, with body_skipped set.
    if (rc != CURLE_OK && t.head_refused) {
        t.response.body_skipped = true;
        return std::move(t.response);
    }
    if (rc != CURLE_OK) {
        HttpError e;
        e.text = curl_easy_strerror(rc);
        // The deadline can be noticed by on_progress or by curl's own limit, and both give the
        // same text. A slow connect that hits kConnectLimit first is also a Timeout, but keeps
        // curl's text.
        if (t.deadline_passed || (request.deadline && rc == CURLE_OPERATION_TIMEDOUT &&
                                  std::chrono::steady_clock::now() >= *request.deadline)) {
            e.kind = HttpErrorKind::Timeout;
            e.text = "deadline passed";
        } else if (t.cancelled || t.sink_refused) {
            e.kind = HttpErrorKind::Aborted;
        } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
            e.kind = HttpErrorKind::Connect;
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            e.kind = HttpErrorKind::Timeout;
        }
        return std::unexpected(std::move(e));
    }
    // An HTTP status such as 404 or 500 is still a response here; only a failed transfer gives an
    // HttpError.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
}

}  // namespace sidecar
