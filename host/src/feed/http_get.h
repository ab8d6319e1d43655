// One GET over HTTPS with libcurl, driven to its end on the calling thread: redirects are followed
// by hand so every hop passes the scheme rule (https only; plain http only when the caller allows
// it, and never after https), bodies arrive undecoded, and the progress callback enforces the
// cancel flag and the time limits. The transfer is driven in short polls, so that callback runs
// several times a second even while nothing arrives. Shared by the models heal and the updater.
// A Net belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

struct NetLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds head{30'000};           // from sending to the response head
    std::chrono::milliseconds small_chunk{30'000};    // small fetch: the wait for each chunk
    std::chrono::milliseconds small_total{60'000};    // small fetch: the whole request
    std::chrono::milliseconds archive_chunk{60'000};  // archive download: the wait for each chunk
};

struct NetOptions {
    std::string user_agent;
    bool allow_http = false;               // plain http for the first request and redirects from http
    std::string server = "model server";  // how messages name the other end
    std::string log_tag = "[models-heal]";
    NetLimits limits;
};

// The scheme rule: none when the URL may be fetched, else why not.
std::optional<std::string> refuse_scheme(std::string_view url, bool allow_http);
// A redirect must pass the scheme rule and may not leave https for http.
std::optional<std::string> refuse_redirect(std::string_view from, std::string_view to, bool allow_http);

struct ResponseHead {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    const std::string* header(const std::string& lower_name) const;
};

enum class GetEnd {
    Complete,        // the body ended normally
    Cancelled,       // the cancel flag was seen
    HeadTimeout,     // no response head within the head limit
    Stalled,         // no chunk within the chunk limit
    TooLong,         // the whole request passed its overall limit
    StoppedByCaller, // on_head or on_data answered false
    SendFailed,      // no response head: connection, TLS, refused scheme or redirect
    ReadFailed,      // the body could not be read
    BodyCut,         // the connection closed before the announced length
};

struct GetResult {
    GetEnd end = GetEnd::Complete;
    std::string detail;  // the client's error text or the refusal
};

struct GetWait {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::milliseconds chunk{30'000};
    std::optional<std::chrono::milliseconds> total;
};

using HeadFn = std::function<bool(const ResponseHead&)>;
using DataFn = std::function<bool(std::span<const std::uint8_t>)>;

class Net {
public:
    static std::expected<Net, std::string> create(NetOptions options);
    Net(Net&& other) noexcept;
    Net& operator=(Net&&) = delete;
    ~Net();

    const NetOptions& options() const { return options_; }

    // range: "START-" or empty. on_head sees the final response's head once; on_data each chunk.
    GetResult get(const std::string& url, const std::string& range, const std::vector<std::string>& headers,
                  const GetWait& wait, const HeadFn& on_head, const DataFn& on_data);

private:
    Net(NetOptions options, void* easy, void* multi) : options_(std::move(options)), curl_(easy), multi_(multi) {}
    NetOptions options_;
    void* curl_ = nullptr;   // CURL*: one request at a time
    void* multi_ = nullptr;  // CURLM*: drives it, and keeps connections between requests
};

// "404 Not Found"; the number alone for a status without a standard phrase.
std::string status_text(long status);

}  // namespace feed
