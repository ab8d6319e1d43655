/*
 * Manages the shipped and the stable models folder: it judges which one to use at start-up and
 * copies the shipped set into the stable place. A folder counts as holding models by its required
 * file, and as current by its version marker. Migration builds a marked copy beside the stable
 * folder and swaps it in by renames, with a sweep at the start of the next run clearing what an
 * interrupted one left. Start-up calls check and passes its verdict to choose; filesystem failures
 * come back as error values or as "absent".
 */
#include "models_heal/models_dir.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "diagnostics/global.h"
#include "diagnostics/sidecar_output_intake.h"

namespace fs = std::filesystem;

namespace models_dir {

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim_white_space(std::string_view s) {
    // Leading and trailing white space, including the common Unicode spaces.
    auto space_len_front = [](std::string_view t) -> std::size_t {
        // White space characters take one to three bytes in UTF-8: a plain space one, U+00A0 two,
        // U+3000 three. The validity test rejects a slice that cuts through a character, so
        // trimming cannot leave half of one behind.
        for (std::size_t n : {std::size_t(3), std::size_t(2), std::size_t(1)}) {
            if (t.size() >= n && diagnostics::utf8_lossy::valid(t.substr(0, n)) &&
                diagnostics::utf8_lossy::blank(t.substr(0, n)))
                return n;
        }
        return 0;
    };
    auto space_len_back = [](std::string_view t) -> std::size_t {
        for (std::size_t n : {std::size_t(3), std::size_t(2), std::size_t(1)}) {
            if (t.size() >= n && diagnostics::utf8_lossy::valid(t.substr(t.size() - n)) &&
                diagnostics::utf8_lossy::blank(t.substr(t.size() - n)))
                return n;
        }
        return 0;
    };
    while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_len_back(s)) s.remove_suffix(n);
    return s;
}

namespace {

std::string pid_text() { return std::to_string(::getpid()); }

}  // namespace

// "No marker" covers an absent, unreadable or non-UTF-8 file alike; callers cannot tell these
// apart.
std::optional<std::string> read_marker(const fs::path& folder) {
    std::ifstream in(folder / models_heal::MARKER_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!diagnostics::utf8_lossy::valid(text)) return std::nullopt;
    return std::string(trim_white_space(text));
}

std::error_code write_marker(const fs::path& folder) {
    const fs::path final_path = folder / models_heal::MARKER_FILE;
    fs::path tmp = final_path;
    // The temporary file lies in the same folder, so the rename replaces the marker in one step
    // and a reader never sees half a tag.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << models_heal::MODELS_VERSION;
        // Buffered output may fail only when written out, so the flush has to come before the
        // test. A file that could not be opened is caught by the same test.
        out.flush();
        if (!out) {
            std::error_code ignore;
            fs::remove(tmp, ignore);
            return std::make_error_code(std::errc::io_error);
        }
    }
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
    }
    return ec;
}

bool holds_models(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / models_heal::REQUIRED_FILE, ec);
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& path) {
    // c_str() would end at the NUL and the query would silently be about a different, shorter
    // path.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for privileged users.
    // The product is formed in 128 bits and capped, so a huge volume cannot wrap round to a small
    // number.
    unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return bytes > max ? max : static_cast<std::uint64_t>(bytes);
}

std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::unexpected(ec);
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const fs::path p = it->path();
        struct stat st {};
        // lstat does not follow links, so a link to a folder is counted as a small entry and not
        // descended into, which also rules out endless loops through links.
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (S_ISDIR(st.st_mode)) {
            auto sub = dir_size(p);
            if (!sub) return sub;
            total += *sub;
        } else {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own test can see the error. Without this check a partial sum would pass as the total.
    if (ec) return std::unexpected(ec);
    return total;
}

// Existing files in the destination are overwritten, but files found only there stay, so an exact
// copy needs an empty destination. On failure the partial copy is left for the caller to remove.
std::error_code copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return ec;
    fs::directory_iterator it(source, ec), end;
    if (ec) return ec;
    for (; it != end; it.increment(ec)) {
        if (ec) return ec;
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        std::error_code kind_ec;
        // The type is read without following links, so a link to a folder goes to copy_file, which
        // takes only regular files, and ends the copy with an error.
        if (it->symlink_status(kind_ec).type() == fs::file_type::directory) {
            if (auto sub = copy_tree(from, to)) return sub;
        } else {
            // Follows a link to its target and keeps the permission bits.
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return ec;
        }
    }
    // As in dir_size, this carries an error from the last increment, which ends the loop unseen.
    return ec;
}

