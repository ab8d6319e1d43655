/*
 * Stores rendered audio bytes in a cache directory and keeps the files of different keys apart.
 * write_region_bytes prepares the directory, gets a path and a ticket from RegionOwners::claim,
 * waits in a Turn until that ticket is served, then fills a new file through the claimed
 * descriptor or replaces the existing one by rename. The table lock is held only while claiming;
 * writing is ordered per path by PathTurns, so different files can be written at the same time.
 * Each ticket handed out must become a Turn, or later writers of that path wait forever.
 */
#include "native_export/regions_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "native_export/region_name.h"

namespace native_export {

// Writes to one path take turns in claim order, so two renders of the same key can never
// interleave their bytes in one file.
struct PathTurns {
  std::mutex mu;
  std::condition_variable cv;
  // `next` is the ticket the coming claim gets, `serving` the one that may write now; equal values
  // mean nobody holds or awaits a turn.
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
};

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Holds the file's turn for the lifetime of the object.
class Turn {
 public:
  Turn(std::shared_ptr<PathTurns> t, std::uint64_t ticket) : t_(std::move(t)) {
    std::unique_lock lock(t_->mu);
    // Ticket 2 sleeps here until the Turns of tickets 0 and 1 have been destroyed, whatever order
    // the threads arrive in.
    t_->cv.wait(lock, [&] { return t_->serving == ticket; });
  }
  ~Turn() {
    {
      std::lock_guard lock(t_->mu);
      ++t_->serving;
    }
    // Each waiter waits for a different number, so waking just one could pick the wrong thread and
    // leave the next in line asleep.
    t_->cv.notify_all();
  }
  // A copy would advance `serving` twice and let two writers in at once.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::shared_ptr<PathTurns> t_;
};

// Writes every byte or answers the failure's text.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so each round continues after the bytes already
    // accepted.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rewrite replaces the file whole (temporary file, then rename), so a DAW reading the path
// sees either the old audio or the new, never a mix.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The fixed temporary name is free to use because the caller holds the path's turn; O_TRUNC
  // clears what an interrupted write left behind.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto written = write_all(fd, bytes);
  // Closing can report a late write error, so it is checked before the rename; an earlier error
  // keeps its own text.
  const int close_rc = ::close(fd);
  if (written && close_rc != 0) written = std::unexpected(errno_text(errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(errno_text(errno));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace

std::filesystem::path regions_cache_dir(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "regions";
}

RegionOwners& RegionOwners::global() {
  static RegionOwners owners;
  return owners;
}

std::expected<RegionOwners::Claim, NativeExportError> RegionOwners::claim(const std::filesystem::path& dir,
                                                                          const std::string& cleaned,
                                                                          const std::string& key) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held and then takes the path's own lock, so tickets follow claim order. Turn
  // takes only the path's lock, so a waiting writer does not block other claims.
  auto queue = [&](Claim c) {
    auto& t = turns_[c.path];
    if (!t) t = std::make_shared<PathTurns>();
    c.turns = t;
    std::lock_guard tl(t->mu);
    c.ticket = t->next++;
    return c;
  };
  for (unsigned n = 1; n <= kMaxRegionNameVariants; ++n) {
    const std::string candidate = region_name_variant(cleaned, n);
    if (candidate.size() > kMaxRegionNameBytes) break;
    std::filesystem::path path = dir / candidate;
    if (!owners_.empty()) {
      if (auto it = owners_.find(path); it != owners_.end()) {
        // If key A owns the first candidate, A gets it back as a rewrite, while key B moves on to
        // the next variant.
        if (it->second == key) return queue(Claim{path, false, -1, nullptr, 0});
        continue;
      }
    }
    // O_EXCL makes the existence test and the creation one step, so a file already on disk is
    // never opened here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Ownership is recorded before any byte is written, so a second claim by this key queues as
      // a rewrite behind the fresh write.
      owners_.emplace(path, key);
      return queue(Claim{path, true, fd, nullptr, 0});
    }
    if (errno == EEXIST) continue;
    return std::unexpected(
        export_error(ExportCode::write_claim_create_failed, "creating a region file failed: " + errno_text(errno)));
  }
  return std::unexpected(export_error(ExportCode::write_names_exhausted,
                                      "no free region filename after " + std::to_string(kMaxRegionNameVariants) +
                                          " variants"));
}

std::expected<std::string, NativeExportError> write_region_bytes(const std::filesystem::path& data_dir,
                                                                 std::string_view name, std::string_view key,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 RegionOwners& owners) {
  auto cleaned = clean_region_name(name);
  if (!cleaned) return std::unexpected(export_error(ExportCode::write_invalid_name, "invalid name"));
  // With an empty key allowed, unrelated renders would count as one owner and overwrite each
  // other's file.
  if (key.empty()) return std::unexpected(export_error(ExportCode::write_missing_key, "missing region identity key"));

  const std::filesystem::path dir = regions_cache_dir(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode is replaced on every call, so an existing directory with wider access is narrowed to
  // its owner too.
  if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) {
    return std::unexpected(export_error(ExportCode::write_dir_create_failed,
                                        "creating the regions cache directory failed: " + ec.message()));
  }

  auto claim = owners.claim(dir, *cleaned, std::string(key));
  if (!claim) return std::unexpected(claim.error());
  // Held until return, so the failure paths below also pass the turn on.
  Turn turn(claim->turns, claim->ticket);
  if (claim->fresh) {
    auto written = write_all(claim->fd, bytes);
    const int close_rc = ::close(claim->fd);
    if (written && close_rc != 0) written = std::unexpected(errno_text(errno));
    // The claim stays with its key even when the write failed: the next render rewrites it.
    if (!written)
      return std::unexpected(
          export_error(ExportCode::write_fresh_write_failed, "writing the region bytes failed: " + written.error()));
  } else if (auto replaced = replace_file(claim->path, bytes); !replaced) {
    return std::unexpected(export_error(ExportCode::write_rewrite_failed,
                                        "rewriting this key's region file failed: " + replaced.error()));
  }
  // The file was written through the raw path; this text differs from it where the path is not
  // valid UTF-8.
  return lossy_utf8(claim->path.string());
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the string
    // fails the length test before any byte past it is read.
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                  (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      valid = false;
    if (valid) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding can resume inside the broken sequence: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace native_export
