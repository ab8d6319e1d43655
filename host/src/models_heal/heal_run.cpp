/*
 * Carries a heal from taking the lock to the swapped-in folder, in one straight pass through
 * Run::run that returns at the first failure. The file lock is taken before the sweep and held to
 * the end, so two processes do not clear or swap each other's folders. Cheap checks come before
 * costly ones: manifest, archive signature and disk space are settled before the archive is
 * downloaded. A run ends through done() or fail(), which publish the last snapshot and build the
 * outcome.
 */
#include "models_heal/heal_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "diagnostics/sidecar_output_intake.h"
#include "feed/download.h"
#include "models_heal/models_dir.h"
#include "models_heal/signature.h"

namespace fs = std::filesystem;

namespace models_heal {

HealCtx HealCtx::from(const HealParams& params, std::shared_ptr<const std::atomic<bool>> cancel,
                      std::string app_version, SwapFaults faults) {
    return HealCtx{params.shipped_models, params.data_models, params.models_base, params.pubkey, params.allow_http,
                   std::move(cancel), std::move(app_version), faults};
}

std::string heal_disk_message(std::uint64_t need, std::uint64_t free) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "Not enough free disk space to restore the sound-matching models: about %.1f GB free is needed, "
                  "%.1f GB is available. Free up space and try again.",
                  static_cast<double>(need) / 1e9, static_cast<double>(free) / 1e9);
    return buf;
}

namespace {

// Saturates instead of wrapping: with 8-bit numbers 200 + 100 would give 255, not 44. A wrapped
// sum would look small and pass the disk check.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The heal lock: held from the moment it is taken until the run ends, on every way out.
class LockFile {
public:
    // A flock belongs to the open file, so O_CLOEXEC keeps a started child program from inheriting
    // it and holding the lock after the run.
    explicit LockFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {}
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    // 0 when taken, else the errno (EWOULDBLOCK: another run holds it).
    int try_lock() {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
        // A signal interrupting the call is reported as a held lock, so the caller polls again
        // instead of failing.
        return errno == EINTR ? EWOULDBLOCK : errno;
    }

private:
    int fd_;
};

void remove_download(const fs::path& dest) {
    std::error_code ignore;
    fs::remove(dest, ignore);
    fs::remove(feed::etag_sidecar(dest), ignore);
}

// Holds references to the context and the two callbacks, so it must not outlive the run_heal call.
// The hooks are copied, since the constructor fills in the empty ones.
class Run {
public:
    // stable_ is declared before parent_ and so is ready when parent_ is derived from it. A null
    // cancel flag is replaced by one that stays false, so later code can dereference it unchecked.
    Run(const HealCtx& ctx, const OnSnapshot& on_snapshot, const StopService& stop, const HealHooks& hooks)
        : ctx_(ctx), publish_(on_snapshot), stop_(stop), hooks_(hooks), stable_(ctx.data_models),
          parent_(stable_.parent_path()),
          cancel_(ctx.cancel ? ctx.cancel : std::make_shared<const std::atomic<bool>>(false)) {
        if (!hooks_.free_disk) hooks_.free_disk = models_dir::free_disk_bytes;
        if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
        if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        if (!hooks_.attempt_pause) hooks_.attempt_pause = cancellable_pause;
    }

