/*
 * Finds this run's service processes by an environment marker read from /proc, and stops them.
 * Each start is recorded in one mutex-guarded list with its tag, pid and, where readable, start
 * time; a later kill works from a copy of that list. Stopping is a loop: scan /proc, let a
 * selector pick pids, signal them, scan again, so the choice always rests on fresh markers. A
 * service must be registered before a kill by its pid can find its tag, and its record is dropped
 * once a kill leaves no survivors.
 */
#include "sidecar/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "diagnostics/sidecar_output_intake.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/token.h"

namespace sidecar::sidecar_identity {
namespace {

std::atomic<std::uint64_t> SEQ{0};
// Guards SPAWNS. Holders only copy, search or edit the list; /proc reads and the waits of a kill
// happen outside the lock, so a slow stop does not block a new registration.
std::mutex spawns_mutex;
std::vector<Spawn> SPAWNS;

std::string proc_path(std::uint32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Accepts text only when all of it is digits that fit T. On "12a" it answers false although out
// already holds 12, so the answer decides, not the value; on overflow out keeps its old value.
template <typename T>
bool parse_uint(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::uint64_t boot_time_s() {
    // Read once, on first use. If the line cannot be read the base stays 0: start times then count
    // from boot, but still compare correctly with each other because all of them share this base.
    static const std::uint64_t btime = [] {
        std::uint64_t value = 0;
        if (auto text = read_proc_file("/proc/stat")) {
            auto pos = text->find("\nbtime ");
            // The leading newline ties the match to the start of a line; the 7 below is the length
            // of this search text.
            if (pos != std::string::npos) {
                auto start = pos + 7;
                auto end = text->find('\n', start);
                parse_uint(std::string_view(*text).substr(start, end - start), value);
            }
        }
        return value;
    }();
    return btime;
}

std::uint64_t ticks_to_epoch_us(std::uint64_t ticks) {
    static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    // Multiplying before dividing keeps fractions of a second: with boot at 1,700,000,000 s, 250
    // ticks at 100 Hz are 2,500,000 us, giving 1,700,000,002,500,000.
    return boot_time_s() * 1'000'000ULL + ticks * 1'000'000ULL / static_cast<std::uint64_t>(hz);
}

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Pid 0 is skipped because kill() would take it as the host's own process group. The result of
// kill() is not looked at: terminate learns what is left from its next scan.
void send(const std::vector<std::uint32_t>& pids, int sig) {
    for (auto pid : pids)
        if (pid > 0) ::kill(static_cast<pid_t>(pid), sig);
}

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        // Files under /proc report no useful size, so the text is read until the end rather than
        // sized in advance.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<StatInfo> parse_stat(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields are counted from 1 over the whole line; the words here start at field 3 (state).
    constexpr std::size_t kState = 0, kPpid = 1, kFlags = 6, kStartTime = 19, kEnvEnd = 48;
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Stops after 49 words, index 48 being the last one used. Index k is field k + 3 of the line,
    // so kStartTime 19 is field 22 and kEnvEnd 48 is field 51.
    while (i < rest.size() && words.size() <= kEnvEnd) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j > i) words.push_back(rest.substr(i, j - i));
        i = j;
    }
    if (words.size() <= kStartTime || words[kState].size() != 1) return std::nullopt;
    StatInfo info;
    info.state = words[kState][0];
    if (!parse_uint(words[kPpid], info.ppid) || !parse_uint(words[kFlags], info.flags) ||
        !parse_uint(words[kStartTime], info.start_ticks))
        return std::nullopt;
    std::uint64_t env_end = 0;
    // A shorter line or an unreadable number leaves env_end unset, which is different from 0:
    // unset means there is nothing to wait for, 0 means the environment may still appear.
    if (words.size() > kEnvEnd && parse_uint(words[kEnvEnd], env_end)) info.env_end = env_end;
    return info;
}

// The order matters: zombies and kernel threads have no memory of their own and also show an
// environment end of 0, so testing that first would make the caller wait for something that never
// comes.
EmptyEnviron empty_environ(const StatInfo& stat) {
    if (stat.zombie()) return EmptyEnviron::Gone;
    if (stat.kernel_thread()) return EmptyEnviron::NoEnvironment;
    // An environment in place that reads empty is an empty environment; a kernel too old to say
    // gives nothing to wait for.
    if (!stat.env_end || *stat.env_end != 0) return EmptyEnviron::NoEnvironment;
    return EmptyEnviron::Unsettled;
}

std::optional<std::string> marker_from_environ(std::string_view block) {
    std::size_t i = 0;
    // The "=" is part of the prefix so that a longer variable name with the same beginning does
    // not match.
    const std::string prefix = std::string(MARKER_VAR) + "=";
    while (i < block.size()) {
        auto end = block.find('\0', i);
        if (end == std::string_view::npos) end = block.size();
        std::string_view entry = block.substr(i, end - i);
        if (entry.empty()) break;
        if (entry.starts_with(prefix)) return diagnostics::utf8_lossy::decode(entry.substr(prefix.size()));
        i = end + 1;
    }
    return std::nullopt;
}

std::string pid_list(const std::vector<std::uint32_t>& pids) {
    std::string out = "[";
    for (std::size_t k = 0; k < pids.size(); ++k) {
        if (k) out += ", ";
        out += std::to_string(pids[k]);
    }
    return out + "]";
}

// The atomic counter gives concurrent callers different tags. The dot matters to kill_run, which
// matches on run id plus dot.
std::string tag() {
    return sidecar_identity::run_id::RUN() + "." + std::to_string(SEQ.fetch_add(1));
}

void register_spawn(std::uint32_t pid, const std::string& t) {
    Spawn s;
    s.pid = pid;
    s.tag = t;
    // The start time is read before the lock is taken. If the process cannot be read, start_known
    // stays false and a kill then finds it by its marker alone.
    if (auto info = proc_info(pid)) {
        s.start_known = true;
        s.start_us = info->start_us;
    }
    std::lock_guard lock(spawns_mutex);
    SPAWNS.push_back(std::move(s));
}

std::optional<std::string> spawn_marker(std::uint32_t pid) {
    std::lock_guard lock(spawns_mutex);
    // Searched from the newest entry, because the system may hand out a pid again while an older
    // record is still listed.
    for (auto it = SPAWNS.rbegin(); it != SPAWNS.rend(); ++it)
        if (it->pid == pid) return it->tag;
    return std::nullopt;
}

std::vector<Spawn> spawns_copy() {
    std::lock_guard lock(spawns_mutex);
    return SPAWNS;
}

std::optional<ProcInfo> proc_info(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    auto text = read_proc_file(proc_path(pid, "stat"));
    if (!text) return std::nullopt;
    auto stat = parse_stat(*text);
    if (!stat) return std::nullopt;
    // Registration and the later check both use this conversion, so the same process gives exactly
    // the same start_us and can be compared with ==.
    return ProcInfo{stat->zombie(), stat->ppid, ticks_to_epoch_us(stat->start_ticks)};
}

namespace {

// The environment block of a live process, waiting out an exec that has not put the new one in
// place yet; none when the process is gone or may not be read.
std::optional<std::string> settled_environ(std::uint32_t pid) {
    const auto until = std::chrono::steady_clock::now() + kExecSettleLimit;
    for (;;) {
        auto env = read_proc_file(proc_path(pid, "environ"));
        // Returns at once on a failed read or on any content; only an empty read needs the stat
        // line to explain it.
        if (!env || !env->empty()) return env;
        auto text = read_proc_file(proc_path(pid, "stat"));
        auto stat = text ? parse_stat(*text) : std::nullopt;
        if (!stat) return std::nullopt;
        switch (empty_environ(*stat)) {
            case EmptyEnviron::Gone:
                return std::nullopt;
            case EmptyEnviron::NoEnvironment:
                // The exec may have put the environment in place between the two reads.
                return read_proc_file(proc_path(pid, "environ"));
            case EmptyEnviron::Unsettled:
                break;
        }
        // At the limit the empty block is returned, not none: scan then lists the process without
        // a marker instead of leaving it out.
        if (std::chrono::steady_clock::now() >= until) return env;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::vector<Proc> scan() {
    std::vector<Proc> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        std::uint32_t pid = 0;
        // Skips entries that are not processes, such as "self" or "stat".
        if (!parse_uint(std::string_view(e->d_name), pid) || pid == 0) continue;
        auto env = settled_environ(pid);
        if (!env) continue;  // not ours to read, or gone
        out.push_back(Proc{pid, marker_from_environ(*env)});
    }
    ::closedir(dir);
    return out;
}

// None covers two cases: the environment could not be read, or it holds no marker.
std::optional<std::string> marker_of(std::uint32_t pid) {
    auto env = settled_environ(pid);
    if (!env) return std::nullopt;
    return marker_from_environ(*env);
}

std::optional<std::string> exec_path(std::uint32_t pid) {
    char buf[4096];
    std::string link = proc_path(pid, "exe");
    // readlink adds no terminating NUL, so the length it returns is what bounds the path.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    // The kernel appends this to the link when the program file has been removed or replaced;
    // cutting it keeps the path comparable with the one that was started.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return diagnostics::utf8_lossy::decode(path);
}

std::optional<std::string> image_path(std::uint32_t pid) {
    auto cmdline = read_proc_file(proc_path(pid, "cmdline"));
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    // A relative first word depends on the directory and search path at the start, so it is not
    // reported as a path.
    if (first.empty() || first[0] != '/') return std::nullopt;
    return diagnostics::utf8_lossy::decode(first);
}

// Every pass selects afresh, so workers forked since the last scan are caught and pids that have
// ended drop out. SIGTERM is sent once, before the grace period; processes that appear during it
// are first signalled by SIGKILL.
TerminateReport terminate(const Selector& select, std::optional<Registered> registered,
                          const KillTimings& timings) {
    auto selection = [&] {
        std::vector<std::uint32_t> ids = select(scan());
        return ids;
    };
    // Adds the registered process even when its marker does not select it, but only while its
    // start time still matches. A zombie is left out: signals do nothing to it, and it would keep
    // the loops running until its parent reaps it.
    auto add_registered = [&](std::vector<std::uint32_t>& ids) {
        if (!registered) return;
        if (std::find(ids.begin(), ids.end(), registered->pid) != ids.end()) return;
        auto info = proc_info(registered->pid);
        if (info && !info->zombie && info->start_us == registered->start_us) ids.push_back(registered->pid);
    };

    TerminateReport report;
    auto ids = selection();
    // Counted before the registered process is added, so a stop that reaches only that process
    // reports 0 found.
    report.found = ids.size();
    add_registered(ids);
    send(ids, SIGTERM);

    using clock = std::chrono::steady_clock;
    const auto grace_end = clock::now() + timings.grace;
    for (;;) {
        ids = selection();
        add_registered(ids);
        if (ids.empty()) return report;
        if (clock::now() >= grace_end) break;
        // The shorter of the two waits, so the last sleep does not run past the end of the grace
        // period.
        std::this_thread::sleep_for(std::min<clock::duration>(timings.rescan, grace_end - clock::now()));
    }
    // The selection comes before the round check: with kill_rounds 3, SIGKILL goes out in rounds 0
    // to 2, and round 3 only looks at what is left and reports it as survivors.
    for (int round = 0;; ++round) {
        ids = selection();
        add_registered(ids);
        if (round == 0) report.killed_after_grace = ids.size();
        if (ids.empty() || round >= timings.kill_rounds) {
            report.survivors = ids;
            return report;
        }
        send(ids, SIGKILL);
        std::this_thread::sleep_for(timings.kill_pause);
    }
}

namespace {

// The tags a kill of pid stops: the tags registered for pid, and those of this run's spawns whose
// own process is gone (their workers may still run).
std::set<std::string> tags_to_stop(const std::vector<Spawn>& spawns, std::uint32_t pid,
                                   const std::vector<Proc>& procs) {
    std::set<std::string> tags;
    for (const auto& s : spawns) {
        if (s.pid == pid) {
            tags.insert(s.tag);
            continue;
        }
        // Pid and tag must both match. If spawn 812 has ended and an unrelated program now has pid
        // 812, the tag differs, so the spawn counts as gone and its leftover workers are selected.
        bool alive = std::any_of(procs.begin(), procs.end(), [&](const Proc& p) {
            return p.pid == s.pid && p.marker && *p.marker == s.tag;
        });
        if (!alive) tags.insert(s.tag);
    }
    return tags;
}

std::vector<std::uint32_t> select_tagged(const std::vector<Proc>& procs, const std::set<std::string>& tags) {
    std::vector<std::uint32_t> ids;
    const auto self = self_pid();
    // The host leaves itself out, since it would carry a matching marker if it had inherited one.
    for (const auto& p : procs)
        if (p.pid != self && p.marker && tags.contains(*p.marker)) ids.push_back(p.pid);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

void kill(std::uint32_t pid, const KillTimings& timings) {
    // A snapshot for the whole stop: a service registered while this kill is running is not in it,
    // so its tag is never selected here.
    const auto spawns = spawns_copy();
    std::optional<Registered> registered;
    for (const auto& s : spawns) {
        if (s.pid == pid) {
            if (s.start_known) registered = Registered{pid, s.start_us};
            break;
        }
    }
    // The tags are worked out again on each scan, so another service of this run whose main
    // process ends during the stop has its workers included from then on.
    Selector selector = [&](const std::vector<Proc>& procs) {
        return select_tagged(procs, tags_to_stop(spawns, pid, procs));
    };
    TerminateReport report = terminate(selector, registered, timings);
    if (!report.survivors.empty()) {
        diag::console("[sidecar-kill] pid=" + std::to_string(pid) + " SURVIVORS after " +
                      std::to_string(timings.kill_rounds) + " SIGKILL rounds: " + pid_list(report.survivors));
        diag::emit("sidecar.kill_survivors", diagnostics::LEVEL_ERROR, "sidecar processes outlived the kill",
                   {{"pid", pid}, {"survivors", static_cast<std::int64_t>(report.survivors.size())}});
    } else {
        // Only reached without survivors; otherwise the records stay, so a later kill can still
        // find those tags. The new scan keeps the records of other services that are still
        // running.
        auto stopped = tags_to_stop(spawns, pid, scan());
        std::lock_guard lock(spawns_mutex);
        std::erase_if(SPAWNS, [&](const Spawn& s) { return stopped.contains(s.tag); });
    }
    diag::console("[sidecar-kill] pid=" + std::to_string(pid) + " found=" + std::to_string(report.found) +
                  " killed_after_grace=" + std::to_string(report.killed_after_grace));
}

std::uint64_t kill_run(std::string_view run_id, const KillTimings& timings) {
    if (run_id.empty() || run_id == sidecar_identity::run_id::RUN()) return 0;
    // With the dot, run "7" matches "7.0" but not "71.0".
    const std::string prefix = std::string(run_id) + ".";
    Selector selector = [&](const std::vector<Proc>& procs) {
        std::vector<std::uint32_t> ids;
        const auto self = self_pid();
        for (const auto& p : procs)
            if (p.pid != self && p.marker && p.marker->starts_with(prefix)) ids.push_back(p.pid);
        return ids;
    };
    // No registered process is passed: the list holds only this run's spawns, so another run's
    // processes are known by marker alone.
    TerminateReport report = terminate(selector, std::nullopt, timings);
    if (!report.survivors.empty()) {
        diag::console("[orphan] run " + std::string(run_id) + ": SURVIVORS after " +
                      std::to_string(timings.kill_rounds) + " SIGKILL rounds: " + pid_list(report.survivors));
        diag::emit("orphan.kill_survivors", diagnostics::LEVEL_ERROR,
                   "orphaned sidecar processes outlived the kill",
                   {{"survivors", static_cast<std::int64_t>(report.survivors.size())}});
    }
    // The number from the first scan, whether or not all of them ended; survivors are only logged.
    return report.found;
}

// For a process known by pid and start time instead of a marker. The report's found is then 0 even
// when that process was stopped.
Selector kill_untagged() {
    return [](const std::vector<Proc>&) { return std::vector<std::uint32_t>{}; };
}

}  // namespace sidecar::sidecar_identity