std::string debug_text(const MigrateOutcome& outcome) {
    if (std::holds_alternative<AlreadyCurrent>(outcome)) return "AlreadyCurrent";
    if (const auto* c = std::get_if<Copied>(&outcome)) return "Copied { bytes: " + std::to_string(c->bytes) + " }";
    return "NoSource";
}

// Uses decimal gigabytes with one digit: a need of 4,073,741,824 bytes is shown as 4.1 GB.
std::string disk_space_message(std::uint64_t need, std::uint64_t free) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Not enough free disk space to keep the sound-matching models through this update: about %.1f "
                  "GB free is needed, %.1f GB is available. Free up space and try again.",
                  static_cast<double>(need) / 1e9, static_cast<double>(free) / 1e9);
    return buf;
}

namespace {

// The process id follows this prefix. ASIDE_PREFIX begins with the same text, so one test in sweep
// finds both kinds and a second one tells them apart.
constexpr std::string_view TMP_PREFIX = "models.tmp-";
// The previous stable folder while the new copy is moved into place. It shares the sweep's
// prefix, so a run that died after the swap leaves nothing behind for long.
constexpr std::string_view ASIDE_PREFIX = "models.tmp-old-";

// Follows links, so a link whose target is gone counts as absent, as does a path that cannot be
// examined.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Removes the leftovers of earlier migrations. A run that died between moving the old stable
// folder aside and moving the new one in left no stable folder: its aside copy is put back
// instead of being removed.
void sweep(const fs::path& parent, const fs::path& stable) {
    std::error_code ec;
    // Names are gathered before anything is renamed or removed, because changing a folder while
    // iterating over it leaves open which entries are still reported.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!diagnostics::utf8_lossy::valid(name) || !name.starts_with(TMP_PREFIX)) continue;
        leftovers.push_back(it->path());
    }
    for (const auto& p : leftovers) {
        std::error_code ignore;
        // Tested anew for each leftover: once one aside copy has been put back the stable folder
        // exists, and further aside copies are removed.
        if (p.filename().string().starts_with(ASIDE_PREFIX) && !exists_following(stable)) {
            fs::rename(p, stable, ignore);
            if (!ignore) continue;
        }
        fs::remove_all(p, ignore);
    }
}

}  // namespace

std::expected<MigrateOutcome, std::string> migrate(const fs::path& shipped, const fs::path& stable,
                                                   FreeSpace free_space) {
    const fs::path parent = stable.parent_path();
    if (parent.empty()) return std::unexpected(std::string("stable models dir has no parent"));
    // Has to run before the currency test below, since it may restore the stable folder that the
    // test then finds.
    sweep(parent, stable);

    // A missing marker counts as not current here, unlike in check(), so an unmarked stable copy
    // is replaced when shipped models exist.
    if (holds_models(stable) && read_marker(stable) == models_heal::MODELS_VERSION) return AlreadyCurrent{};
    // Without shipped models an outdated stable copy is left as it is.
    if (!holds_models(shipped)) return NoSource{};

    std::error_code ec;
    // The parent must exist before free space is queried, as statvfs fails on a missing path.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("could not create " + parent.string() + ": " + ec.message());

    auto size = dir_size(shipped);
    if (!size) return std::unexpected("could not measure bundled models: " + size.error().message());

    // The sum is capped at the maximum instead of wrapping to a small need. For 3,000,000,000
    // bytes of models it is 3,000,000,000 + 1,073,741,824 = 4,073,741,824.
    const std::uint64_t need =
        *size > std::numeric_limits<std::uint64_t>::max() - models_heal::MIGRATION_HEADROOM
            ? std::numeric_limits<std::uint64_t>::max()
            : *size + models_heal::MIGRATION_HEADROOM;
    // When the free space is unknown the copy goes ahead, and a full disk then shows up as a copy
    // error.
    if (auto free = free_space(parent); free && *free < need)
        return std::unexpected(disk_space_message(need, *free));

    // Built beside the stable folder so that the final rename normally stays on one volume. The
    // marker is written only after the whole copy succeeded, and both are complete before the
    // stable folder is touched.
    const fs::path tmp = parent / (std::string(TMP_PREFIX) + pid_text());
    ec = copy_tree(shipped, tmp);
    if (!ec) ec = write_marker(tmp);
    if (ec) {
        std::error_code ignore;
        fs::remove_all(tmp, ignore);
        return std::unexpected("copying models failed: " + ec.message());
    }

    const fs::path aside = parent / (std::string(ASIDE_PREFIX) + pid_text());
    const bool had_stable = exists_following(stable);
    // A rename cannot replace a folder that has contents, so the old one has to make way first.
    // Between the two renames no stable folder exists; a run ending there is repaired by the next
    // sweep.
    if (had_stable) {
        std::error_code ignore;
        fs::remove_all(aside, ignore);
        fs::rename(stable, aside, ec);
        if (ec) return std::unexpected("could not remove stale models copy: " + ec.message());
    }
    fs::rename(tmp, stable, ec);
    if (ec) {
        // Putting the old folder back uses a separate error code, so the message below still tells
        // why the move itself failed.
        if (had_stable) {
            std::error_code ignore;
            fs::rename(aside, stable, ignore);
        }
        return std::unexpected("could not move models into place: " + ec.message());
    }
    // The new copy is already in place, so a failed removal does not fail the migration; the next
    // sweep tries again.
    if (had_stable) {
        std::error_code ignore;
        fs::remove_all(aside, ignore);
    }
    return Copied{*size};
}

}  // namespace models_dir

