// A disk is told by its own file system's id, and by its device number only while it stays mounted;
// a mount key names the disk shown at its place.
#include "disk_identity.h"
#include "mount_table.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <set>

using namespace sidecar;

TEST(DiskIdentity, IsTheFileSystemsOwnIdWhereItHasOne) {
  const uint64_t loop0 = makedev(7, 0), sdb1 = makedev(8, 17), wide = makedev(259, 300);
  struct Case {
    const char* what;
    uint64_t fsid, device;
    const char* identity;
  };
  const Case cases[] = {
      {"an id derived from its UUID", 0x855343a1f644dc99, loop0, "fsid:855343a1f644dc99"},
      {"no id at all", 0, sdb1, "dev:811"},
      {"its device number as the kernel encodes it (FAT)", 0x811, sdb1, "dev:811"},
      {"a device number with a wide minor, as the kernel encodes it", 0x11032c, wide, "dev:11032c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disk_identity(c.fsid, c.device), c.identity);
  }
  EXPECT_EQ(identity_device("dev:811"), sdb1);
  EXPECT_EQ(identity_device("fsid:811"), std::nullopt);
  EXPECT_EQ(identity_device("dev:"), std::nullopt);
  EXPECT_EQ(identity_device("dev:81x"), std::nullopt);
}

TEST(DiskIdentity, TellsApartTwoFileSystemsOfThisSystem) {
  // /proc and the root file system are two file systems wherever the tests run.
  const std::string root = disk_of("/"), proc = disk_of("/proc");
  EXPECT_FALSE(root.empty());
  EXPECT_FALSE(proc.empty());
  EXPECT_NE(root, proc);
  EXPECT_EQ(disk_of("/."), root);
  EXPECT_EQ(disk_of("/no/such/place"), "");
}

TEST(MountTable, AMountsKeyNamesTheDiskShownThere) {
  const uint64_t elsewhere = makedev(8, 1);
  auto mounted = [&](uint64_t device) { return device == elsewhere; };
  struct Case {
    const char* what;
    const char* noted;
    const char* now;
    MountMatch match;
  };
  const Case cases[] = {
      {"the same disk at the same place", "/m/usb / fsid:aa", "/m/usb / fsid:aa", MountMatch::Same},
      {"another disk mounted at the same place", "/m/usb / fsid:aa", "/m/usb / fsid:bb", MountMatch::Other},
      {"another disk of another kind at the same place", "/m/usb / fsid:aa", "/m/usb / dev:801", MountMatch::Other},
      {"another place, the same disk (a bind mount)", "/m/usb /x fsid:aa", "/m/usb / fsid:aa", MountMatch::Other},
      {"a bare mount point on the disk below", "/m/usb / fsid:aa", "/ / fsid:cc", MountMatch::Other},
      {"a key noted before disks were named", "/m/usb /", "/m/usb / fsid:bb", MountMatch::Same},
      {"a key noted before disks were named, at another place", "/m/usb /", "/ / fsid:bb", MountMatch::Other},
      {"nothing noted", "", "/m/usb / fsid:aa", MountMatch::Unknown},
      {"nothing told now", "/m/usb / fsid:aa", "", MountMatch::Unknown},
      {"the same device number", "/m/usb / dev:801", "/m/usb / dev:801", MountMatch::Same},
      {"a device number still mounted elsewhere", "/m/usb / dev:801", "/m/usb / dev:700", MountMatch::Other},
      {"a device number mounted nowhere now", "/m/usb / dev:700", "/m/usb / dev:801", MountMatch::Unknown},
      {"escaped spaces in its place", "/m/My\\040Disk / fsid:aa", "/m/My\\040Disk / fsid:bb", MountMatch::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_mounts(c.noted, c.now, mounted), c.match);
  }
  MountEntry entry;
  entry.mount_point = "/m/usb";
  entry.root = "/";
  EXPECT_EQ(mount_key(entry), "/m/usb /");
  EXPECT_EQ(mount_key(entry, "fsid:aa"), "/m/usb / fsid:aa");
}

TEST(MountTable, ReadsEachMountsDeviceNumber) {
  const auto table = parse_mountinfo(
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "41 27 259:300 / /m/usb rw - ext4 /dev/nvme0n1p300 rw\n"
      "42 27 0:51 / /m/tmp rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].device, makedev(8, 1));
  EXPECT_EQ(table[1].device, makedev(259, 300));
  EXPECT_EQ(table[2].device, makedev(0, 51));
}
