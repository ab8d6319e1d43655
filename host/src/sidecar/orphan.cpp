/*
 * Writes and removes this run's record and, in cleanup, goes through the records other runs left.
 * A run record is judged by its host process: while that lives the record stays, otherwise the
 * record is removed and the run's processes are killed by run id. A legacy record holds only a
 * pid, so legacy_verdict must first find no reason to spare that process. Start times and the
 * process's executable guard against a pid that now belongs to something else.
 */
#include "sidecar/orphan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "diagnostics/event.h"
#include "diagnostics/sidecar_output_intake.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/token.h"

namespace sidecar::orphan {
namespace fs = std::filesystem;
namespace id = sidecar::sidecar_identity;

namespace {

// Takes digits with at most one leading plus, which from_chars itself would refuse. The whole text
// must be used and the value must fit T: 4294967296 fails for a 32-bit pid.
template <typename T>
bool parse_decimal(std::string_view s, T& out) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The words are views into text, so text must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Text that is not valid UTF-8 counts as unreadable, and cleanup then leaves its file in place. An
// empty file reads as empty text, which parse_record calls unparseable.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!diagnostics::utf8_lossy::valid(text)) return std::nullopt;
    return text;
}

// canonical fails for a path that no longer exists; the path as given is then compared instead.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Each record that parses ends in one of these events during cleanup, with the action taken and
// the number of processes it concerned.
void recovered(std::uint32_t pid, const char* action, std::int64_t processes) {
    diag::emit("orphan.recovered", diagnostics::LEVEL_WARN, "orphaned sidecar handled",
               {{"pid", pid}, {"action", action}, {"processes", processes}});
}

}  // namespace

Parsed parse_record(std::string_view text) {
    auto w = words(text);
    std::uint32_t pid = 0;
    if (w.empty() || !parse_decimal(w[0], pid)) return Unparseable{};
    // Four words with a bad field fall through to the legacy form: "4120 9f3c 4001 77" is a run
    // record, "4120 xyz 4001 77" is legacy pid 4120.
    if (w.size() == 4) {
        RunRecord r;
        r.service_pid = pid;
        bool hex = !w[1].empty() && std::all_of(w[1].begin(), w[1].end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        });
        if (hex && parse_decimal(w[2], r.host_pid) && parse_decimal(w[3], r.host_start_us)) {
            r.run_id = std::string(w[1]);
            return r;
        }
    }
    return LegacyRecord{pid};
}

// parse_record reads this back only if the run id is one non-empty hexadecimal word; an empty id
// would leave three words and so a legacy record.
std::string record_text(const RunRecord& r) {
    return std::to_string(r.service_pid) + " " + r.run_id + " " + std::to_string(r.host_pid) + " " +
           std::to_string(r.host_start_us);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up pass unchanged; as negative chars they would count as
    // below 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

fs::path record_path(const fs::path& data_dir, std::string_view run_id) {
    return data_dir / RECORD_DIR / (std::string(run_id) + ".pid");
}

void write(const fs::path& data_dir, std::uint32_t service_pid) {
    RunRecord r;
    r.service_pid = service_pid;
    r.run_id = id::run_id::RUN();
    r.host_pid = static_cast<std::uint32_t>(::getpid());
    // If the start time cannot be read it stays 0, which cleanup takes as unknown and then goes by
    // the host pid alone.
    if (auto info = id::proc_info(r.host_pid)) r.host_start_us = info->start_us;
    const fs::path path = record_path(data_dir, r.run_id);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The directory is closed to other users before the record is created in it.
    if (!ec) fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!ec) {
        // Replaced atomically, so a cleanup never reads half a record.
        fs::path tmp = path;
        // The name now ends in ".pid.tmp", so all_records passes over a temporary file left by a
        // crash.
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << record_text(r);
            out.flush();
            // EIO stands in when errno is 0, so a failed write still leaves ec set and the rename
            // is skipped.
            if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
        }
        if (!ec) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (!ec) fs::rename(tmp, path, ec);
        if (ec) {
            // A separate code, so that ec keeps the first error for the console line.
            std::error_code ignore;
            fs::remove(tmp, ignore);
        }
    }
    if (ec) diag::console("[orphan] failed to write " + path.string() + ": " + ec.message());
}

void delete_record(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove(record_path(data_dir, id::run_id::RUN()), ec);
}

