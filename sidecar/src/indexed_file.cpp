#include "indexed_file.h"

#include "audio_file.h"
#include "coarse_peaks.h"
#include "library_paths.h"
#include "mount_table.h"
#include "regular_file.h"
#include "stream_validators.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sidecar {
namespace {

Unavailable classify_open_error(int err, LibraryService& lib, const FileRecord& f) {
  if (err == ENOENT || err == ENOTDIR) {
    // A file gone from a library that is itself reachable is missing; a
    // library folder that cannot be read is an unreachable source, and so is
    // a folder now on another mount than the one the file was found on (a
    // share or a bind mount inside the library that is not mounted, another
    // disk mounted in the place of its own; when the mount cannot be told, a
    // folder on another device), and a link in its place that leads nowhere
    // (to a disk that is not there, say).
    if (!lib.root_reachable(f.library_root)) return {503, "unreachable"};
    auto folder = nearest_folder(f.file_path, f.library_root);
    if (folder) {
      const std::string mount_now = f.mount.empty() ? "" : current_mount_key(folder->path);
      const MountMatch match = match_mounts(f.mount, mount_now);
      if (match == MountMatch::Unknown ? folder->device != uint64_t(f.device) : match == MountMatch::Other)
        return {503, "unreachable"};
    }
    // A link that leads nowhere in the place of the file or of a folder on its way.
    for (std::string place = f.file_path; folder && place.size() > folder->path.size(); place.resize(place.rfind('/'))) {
      struct stat st {};
      if (::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {503, "unreachable"};
    }
    return {404, "missing"};
  }
  if (err == EACCES || err == EPERM) return {403, "unreadable"};
  return {503, "unreachable"};
}

// False when another disk or mount than the one the file was found on is at its folder now (its
// own is not mounted there): a file there of its name is not this one.
bool on_its_own_mount(const FileRecord& f) {
  if (f.mount.empty()) return true;
  const std::string folder = f.file_path.substr(0, f.file_path.rfind('/'));
  return match_mounts(f.mount, current_mount_key(folder)) != MountMatch::Other;
}

}  // namespace

std::expected<OpenedFile, Unavailable> open_indexed(LibraryService& lib, const FileRecord& f) {
  // A path not from the root would be read from the folder the service started in: an earlier
  // version indexed a library path such as "." so. The file it stood for cannot be told.
  if (!f.file_path.starts_with('/') || !f.library_root.starts_with('/'))
    return std::unexpected(Unavailable{503, "unreachable"});
  OpenedFile o;
  // Without blocking: a named pipe swapped in for the file would hold this thread for good.
  o.fd = ::open(f.file_path.c_str(), kOpenForReading);
  if (o.fd < 0) return std::unexpected(classify_open_error(errno, lib, f));
  // A link swapped after indexing must not hand out a file from elsewhere.
  auto opened = resolved_path("/proc/self/fd/" + std::to_string(o.fd));
  auto root = resolved_path(f.library_root);
  if (!opened || !root || !lies_inside(*opened, *root)) {
    ::close(o.fd);
    return std::unexpected(Unavailable{403, "unreadable"});
  }
  struct stat st {};
  if (fstat(o.fd, &st) != 0 || !S_ISREG(st.st_mode) || !on_its_own_mount(f)) {
    ::close(o.fd);
    return std::unexpected(Unavailable{503, "unreachable"});
  }
  o.record = f;
  o.size = uint64_t(st.st_size);
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  o.etag = make_etag({uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), mtime_ns});
  o.last_modified = http_date(st.st_mtim.tv_sec);
  o.sample_rate = f.sample_rate;
  o.layout_refused = f.layout_refused;
  if (st.st_size != f.size || mtime_ns != f.mtime_ns) {
    // Changed since it was indexed: declare what the file says now.
    if (auto info = probe_audio_file(f.file_path)) {
      o.sample_rate = info->sample_rate;
      o.layout_refused = info->layout_refused;
    }
  }
  return o;
}

std::expected<std::string, ServiceError> waveform_peaks(IndexStore& store, const FileRecord& f,
                                                        const std::string& version) {
  if (auto cached = store.cached_peaks(f.id, version)) return *cached;
  auto info = probe_audio_file(f.file_path);
  if (!info) return std::unexpected(ServiceError{422, "undecodable_audio: " + info.error()});
  // A stream that does not declare its length is counted first: memory stays bounded either way.
  uint64_t total = info->frames;
  if (total == 0) {
    auto counted = stream_audio_file(f.file_path, [&](const std::vector<const float*>&, size_t frames) { total += frames; });
    if (!counted) return std::unexpected(ServiceError{422, "undecodable_audio: " + counted.error()});
  }
  std::string bytes = encode_coarse_peaks(std::vector<std::vector<float>>(info->channels));
  if (total > 0) {
    StreamingPeaks peaks(info->channels, total, kCoarsePeakCount);
    auto streamed = stream_audio_file(f.file_path, [&](const std::vector<const float*>& ch, size_t frames) {
      peaks.add(ch, frames);
    });
    if (!streamed) return std::unexpected(ServiceError{422, "undecodable_audio: " + streamed.error()});
    bytes = encode_coarse_peaks(peaks.result());
  }
  store.store_peaks(f.id, version, bytes);
  return bytes;
}

}  // namespace sidecar
