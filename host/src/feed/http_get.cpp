/*
 * Performs blocking HTTP GETs with libcurl and follows redirects itself, so that each target is
 * checked before it is requested. Net::get sets up the easy handle anew for each hop and drive
 * runs it on the multi handle, while the header, body and progress callbacks share one Transfer. A
 * callback that ends the transfer records why in Transfer::stop, and that reason outranks the
 * error libcurl then reports. Both handles belong to the Net and are reused between calls, so one
 * Net serves one request at a time.
 */
#include "feed/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace feed {
namespace {

using Clock = std::chrono::steady_clock;

// Ten redirects are followed, which makes eleven requests at most; the eleventh redirect is an
// error.
constexpr int kMaxRedirects = 10;
// Longest wait inside libcurl before the limits and the cancel flag are looked at again.
constexpr int kPollMs = 100;

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::string> scheme_of(std::string_view url) {
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    return lower(url.substr(0, sep));
}

// Other 3xx answers, such as 304, go to the caller as ordinary responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's callbacks share with the loop around curl_easy_perform.
struct Transfer {
    const GetWait* wait = nullptr;
    const HeadFn* on_head = nullptr;
    const DataFn* on_data = nullptr;
    CURL* curl = nullptr;
    Clock::time_point started;      // the whole request, across redirects
    Clock::time_point hop_started;  // this hop
    Clock::time_point last_data;
    std::optional<GetEnd> stop;
    // Set when a final head goes to on_head; from then on the stall limit applies instead of the
    // head limit.
    bool head_seen = false;
    bool redirecting = false;
    ResponseHead head;
    NetLimits limits;

    bool cancelled() const { return wait->cancel && wait->cancel->load(std::memory_order_acquire); }
};

// Strips the blanks after the colon and the line ending that libcurl leaves on each header line.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

// libcurl calls this once per header line. Fields are collected until the blank line, which ends
// the head and decides between redirect, refusal and body.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // Each status line opens a new head, so fields of an interim answer do not mix with those
        // of the final one.
        t->head.headers.clear();
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return len;  // an interim answer; the real head follows
        t->head.status = status;
        // Starts the stall clock at the head; otherwise on_progress would measure the first wait
        // from an unset time.
        t->last_data = Clock::now();
        // A redirect status without a Location cannot be followed, so it is handed to on_head like
        // any other answer.
        if (is_redirect(status) && t->head.header("location")) {
            t->redirecting = true;
            return len;
        }
        t->head_seen = true;
        if (!(*t->on_head)(t->head)) {
            t->stop = GetEnd::StoppedByCaller;
            // Returning fewer bytes than were offered makes libcurl abort the transfer.
            return 0;
        }
        return len;
    }
    std::size_t colon = line.find(':');
    // Names are stored in lower case for ResponseHead::header; when a field is repeated, the last
    // value wins.
    if (colon != std::string_view::npos) t->head.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->redirecting) return len;  // the body of a redirect is not the content
    if (t->cancelled()) {
        t->stop = GetEnd::Cancelled;
        return 0;
    }
    t->last_data = Clock::now();
    if (!(*t->on_data)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len))) {
        t->stop = GetEnd::StoppedByCaller;
        return 0;
    }
    return len;
}

// Called on every turn of the poll loop, so every wait here honours the cancel flag and the limits
// within a fraction of a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop) return 1;
    auto now = Clock::now();
    if (t->cancelled()) {
        t->stop = GetEnd::Cancelled;
    } else if (t->wait->total && now - t->started > *t->wait->total) {
        t->stop = GetEnd::TooLong;
    } else if (!t->head_seen && !t->redirecting && now - t->hop_started > t->limits.head) {
        t->stop = GetEnd::HeadTimeout;
    } else if ((t->head_seen || t->redirecting) && now - t->last_data > t->wait->chunk) {
        t->stop = GetEnd::Stalled;
    }
    return t->stop ? 1 : 0;
}

// Runs the prepared handle to its end in polls of at most kPollMs.
CURLcode drive(CURLM* multi, CURL* curl, std::string& detail) {
    curl_multi_add_handle(multi, curl);
    CURLcode rc = CURLE_OK;
    int running = 1;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        // Waits for socket activity but at most kPollMs, so the loop keeps turning on a silent
        // connection.
        if (mc == CURLM_OK && running) mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        if (mc != CURLM_OK) {
            detail = curl_multi_strerror(mc);
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    int left = 0;
    // The transfer's own result arrives as a message and must be fetched before the handle is
    // removed. A multi error found above is kept.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl && rc == CURLE_OK) rc = msg->data.result;
    }
    // The easy handle has to leave the multi handle before the next hop can add it again.
    curl_multi_remove_handle(multi, curl);
    return rc;
}

}  // namespace

// The name must already be in lower case; "ETag" would find nothing. The pointer is valid only as
// long as the head is unchanged.
const std::string* ResponseHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

