// A disk's own identity: what stays with the disk wherever, and under whatever
// device number, it is mounted. Two drives of one label, or two disk images,
// mounted in turn at one place have the same mount point and often the same
// device number (the same USB port, the same loop device), and one disk plugged
// in again may get another number while another disk gets its old one: only
// what the file system carries tells disks apart.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// What is known of the file system a place is on.
struct FileSystemFacts {
  uint64_t fsid = 0;    // the id statfs gives for it
  uint64_t device = 0;  // its device number (st_dev)
  // The id it gives is another file system's: an overlay without a UUID of its own gives its
  // upper layer's.
  bool fsid_borrowed = false;
};

// Pure: the disk's identity. "fsid:<hex>" where the file system has an id of its
// own (ext4 and btrfs derive theirs from their UUID; tmpfs makes one for each
// mount); else "uuid:<UUID>", its UUID as the system publishes it
// (`published_uuid` of its device number), for file systems that give their
// device number as their id (FAT, exFAT, XFS, squashfs); else none, and its
// files are told by their place alone: "" for a device number, which is no
// identity (it is lent per plug-in), and "lent:<hex>" for an id borrowed from
// another file system, which the version before took for the disk's own.
std::string disk_identity(const FileSystemFacts& facts,
                          const std::function<std::optional<std::string>(uint64_t device)>& published_uuid);

// Pure: whether a mount of file system `type` with super options `options` (as
// the mount table gives them) gives another file system's id as its own.
bool borrows_fsid(std::string_view type, std::string_view options);

// True for an identity that names a disk ("fsid:" or "uuid:"). "lent:" names
// none, nor does "dev:<hex>", a device number, as the version before noted a
// disk without an id of its own.
bool names_a_disk(std::string_view identity);

// The UUID the folder `by_uuid` publishes for block device `device`: the name
// of the one link in it that leads to that device; nothing when none does, or
// several do (a stale link left beside the right one), or the name cannot
// stand in a mount key.
std::optional<std::string> published_uuid(const std::string& by_uuid, uint64_t device);

// Where the system publishes UUIDs: /dev/disk/by-uuid, readable without
// privilege; under test, the folder SONVEX_DEV_SIDECAR_DISKS_BY_UUID names.
const std::string& disks_by_uuid();

// The identity of the disk `path` is on (links followed), a mount of `type` with
// super options `options` whose device number is `device`; "" when it has none;
// nothing when it cannot be looked at.
std::optional<std::string> disk_of(const std::string& path, uint64_t device, std::string_view type,
                                   std::string_view options);

}  // namespace sidecar
