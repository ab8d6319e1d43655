// A disk's own identity. Two drives of one label, or two disk images, mounted
// in turn at one place have the same mount point, and often the same device
// number (the same USB port, the same loop device): only the file system tells
// them apart. Its identity stays with it wherever it is mounted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// "fsid:<hex>" where the file system has an id of its own (ext4, xfs and btrfs
// derive theirs from their UUID; tmpfs makes one for each mount); otherwise
// "dev:<hex>", its device number (st_dev), which tells the disk only while it
// stays mounted: once it is unmounted the number may go to another. Some file
// systems (FAT, exFAT) give their device number as their id: that is no id of
// their own.
std::string disk_identity(uint64_t fsid, uint64_t device);

// The identity of the disk `path` is on (links followed); "" when it cannot be looked at.
std::string disk_of(const std::string& path);

// The device number a "dev:" identity names; nothing for any other.
std::optional<uint64_t> identity_device(std::string_view identity);

}  // namespace sidecar