// Returns the reason for refusing, or none when the URL may be fetched.
std::optional<std::string> refuse_scheme(std::string_view url, bool allow_http) {
    auto scheme = scheme_of(url);
    if (!scheme) return "'" + std::string(url) + "' is not an absolute URL";
    if (*scheme == "https") return std::nullopt;
    if (*scheme == "http") {
        if (allow_http) return std::nullopt;
        return std::string("plain http is not allowed, only https");
    }
    return "the scheme '" + *scheme + "' is not allowed, only https";
}

std::optional<std::string> refuse_redirect(std::string_view from, std::string_view to, bool allow_http) {
    if (auto why = refuse_scheme(to, allow_http)) return why;
    // Matters only when allow_http is set, since refuse_scheme has otherwise already turned http
    // away. A request that began as http may still move to http or https.
    if (scheme_of(from) == "https" && scheme_of(to) == "http") {
        return std::string("a redirect from https to plain http is not allowed");
    }
    return std::nullopt;
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {421, "Misdirected Request"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
    };
    auto it = phrases.find(status);
    // 404 gives "404 Not Found"; a code not in the table gives just its number.
    return it == phrases.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

std::expected<Net, std::string> Net::create(NetOptions options) {
    static std::once_flag once;
    static CURLcode global_rc = CURLE_OK;
    // libcurl's global setup runs once per process; its result is kept, so each later create
    // reports the same failure.
    std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global_rc)));
    CURL* h = curl_easy_init();
    CURLM* m = curl_multi_init();
    if (!h || !m) {
        if (h) curl_easy_cleanup(h);
        if (m) curl_multi_cleanup(m);
        return std::unexpected(std::string("the HTTP client could not be created"));
    }
    return Net(std::move(options), h, m);
}

Net::Net(Net&& other) noexcept : options_(std::move(other.options_)), curl_(other.curl_), multi_(other.multi_) {
    // The moved-from object gives up both handles, so its destructor does not free them a second
    // time.
    other.curl_ = nullptr;
    other.multi_ = nullptr;
}

Net::~Net() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Each turn of the loop is one hop: it either sets the result and breaks, or takes the redirect
// target and continues. Refusals and redirect problems are reported as SendFailed with a text.
GetResult Net::get(const std::string& url, const std::string& range, const std::vector<std::string>& headers,
                   const GetWait& wait, const HeadFn& on_head, const DataFn& on_data) {
    if (auto why = refuse_scheme(url, options_.allow_http)) {
        return {GetEnd::SendFailed, "refusing to fetch '" + url + "': " + *why};
    }
    CURL* curl = static_cast<CURL*>(curl_);
    curl_slist* list = nullptr;
    // libcurl does not copy the list, so it has to live until the last hop is over.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());

    Transfer t;
    t.wait = &wait;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.curl = curl;
    t.limits = options_.limits;
    t.started = Clock::now();
    std::string current = url;
    GetResult result;
    for (int hop = 0;; ++hop) {
        curl_easy_reset(curl);  // keeps the connection cache
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
        // Left to libcurl, redirects would bypass refuse_redirect and the hop count.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.limits.connect.count()));
        // The bytes on the wire are the bytes that were signed and hashed.
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // The reset clears all options, so the range and the extra headers are set again on each
        // hop and reach the final server too.
        if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // Without this libcurl would not call on_progress, and neither the limits nor a cancel
        // during a silent wait would take effect.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

        t.hop_started = Clock::now();
        t.redirecting = false;
        t.head = ResponseHead{};
        std::string multi_error;
        CURLcode rc = drive(static_cast<CURLM*>(multi_), curl, multi_error);
        std::string detail = !multi_error.empty() ? multi_error
                             : errbuf[0]          ? std::string(errbuf)
                                                  : std::string(curl_easy_strerror(rc));

        // Looked at first, because a callback's abort also makes libcurl report an error of its
        // own.
        if (t.stop) {
            result = {*t.stop, ""};
        } else if (rc != CURLE_OK) {
            // Without a head the request itself failed. Afterwards, a body shorter than announced
            // is kept apart as BodyCut, so download_once can judge it by length.
            if (!t.head_seen) result = {GetEnd::SendFailed, detail};
            else if (rc == CURLE_PARTIAL_FILE) result = {GetEnd::BodyCut, detail};
            else result = {GetEnd::ReadFailed, detail};
        } else if (t.redirecting) {
            char* next = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
            if (!next) {
                result = {GetEnd::SendFailed, "a redirect without a usable location"};
            } else if (auto why = refuse_redirect(current, next, options_.allow_http)) {
                result = {GetEnd::SendFailed, "refusing the redirect to '" + std::string(next) + "': " + *why};
            } else if (hop + 1 > kMaxRedirects) {
                result = {GetEnd::SendFailed, "too many redirects"};
            } else {
                // Copies the target, which belongs to the handle, before the next hop resets it.
                current = next;
                continue;
            }
        } else {
            result = {GetEnd::Complete, ""};
        }
        break;
    }
    // The handle outlives this call, so it must drop its pointers to the local Transfer, the error
    // buffer and the header list freed next.
    curl_easy_reset(curl);
    curl_slist_free_all(list);
    return result;
}

}  // namespace feed