// own is compared as a path, without resolving links, so it must be built from the same data
// directory as the listing.
std::vector<fs::path> all_records(const std::vector<fs::path>& listing, const fs::path& own) {
    std::vector<fs::path> out;
    for (const auto& p : listing)
        if (p.extension() == ".pid" && p != own) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> orphan_images(const fs::path& exe) {
    std::vector<fs::path> out{exe};
    fs::path folder = exe.parent_path();
    // One way only: this edition also accepts the other's service in the neighbouring folder,
    // while an exe in any other folder adds nothing.
    if (folder.filename() == "sonvex-ornit-sidecar")
        out.push_back(sidecar_in(folder.parent_path(), "sonvex-plenda-sidecar"));
    return out;
}

// An empty running path, as running_program gives on failure, matches no real program, so the file
// name alone decides.
bool is_host_program(const fs::path& exe, const fs::path& running) {
    const fs::path name = exe.filename();
    return canonical_or_same(exe) == canonical_or_same(running) ||
           std::find(HOST_PROGRAMS.begin(), HOST_PROGRAMS.end(), name.string()) != HOST_PROGRAMS.end();
}

// A zombie has already ended and can own no service, so it does not count.
bool is_live_host(std::uint32_t pid, const fs::path& running) {
    if (pid == 0) return false;
    auto info = id::proc_info(pid);
    if (!info || info->zombie) return false;
    auto exe = id::exec_path(pid);
    return exe && is_host_program(*exe, running);
}

fs::path running_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

// The checks run in order and the first reason found is returned; none means the caller may kill.
std::optional<std::string> legacy_verdict(std::uint32_t pid, const std::vector<fs::path>& images) {
    auto info = id::proc_info(pid);
    if (!info) return "not running (or not readable)";
    auto path = id::exec_path(pid);
    // The image path serves only when the exec path cannot be read.
    if (!path) path = id::image_path(pid);
    if (!path) return "neither its exec path nor its image is readable";
    auto from = [&](const char* verdict) { return std::string(verdict) + " (started from " + *path + ")"; };
    if (info->zombie) return from("a zombie");
    // Orphans are re-parented to init or to the session's sub-reaper, so only a parent that is one
    // of our hosts, alive, makes the service someone's.
    if (is_live_host(info->ppid, running_program())) return from("not an orphan: its parent is alive");
    // A marked process is not for the legacy path; cleanup reaches tagged runs by their run id.
    if (id::marker_of(pid)) return from("carries an SONVEX-301 identity");
    // Both sides are resolved, so an installation reached through a symbolic link still matches.
    const fs::path mine = canonical_or_same(*path);
    bool matches = std::any_of(images.begin(), images.end(),
                               [&](const fs::path& image) { return canonical_or_same(image) == mine; });
    if (!matches) return from("not this bundle's sidecar executable");
    return std::nullopt;
}

void cleanup(const fs::path& data_dir, const std::vector<fs::path>& images, const KillTimings& timings) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path legacy = data_dir / LEGACY_RECORD;
    if (fs::is_regular_file(legacy, ec)) candidates.push_back(legacy);
    std::vector<fs::path> listing;
    // A missing directory sets ec and the loop does not start; an error while advancing ends it
    // with the entries found so far.
    for (fs::directory_iterator it(data_dir / RECORD_DIR, ec), end; !ec && it != end; it.increment(ec)) {
        // An error code of its own, so that one entry that cannot be examined does not end the
        // listing.
        std::error_code kind_ec;
        if (it->is_regular_file(kind_ec)) listing.push_back(it->path());
    }
    for (auto& p : all_records(listing, record_path(data_dir, id::run_id::RUN()))) candidates.push_back(p);

    for (const auto& path : candidates) {
        auto text = read_text(path);
        if (!text) continue;  // unreadable: left for a later start
        Parsed parsed = parse_record(*text);
        std::error_code ignore;
        if (std::holds_alternative<Unparseable>(parsed)) {
            // Removed, so that the same broken record is not reported again at the next start.
            fs::remove(path, ignore);
            diag::console("[orphan] pid file unreadable: " + orphan::quoted(*text));
            diag::emit("orphan.pidfile_error", diagnostics::LEVEL_WARN, "sidecar pid file unreadable",
                       {{"error_class", "unparseable"}});
            continue;
        }
        if (const auto* run = std::get_if<RunRecord>(&parsed)) {
            auto host = id::proc_info(run->host_pid);
            // A pid alone may have been reused: if the record says host 4001 started at 1000 and
            // 4001 now shows 5000, that host is gone. With a recorded 0 any living process at that
            // pid spares the run.
            bool alive = host && !host->zombie && (run->host_start_us == 0 || host->start_us == run->host_start_us);
            if (alive) {
                diag::console("[orphan] run " + run->run_id + " belongs to a LIVE app (pid " +
                              std::to_string(run->host_pid) + ") sharing this data dir - leaving it");
                recovered(run->service_pid, "skipped_live", 0);
                continue;
            }
            fs::remove(path, ignore);
            // Processes are found by run id; the recorded service pid only goes into the event.
            std::uint64_t found = id::kill_run(run->run_id, timings);
            if (found == 0) {
                recovered(run->service_pid, "pidfile_cleared", 0);
            } else {
                diag::console("[orphan] killed " + std::to_string(found) + " leftover sidecar process(es) of run " +
                              run->run_id);
                recovered(run->service_pid, "killed", static_cast<std::int64_t>(found));
            }
            continue;
        }
        const auto pid = std::get<LegacyRecord>(parsed).pid;
        fs::remove(path, ignore);
        // Taken before the verdict, so the start time belongs to the process that is judged; one
        // that takes over the pid later would have another.
        auto start = id::proc_info(pid);
        if (auto verdict = legacy_verdict(pid, images)) {
            diag::console("[orphan] legacy pid " + std::to_string(pid) + " left alone: " + *verdict);
            recovered(pid, "pidfile_cleared", 0);
            continue;
        }
        diag::console("[orphan] killing pre-SONVEX-301 orphaned sidecar pid=" + std::to_string(pid));
        std::optional<id::Registered> registered;
        // Without a start time nothing is registered, and the bare pid is not passed on.
        if (start) registered = id::Registered{pid, start->start_us};
        auto report = id::terminate(id::kill_untagged(), registered, timings);
        // The count is 1 either way, since a legacy record names a single process; any survivor
        // makes it kill_failed.
        recovered(pid, report.survivors.empty() ? "killed" : "kill_failed", 1);
    }
}

}  // namespace sidecar::orphan