    HealOutcome run() {
        publish(HealSnapshot::at(HealPhase::Checking));
        // A bare name such as "models" has no parent path, which leaves nowhere to put the lock,
        // the download and the staging folder.
        if (parent_.empty()) return fail("models dir has no parent");
        std::error_code ec;
        fs::create_directories(parent_, ec);
        if (ec) return fail("could not create " + parent_.string() + ": " + ec.message());

        LockFile lock(parent_ / "models.heal.lock");
        if (!lock.opened()) return fail("could not open heal lock: " + std::string(std::strerror(errno)));
        if (int err = lock.try_lock(); err != 0) {
            if (err != EWOULDBLOCK) return fail("could not acquire heal lock: " + std::string(std::strerror(err)));
            publish(HealSnapshot::at(HealPhase::Waiting));
            while (true) {
                if (cancelled()) return fail(std::string(CANCELLED_TEXT));
                hooks_.sleep(hooks_.lock_poll);
                err = lock.try_lock();
                if (err == 0) break;
                if (err != EWOULDBLOCK) return fail("could not acquire heal lock: " + std::string(std::strerror(err)));
            }
        }

        // A run that waited for another process's finds the models in place.
        if (already_whole()) return done();
        // Runs under the lock, where no other run's staging folder can be in use. If it put models
        // back, they may already be the current set, which saves the download.
        if (sweep(parent_, stable_) && already_whole()) return done();
        if (cancelled()) return fail(std::string(CANCELLED_TEXT));

        feed::NetOptions options = heal_net_options(ctx_.app_version, ctx_.allow_http);
        options.limits = hooks_.limits;
        auto net = feed::Net::create(std::move(options));
        if (!net) return fail("could not build HTTP client: " + net.error());

        auto manifest = fetch_manifest(*net, ctx_.models_base, ctx_.pubkey, serial_file(parent_), cancel_flag());
        if (!manifest) return fail(manifest.error());
        const PlatformEntry& entry = manifest->entry;
        auto sig = feed::fetch_small(*net, ctx_.models_base + entry.filename + ".sig", cancel_flag());
        if (!sig) return fail(sig.error());
        const std::string sig_text(sig->begin(), sig->end());
        if (!diagnostics::utf8_lossy::valid(sig_text)) return fail("archive signature is not text");

        // Archive and unpacked files exist side by side until the swap, so both count. Sizes of
        // 1,000,000,000 and 1,500,000,000 with the 1,073,741,824 headroom need 3,573,741,824
        // bytes, shown as 3.6 GB. If the free space cannot be read, the check is skipped.
        const std::uint64_t need = add_saturating(add_saturating(entry.size, entry.unpacked_bytes), HEAL_HEADROOM);
        if (auto free = hooks_.free_disk(parent_); free && *free < need) return fail(heal_disk_message(need, *free));

        const feed::DownloadTarget target{ctx_.models_base + entry.filename, archive_download_path(parent_), entry.sha256,
                                          entry.size};
        auto downloaded = download_with_attempts(*net, target, *cancel_, progress_reporter(entry.size),
                                                 hooks_.attempt_pause);
        if (!downloaded) return fail(downloaded.error());

        publish(HealSnapshot::at(HealPhase::Verifying));
        auto verified = verify_minisign_file(ctx_.pubkey, target.dest, sig_text, cancel_flag());
        if (!verified) {
            // A cancelled check says nothing against the archive: it stays for the next run.
            if (cancelled()) return fail(std::string(CANCELLED_TEXT));
            // An archive that failed its check is dropped, so the next run does not start from it.
            remove_download(target.dest);
            return fail(verified.error());
        }
        if (cancelled()) return fail(std::string(CANCELLED_TEXT));

        publish(HealSnapshot::at(HealPhase::Installing));
        const std::string pid = std::to_string(::getpid());
        // Staging lies beside the stable folder because rename cannot cross file systems; the
        // process id keeps the name apart from those of other running processes.
        const fs::path staging = parent_ / (std::string(STAGING_PREFIX) + pid);
        fs::remove_all(staging, ec);
        if (auto installed = install(target.dest, staging, entry, parent_ / (std::string(OLD_PREFIX) + pid));
            !installed) {
            fs::remove_all(staging, ec);
            // The archive stays: it was verified, and the next run reuses it after re-hashing.
            return fail(installed.error());
        }
        remove_download(target.dest);
        return done();
    }

private:
    bool cancelled() const { return cancel_->load(std::memory_order_acquire); }
    const std::atomic<bool>* cancel_flag() const { return cancel_.get(); }
    void publish(const HealSnapshot& s) {
        if (publish_) publish_(s);
    }

    bool already_whole() const {
        ModelsCheck verdict = check(ctx_.shipped_models, ctx_.data_models);
        return verdict == ModelsCheck::Shipped || verdict == ModelsCheck::Current;
    }

    HealOutcome done() {
        publish(HealSnapshot::at(HealPhase::Done));
        return HealOutcome::ok();
    }

    // Old models still in place make the run degraded rather than failed. Cancellation ends here
    // too, so it also offers a retry. The text is copied into the snapshot before it is moved into
    // the outcome.
    HealOutcome fail(std::string text) {
        const bool stale_present = models_dir::holds_models(stable_);
        HealSnapshot s = HealSnapshot::at(stale_present ? HealPhase::Degraded : HealPhase::Failed);
        s.error = text;
        s.can_retry = true;
        publish(s);
        return HealOutcome::failed(std::move(text), stale_present);
    }

    // Every downloading snapshot of the run: the first always, then at most one per 200 ms, and
    // always the one that reaches the total.
    feed::Progress progress_reporter(std::uint64_t total) {
        // Calls at 0, 150 and 250 ms publish the first and the third: the dropped one does not
        // restart the interval. The lambda captures this, so it must not be used after the run.
        return [this, total](std::uint64_t count) {
            const auto now = hooks_.now();
            if (last_progress_ && now - *last_progress_ < PROGRESS_INTERVAL && count != total) return;
            last_progress_ = now;
            HealSnapshot s = HealSnapshot::at(HealPhase::Downloading);
            s.downloaded_bytes = count;
            s.total_bytes = total;
            publish(s);
        };
    }

    std::expected<void, std::string> install(const fs::path& archive, const fs::path& staging,
                                             const PlatformEntry& entry, const fs::path& old) {
        if (auto checked = unpack_and_check(archive, staging, entry, cancel_flag()); !checked) return checked;
        // The last point where cancelling works. The service is stopped after the long unpacking,
        // which keeps its downtime short, and before its folder is replaced.
        if (cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
        // From here on the run finishes whatever is asked: the service may already be stopped.
        if (stop_) stop_();
        return swap_in(staging, stable_, old, ctx_.faults);
    }

    const HealCtx& ctx_;
    const OnSnapshot& publish_;
    const StopService& stop_;
    HealHooks hooks_;
    const fs::path stable_;
    const fs::path parent_;
    const std::shared_ptr<const std::atomic<bool>> cancel_;
    std::optional<std::chrono::steady_clock::time_point> last_progress_;
};

}  // namespace

HealOutcome run_heal(const HealCtx& ctx, const OnSnapshot& on_snapshot, const StopService& stop,
                     const HealHooks& hooks) {
    return Run(ctx, on_snapshot, stop, hooks).run();
}

}  // namespace models_heal
