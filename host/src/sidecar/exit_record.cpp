/*
 * Turns the end of a process into a JSON file and a diagnostics record. record_async starts a
 * detached thread that runs record_now, then signals Done, then reports the outcome. record_now
 * decodes the wait status, gives the error output a short time to close, makes the folder, prunes
 * old records and puts the new file in place through a temporary name. Its failures come back in
 * Outcome::error. Done is the state shared with the waiting thread.
 */
#include "sidecar/exit_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "diagnostics/event.h"
#include "diagnostics/thread_name.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/sys_error.h"

namespace sidecar::sidecar_exit {
namespace fs = std::filesystem;

// Raw 139 is 0x8b: the low 7 bits give signal 11, and bit 7, the core dump mark, is left out. A
// low part of 0x7f marks a stopped process, which has neither signal nor code.
std::optional<std::int64_t> signal_of(int raw) {
    int low = raw & 0x7f;
    if (low == 0 || low == 0x7f) return std::nullopt;
    return low;
}

// Raw 768 is 0x300: the low 7 bits are 0, so the process exited by itself, with code 3.
std::optional<std::int64_t> code_of(int raw) {
    if ((raw & 0x7f) != 0) return std::nullopt;
    return (raw >> 8) & 0xff;
}

// An absent signal or code becomes a bare null, so both keys are present in the text. The two
// string values are escaped; the numbers need no escaping.
std::string record_json(std::string_view launch_id, std::uint32_t gen, std::optional<std::int64_t> signal,
                        std::optional<std::int64_t> code, bool fault_dump, std::string_view at) {
    auto opt = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
    std::string out = "{\"v\":1,\"launch_id\":\"";
    diagnostics::event::json_escape_into(out, launch_id);
    out += "\",\"gen\":" + std::to_string(gen) + ",\"signal\":" + opt(signal) + ",\"code\":" + opt(code) +
           ",\"fault_dump\":" + (fault_dump ? "true" : "false") + ",\"at\":\"";
    diagnostics::event::json_escape_into(out, at);
    out += "\"}";
    return out;
}

std::optional<std::uint32_t> record_generation(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 5);
    if (stem.starts_with('+')) stem.remove_prefix(1);
    // The digit check turns away a second sign and names such as "a.json". "7.json.tmp" has
    // already failed the suffix test, so temporary files do not count as records.
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t gen = 0;
    auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), gen);
    // Digits alone do not guarantee a fit: "4294967296.json" is one past the 32-bit range and
    // yields none.
    if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
    return gen;
}

// keep must be at least 1, since keep - 1 is computed unsigned. With keep 64, 63 records lose
// nothing, 64 lose one and 70 lose seven. Names that are not records are passed over and so are
// not deleted.
std::vector<std::string> records_to_prune(std::vector<std::string> names, std::size_t keep) {
    std::vector<std::pair<std::uint32_t, std::string>> records;
    for (auto& n : names)
        if (auto g = record_generation(n)) records.emplace_back(*g, std::move(n));
    std::vector<std::string> out;
    if (records.size() < keep) return out;
    // Pairs sort by the number first, so generation 9 goes before 10, which sorting by name would
    // reverse.
    std::sort(records.begin(), records.end());
    // Room for the one about to be written: keep the newest keep - 1.
    std::size_t remove = records.size() - (keep - 1);
    for (std::size_t k = 0; k < remove; ++k) out.push_back(records[k].second);
    return out;
}

// The flag stays set, so a wait_for that begins after this call returns at once instead of missing
// the signal.
void Done::send() {
    std::lock_guard lock(mutex_);
    sent_ = true;
    cv_.notify_all();
}

void Done::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

Done::Wait Done::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return sent_ || closed_; });
    // Sent is tested before closed, so an attempt that finished counts as Arrived even if close
    // was called too.
    if (sent_) return Wait::Arrived;
    return closed_ ? Wait::Closed : Wait::TimedOut;
}

namespace {

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (ms < 0) ms = 0;  // a clock before 1970 counts as 0 s
    return diagnostics::rfc3339_utc(ms / 1000, static_cast<std::uint32_t>(ms % 1000));
}

std::optional<int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal that interrupts the write before any byte went out is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