namespace models_heal {

std::string_view check_name(ModelsCheck verdict) {
    switch (verdict) {
        case ModelsCheck::Missing: return "Missing";
        case ModelsCheck::Stale: return "Stale";
        case ModelsCheck::Shipped: return "Shipped";
        case ModelsCheck::Current: return "Current";
    }
    return "Missing";
}

ModelsCheck check(const fs::path& shipped, const fs::path& stable) {
    // Shipped models win whatever state the stable copy is in, so its marker is neither read nor
    // written in that case.
    if (models_dir::holds_models(shipped)) return ModelsCheck::Shipped;
    if (!models_dir::holds_models(stable)) return ModelsCheck::Missing;
    auto marker = models_dir::read_marker(stable);
    // The write's result is dropped on purpose: the verdict is Current either way, and without a
    // marker the next start simply tries again.
    if (!marker) {
        (void)models_dir::write_marker(stable);
        return ModelsCheck::Current;
    }
    return *marker == MODELS_VERSION ? ModelsCheck::Current : ModelsCheck::Stale;
}

ModelsChoice choose(ModelsCheck verdict, const fs::path& shipped, const fs::path& stable) {
    switch (verdict) {
        case ModelsCheck::Shipped: return {shipped, false};
        case ModelsCheck::Current: return {stable, false};
        case ModelsCheck::Missing:
        // The stable path is returned although it is not usable yet; heal_first tells the caller
        // to fill it before starting the service.
        case ModelsCheck::Stale: return {stable, true};
    }
    return {stable, true};
}

// Finding nothing to copy or an already current copy is a success too; only a missing directory or
// a failed migration gives an error, and those paths return before anything is logged here.
std::expected<void, std::string> migrate_models_blocking(const std::expected<fs::path, std::string>& resources_dir,
                                                         const std::expected<fs::path, std::string>& data_dir) {
    if (!resources_dir) return std::unexpected("no resource dir: " + resources_dir.error());
    if (!data_dir) return std::unexpected("no app data dir: " + data_dir.error());
    auto outcome = models_dir::migrate(*resources_dir / "models", *data_dir / "models");
    if (!outcome) return std::unexpected(outcome.error());
    const std::string text = models_dir::debug_text(*outcome);
    std::fprintf(stderr, "[sonvex-update] model migration: %s\n", text.c_str());
    diagnostics::Fields fields;
    fields.emplace("outcome", diagnostics::FieldValue(text));
    diagnostics::global::emit("updater.model_migrate", diagnostics::LEVEL_INFO, "model migration ran", std::move(fields));
    return {};
}

std::string migration_task_failed(std::string_view task_error) {
    return "model migration task failed: " + std::string(task_error);
}

}  // namespace models_heal
