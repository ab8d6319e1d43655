/*
 * Collects the logs, the redacted configuration and the service's health, describes them in a
 * manifest and packs everything into one ZIP archive. export_bundle drives it: each log is held in
 * memory from read_logs on, so the size and digest in the manifest belong to the very bytes that
 * are archived. The recorder's global state, when there is one, supplies the directory and the
 * drop counts. The archive grows under the partial name, and the rename comes last, after the
 * writer has finished.
 */
#include "diagnostics/bundle_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostics/bundle_config.h"
#include "diagnostics/bundle_manifest.h"
#include "diagnostics/bundle_zip.h"
#include "diagnostics/global.h"
#include "diagnostics/sink.h"
#include "diagnostics/utf8.h"

namespace diagnostics::bundle {

namespace fs = std::filesystem;

namespace {

// The whole file, or none when it cannot be opened as a regular file or read.
std::optional<std::string> read_regular_file(const fs::path& path) {
    // No following a link that replaced the file after the listing; no blocking on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string content;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // Set only at end of file, so a read error midway gives none and not a shortened
                // log.
                out = std::move(content);
                break;
            }
            content.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// An explicit directory wins, then the one the running recorder writes to; the one derived from
// data_dir serves when no recorder state exists.
fs::path chosen_diag_dir(const ExportParams& p) {
    if (p.diag_dir) return *p.diag_dir;
    if (const global::DiagState* state = global::DIAG()) return state->dir;
    return global::resolve_diag_dir(p.data_dir);
}

// Without recorder state the manifest keeps its defaults: no drops, no reason, no salt. Otherwise
// the drop count is the sum of separate counters. Relaxed loads are enough because the sum is only
// reported and orders nothing else.
void add_recorder_facts(ManifestMeta& meta) {
    const global::DiagState* state = global::DIAG();
    if (state == nullptr) return;
    meta.degraded_reason = state->recorder.degraded_reason();
    std::uint64_t dropped = global::POST_DROPPED.load(std::memory_order_relaxed) +
                            state->service_dropped.load(std::memory_order_relaxed);
    if (state->recorder.sink()) dropped += state->recorder.sink()->dropped();
    if (state->web_sink) dropped += state->web_sink->dropped();
    meta.dropped_events = dropped;
    meta.salt_present = state->salt.has_value();
}

}  // namespace

bool is_bundled_log_name(std::string_view name) {
    // The ".log" may stand anywhere, so rotated names pass: "sonvex-a.log.1" is taken,
    // "sonvex-a.log.corrupt-1" is not.
    return name.starts_with("sonvex-") && name.find(".log") != std::string_view::npos &&
           name.find(".corrupt-") == std::string_view::npos;
}

std::vector<LogFile> read_logs(const fs::path& diag_dir) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(diag_dir.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            // The test uses the cleaned name, but the raw one is kept, because only the raw bytes
            // open the file.
            if (!is_bundled_log_name(utf8::to_valid(name))) continue;
            struct stat st {};
            // lstat reports a link as a link, so it is dropped here; read_regular_file checks
            // again on the open descriptor, since the file can change in between.
            if (::lstat((diag_dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            names.push_back(std::move(name));
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting gives the manifest and the archive the same order on each
    // export.
    std::sort(names.begin(), names.end());
    std::vector<LogFile> logs;
    for (const auto& name : names) {
        auto content = read_regular_file(diag_dir / name);
        if (!content) continue;  // gone since the listing (a rotation), or unreadable
        logs.push_back(LogFile{"logs/" + utf8::to_valid(name), std::move(*content)});
    }
    return logs;
}

// "a/b.zip" and "a/b" both give "a/b.zip.partial". It stays in the destination's directory, so the
// final rename does not cross file systems.
fs::path partial_path(const fs::path& dest) {
    fs::path out = dest;
    out.replace_extension("zip.partial");
    return out;
}

std::string pretty_json(const nlohmann::json& value) {
    try {
        // dump throws on a string that is not valid UTF-8; the export then goes on with an empty
        // object.
        return value.dump(2);
    } catch (...) {
        return "{}";
    }
}

std::expected<std::string, std::string> export_bundle(const ExportParams& p) {
    const fs::path diag_dir = chosen_diag_dir(p);
    std::vector<LogFile> logs = read_logs(diag_dir);
    std::vector<IncludedFile> included;
    // Digests must be taken here, before the contents are moved into the archive below.
    for (const auto& log : logs) included.push_back(IncludedFile::from_contents(log.entry_name, log.content));

    // The salt comes from the same directory as the logs, so a root reference here can be matched
    // with the ones in them.
    const nlohmann::json config = redacted_config(p.data_dir, p.include_names, root_refs(read_salt_file(diag_dir)));
    const nlohmann::json health = p.health ? p.health(p.port) : unreachable_health();

    ManifestMeta meta;
    auto [secs, millis] = wall_clock_now();
    meta.exported_at = rfc3339_utc(secs, millis);
    meta.app_version = p.app_version;
    meta.build_variant = p.build_variant;
    meta.os = p.platform.os;
    meta.os_version = p.platform.os_version;
    meta.arch = p.platform.arch;
    HealthFigures figures = health_figures(health);
    meta.device = figures.device;
    meta.files_indexed = figures.files_indexed;
    meta.fts5_rows = figures.fts5_rows;
    meta.selected = global::LAUNCH_ID();
    // A missing or unreadable host log counts as empty text, which leaves just this run's id.
    meta.launches = scan_launch_ids(read_regular_file(diag_dir / global::HOST_LOG).value_or(""), meta.selected);
    add_recorder_facts(meta);
    std::string manifest = build_manifest_json(meta, included);

    const fs::path partial = partial_path(p.dest);
    auto writer = ZipWriter::create(partial);
    if (!writer) return std::unexpected("create zip: " + writer.error());
    // Puts the entry's name before libzip's text, so the caller sees which entry failed.
    auto add = [&](const std::string& name, std::string content) -> std::expected<void, std::string> {
        if (auto added = writer->add(name, std::move(content)); !added) {
            return std::unexpected("zip " + name + ": " + added.error());
        }
        return {};
    };
    // On this and each later early return the writer's destructor discards the archive; the
    // destination has not been touched yet.
    if (auto r = add("manifest.json", std::move(manifest)); !r) return std::unexpected(r.error());
    for (auto& log : logs) {
        if (auto r = add(log.entry_name, std::move(log.content)); !r) return std::unexpected(r.error());
    }
    if (auto r = add("config.redacted.json", pretty_json(config)); !r) return std::unexpected(r.error());
    if (auto r = add("health.json", pretty_json(health)); !r) return std::unexpected(r.error());
    // Entry data is compressed and written only now, so a full disk shows up here and not in add.
    if (auto done = writer->finish(); !done) return std::unexpected("finish zip: " + done.error());

    // Must follow finish(): before it the partial file holds no complete archive. rename replaces
    // an older bundle in one step.
    if (::rename(partial.c_str(), fs::path(p.dest).c_str()) != 0) {
        return std::unexpected("finalize zip: " + std::string(std::strerror(errno)));
    }
    return p.dest;
}

}  // namespace diagnostics::bundle