Outcome record_now(const fs::path& data_dir, const std::string& launch_id, std::uint32_t gen, const Exit& exit,
                   const std::shared_ptr<diagnostics::StderrTail>& tail, Options options) {
    Outcome out;
    // With no status there is nothing to decode, so a failed wait leaves no file, only the error
    // for the report.
    if (const auto* failed = std::get_if<std::string>(&exit)) {
        out.error = "wait: " + *failed;
        return out;
    }
    const int raw = std::get<int>(exit);
    out.signal = signal_of(raw);
    out.code = code_of(raw);

    // A fault dump may still be on its way through the error pipe after the process has ended, so
    // the flag is read only once the tail is closed or the time is up. With the defaults that is a
    // look every 10 ms for up to 750 ms. Without a tail there is no wait and fault_dump is false.
    // The steady clock keeps changes of the system time from stretching the wait.
    const auto until = std::chrono::steady_clock::now() + options.stderr_wait;
    while (tail && !tail->closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(options.poll);
    out.fault_dump = tail && tail->fault_dump();
    const std::string at = now_rfc3339();

    const fs::path folder = data_dir / "sidecar_exits" / launch_id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        out.error = std::string(error_kind_name(ec.value()));
        return out;
    }
    // Both folders are narrowed to their owner. Failing at this does not stop the record: the
    // error is cleared below.
    for (const fs::path& d : {folder.parent_path(), folder}) fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
    ec.clear();

    std::vector<std::string> names;
    bool listed = true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // A listing that broke off may lack the names that decide which records are oldest, so nothing
    // is pruned from it.
    if (ec) listed = false;
    if (listed) {
        for (const auto& n : records_to_prune(std::move(names))) {
            std::error_code ignore;
            fs::remove(folder / n, ignore);
        }
    }

    const std::string name = std::to_string(gen) + ".json";
    // The text goes to a temporary name first, so a reader of the final name does not meet a
    // half-written record. Both names lie in one folder, which keeps the rename within one file
    // system.
    const fs::path tmp = folder / (name + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.error = std::string(error_kind_name(errno));
        return out;
    }
    // The error number is returned by value, so the close below cannot overwrite it through errno.
    auto failed = write_all(fd, record_json(launch_id, gen, out.signal, out.code, out.fault_dump, at));
    ::close(fd);
    if (failed) {
        out.error = std::string(error_kind_name(*failed));
        return out;
    }
    if (::rename(tmp.c_str(), (folder / name).c_str()) != 0) {
        out.error = std::string(error_kind_name(errno));
        return out;
    }
    return out;
}

void Outcome::report(std::uint32_t gen) const {
    auto opt = [](std::optional<std::int64_t> v) { return v ? diag::FieldValue(*v) : diag::FieldValue::null(); };
    diag::Fields fields{{"gen", gen}, {"signal", opt(signal)}, {"code", opt(code)}, {"fault_dump", fault_dump}};
    if (!error) {
        fields.emplace("outcome", "written");
        diag::post_host("sidecar.exit_record", diagnostics::LEVEL_INFO, "sidecar exit recorded", std::move(fields));
    } else {
        fields.emplace("outcome", "failed");
        fields.emplace("error", *error);
        diag::post_host("sidecar.exit_record", diagnostics::LEVEL_WARN, "sidecar exit not recorded",
                        std::move(fields));
    }
}

void report_late(std::uint32_t gen) {
    diag::post_host("sidecar.exit_record", diagnostics::LEVEL_WARN, "sidecar respawned before its exit was recorded",
                    {{"gen", gen}, {"outcome", "late"}});
}

std::shared_ptr<Done> record_async(fs::path data_dir, std::string launch_id, std::uint32_t gen, Exit exit,
                                   std::shared_ptr<diagnostics::StderrTail> tail, Options options) {
    auto done = std::make_shared<Done>();
    try {
        std::thread([=]() mutable {
            diagnostics::set_current_thread_name("sidecar-exit-record");
            Outcome outcome = record_now(data_dir, launch_id, gen, exit, tail, options);
            // Signalled before reporting, so the waiting side is not held up by the log. Arrived
            // therefore means the attempt is over, not that it succeeded; the outcome goes only to
            // the report.
            done->send();
            outcome.report(gen);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread could be started, so nothing will call send. Closing lets the waiter return at
        // once with Closed instead of sitting out its limit.
        Outcome outcome;
        outcome.error = std::string("thread: ") + e.what();
        done->close();
        outcome.report(gen);
    }
    return done;
}

}  // namespace sidecar::sidecar_exit
