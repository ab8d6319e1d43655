// A disk is told by what stays with it: its file system's own id, else the UUID the system
// publishes for it; a device number tells nothing, so a disk with neither is told by its place. A
// mount key names the disk shown at its place.
#include "disk_identity.h"
#include "mount_table.h"
#include "private_mounts.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>

using namespace sidecar;
using sidecar_test::PrivateMounts;
using sidecar_test::TempDir;
namespace fs = std::filesystem;

// Checks how a disk gets an identity that holds across mounts, and how two mount keys are compared
// to tell whether a place still shows the same disk. Tables of plain values drive disk_identity,
// borrows_fsid, match_mounts and parse_mountinfo, while published_uuid runs on device nodes and
// MountTable::key_of on live mounts. The tests follow the parts of a key: mountinfo gives device,
// type and options, an id or UUID becomes an identity such as fsid:aa, and mount_key puts that
// behind mount point and root. The two tests that touch the system skip themselves where they
// cannot make nodes or mounts.
TEST(DiskIdentity, IsTheFileSystemsOwnIdElseItsPublishedUuid) {
  // The ids in the cases are these numbers worked out by hand: 8:17 is 8 * 256 + 17 = 0x811, and
  // 7:1 is 0x701. A minor above 255 is split: 300 is 0x12c, so 2c stays in the low byte, major 259
  // (0x103) sits above it and the remaining 0x100 moves up twelve bits, which gives 0x11032c.
  const uint64_t loop0 = makedev(7, 0), loop1 = makedev(7, 1), sdb1 = makedev(8, 17), wide = makedev(259, 300);
  // loop1 and wide are left out, so the cases that use them meet a lookup that finds nothing.
  const std::map<uint64_t, std::string> published = {{sdb1, "1234-ABCD"}, {loop0, "2e3e2d3d-a3a4-461f"}};
  auto lookup = [&](uint64_t device) -> std::optional<std::string> {
    const auto it = published.find(device);
    return it == published.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    const char* what;
    // Filled in below in this order: the id the file system reports, its device number, and
    // whether the id is known to be borrowed.
    FileSystemFacts facts;
    const char* identity;
  };
  // The rows fix the order of the choice. A borrowed id gives lent: and ends it, even with a UUID
  // published. An id that is neither zero nor the device number gives fsid:. Otherwise the
  // published UUID is used, and without one the identity is empty. So 0x811 on 8:17 is no id of
  // its own and falls through to uuid:1234-ABCD.
  const Case cases[] = {
      {"an id derived from its UUID (ext4)", {0x855343a1f644dc99, loop0, false}, "fsid:855343a1f644dc99"},
      {"an id of its own and a published UUID", {0x855343a1f644dc99, sdb1, false}, "fsid:855343a1f644dc99"},
      {"its device number as the kernel encodes it, a UUID published (FAT)", {0x811, sdb1, false}, "uuid:1234-ABCD"},
      {"its device number as its id, a UUID published (XFS)", {loop0, loop0, false}, "uuid:2e3e2d3d-a3a4-461f"},
      {"no id at all, a UUID published", {0, sdb1, false}, "uuid:1234-ABCD"},
      {"its device number as its id, no UUID published (squashfs)", {0x701, loop1, false}, ""},
      {"a device number with a wide minor as its id, no UUID published", {0x11032c, wide, false}, ""},
      {"another file system's id (an overlay without a UUID)", {0xe37243bd418e0fe0, makedev(0, 41), false},
       "fsid:e37243bd418e0fe0"},
      {"another file system's id, known to be borrowed", {0xe37243bd418e0fe0, makedev(0, 41), true},
       "lent:e37243bd418e0fe0"},
      {"a borrowed id, whatever is published for its number", {0x811, sdb1, true}, "lent:811"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disk_identity(c.facts, lookup), c.identity);
  }
  // Only fsid: and uuid: with a value behind them name a disk. A device number, a lent id, an
  // empty text and the bare words do not.
  for (const char* named : {"fsid:855343a1f644dc99", "uuid:1234-ABCD"}) EXPECT_TRUE(names_a_disk(named)) << named;
  for (const char* unnamed : {"", "dev:811", "lent:811", "fsid", "uuid"}) EXPECT_FALSE(names_a_disk(unnamed)) << unnamed;
}

TEST(DiskIdentity, AnOverlayWithoutAUuidBorrowsItsId) {
  struct Case {
    const char* type;
    const char* options;
    bool borrowed;
  };
  // Both the type and a whole option have to match: uuid=null or uuid=off, at any position in the
  // list. In lowerdir=uuid=null the same text is the value of another option, so a plain search
  // for it would answer wrongly, and on ext4 the option means nothing here.
  const Case cases[] = {
      {"overlay", "rw,lowerdir=l,upperdir=u,workdir=w,uuid=null", true},
      {"overlay", "rw,uuid=off,lowerdir=l", true},
      {"overlay", "rw,lowerdir=l,upperdir=u,workdir=w,uuid=on", false},
      {"overlay", "rw,lowerdir=l,upperdir=u,workdir=w,uuid=auto", false},
      {"overlay", "rw,lowerdir=l,upperdir=u,workdir=w", false},
      {"overlay", "rw,lowerdir=uuid=null", false},
      {"ext4", "rw,uuid=null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(borrows_fsid(c.type, c.options), c.borrowed) << c.type << " " << c.options;
}

// The folder of links the system publishes UUIDs in: the one link that leads to the device names it.
TEST(DiskIdentity, APublishedUuidIsTheOneLinkLeadingToTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes are made by root";
  TempDir dir;
  const fs::path nodes = dir.path / "dev", by_uuid = dir.path / "by-uuid";
  fs::create_directories(nodes);
  // No node and no link are made for stale, so its lookup goes through the whole folder in vain.
  const uint64_t stick = makedev(8, 17), image = makedev(7, 3), twice = makedev(7, 4), stale = makedev(7, 5);
  auto node = [&](const char* name, mode_t kind, uint64_t device) {
    const fs::path at = nodes / name;
    // EXPECT and not ASSERT, because ASSERT leaves with a bare return and this lambda has to
    // return a path.
    EXPECT_EQ(::mknod(at.c_str(), kind | 0600, device), 0) << std::strerror(errno);
    return at;
  };
  auto publish = [&](const std::string& name, const fs::path& target) {
    fs::create_directories(by_uuid);
    fs::create_symlink(target, by_uuid / name);
  };
  publish("1234-ABCD", node("sdb1", S_IFBLK, stick));
  publish("2e3e2d3d-a3a4-461f", node("loop3", S_IFBLK, image));
  // Block and character devices are numbered apart, so a character device 7:6 is not the disk 7:6
  // although the numbers are equal. The lookup has to compare the kind as well.
  publish("9999-0000", node("char", S_IFCHR, makedev(7, 6)));  // a character device of another number
  // The fields of a mount key are parted by spaces, so a UUID with a space in it would break the
  // key apart.
  publish("with space", node("loop6", S_IFBLK, makedev(7, 7)));
  publish(".hidden", node("loop8", S_IFBLK, makedev(7, 8)));
  // Two names lead to this one node and nothing tells which is right, so the answer is no UUID and
  // not the first one met.
  const fs::path loop4 = node("loop4", S_IFBLK, twice);
  publish("aaaa-1111", loop4);
  publish("bbbb-2222", loop4);
  // It lies in the folder for the other lookups too, so a link that cannot be followed must not
  // end the search.
  publish("cccc-3333", nodes / "gone");  // a link to nothing
  struct Case {
    const char* what;
    std::string folder;
    uint64_t device;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {"a disk on a stick", by_uuid.string(), stick, "1234-ABCD"},
      {"a disk image on a loop device", by_uuid.string(), image, "2e3e2d3d-a3a4-461f"},
      {"a device nothing is published for", by_uuid.string(), stale, std::nullopt},
      {"a device two names lead to", by_uuid.string(), twice, std::nullopt},
      {"a character device's number", by_uuid.string(), makedev(7, 6), std::nullopt},
      {"a name a key cannot hold", by_uuid.string(), makedev(7, 7), std::nullopt},
      {"a hidden name", by_uuid.string(), makedev(7, 8), std::nullopt},
      {"no such folder", (dir.path / "none").string(), stick, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(published_uuid(c.folder, c.device), c.uuid);
  }
}

// The disks of this system as the mount table and the file systems tell them: a tmpfs has an id of
// its own, one for each mount; an overlay without a UUID has none, the id it gives being its upper
// layer's; one with a UUID has its own.
TEST(DiskIdentity, TellsTheDisksMountedHere) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  PrivateMounts mounts;
  const fs::path layers = dir.path / "layers", lower = dir.path / "lower", first = dir.path / "first",
                 second = dir.path / "second";
  for (const auto& folder : {layers, lower, first, second}) fs::create_directories(folder);
  // The tmpfs has to be up before the overlays, since their upper and work folders are made inside
  // it. That makes its id the one an overlay without a UUID gives.
  ASSERT_TRUE(mounts.tmpfs(layers)) << std::strerror(errno);
  // Each overlay gets its own upper and work folder: both must lie on one file system, and two
  // live overlays must not share them.
  auto overlay = [&](const fs::path& at, const std::string& name, const char* uuid) {
    fs::create_directories(layers / name / "upper");
    fs::create_directories(layers / name / "work");
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (layers / name / "upper").string() +
                                ",workdir=" + (layers / name / "work").string() + uuid;
    return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
  };
  ASSERT_TRUE(overlay(first, "first", ",uuid=null")) << std::strerror(errno);
  ASSERT_TRUE(overlay(second, "second", ",uuid=on")) << std::strerror(errno);
  // Read while the three mounts are in place. A table asked after the detach below would tell of
  // the folders beneath.
  MountTable table;
  const std::string tmpfs_key = table.key_of(layers.string()), without_uuid = table.key_of(first.string()),
                    with_uuid = table.key_of(second.string());
  // The keys are plain strings by now, so the overlays can go before the checks. MNT_DETACH takes
  // a mount out of the tree at once, even while something still uses it.
  for (const auto& at : {second, first}) ::umount2(at.c_str(), MNT_DETACH);
  const std::string place = layers.string() + " / ";
  EXPECT_TRUE(tmpfs_key.starts_with(place + "fsid:")) << tmpfs_key;
  // The part after the last colon is the bare id, so a tmpfs key ending in fsid:12ab calls for an
  // overlay key ending in lent:12ab.
  EXPECT_EQ(without_uuid, first.string() + " / lent:" + tmpfs_key.substr(tmpfs_key.rfind(':') + 1))
      << "no disk named: the id it gives is the tmpfs's beneath";
  EXPECT_TRUE(with_uuid.starts_with(second.string() + " / fsid:")) << with_uuid;
  // Cut at the last space, only the identities are compared. The whole keys would differ by their
  // places alone and prove nothing.
  EXPECT_NE(with_uuid.substr(with_uuid.rfind(' ')), tmpfs_key.substr(tmpfs_key.rfind(' ')));
  // A path that does not exist gives an empty key, which match_mounts answers with Unknown.
  EXPECT_EQ(table.key_of((dir.path / "no/such/place").string()), "");
}

TEST(MountTable, AMountsKeyNamesTheDiskShownThere) {
  struct Case {
    const char* what;
    const char* noted;
    const char* now;
    MountMatch match;
  };
  // An empty key on either side gives Unknown, and another mount point or root gives Other. At the
  // same place the noted identity decides: none, dev: or lent: cannot contradict what is there
  // now, so it gives Same, while a noted fsid: or uuid: has to be found again. The exception is a
  // noted fsid: against a lent: one now, which is Same because the noted id may itself have been
  // lent.
  const Case cases[] = {
      {"the same disk at the same place", "/m/usb / fsid:aa", "/m/usb / fsid:aa", MountMatch::Same},
      {"another disk mounted at the same place", "/m/usb / fsid:aa", "/m/usb / fsid:bb", MountMatch::Other},
      {"the same published UUID", "/m/usb / uuid:1234-ABCD", "/m/usb / uuid:1234-ABCD", MountMatch::Same},
      {"another published UUID", "/m/usb / uuid:1234-ABCD", "/m/usb / uuid:5678-EF01", MountMatch::Other},
      {"a disk with an id, and now one with none at its place", "/m/usb / uuid:1234-ABCD", "/m/usb /",
       MountMatch::Other},
      {"another disk of another kind at the same place", "/m/usb / fsid:aa", "/m/usb / uuid:1234-ABCD",
       MountMatch::Other},
      {"another place, the same disk (a bind mount)", "/m/usb /x fsid:aa", "/m/usb / fsid:aa", MountMatch::Other},
      {"a bare mount point on the disk below", "/m/usb / fsid:aa", "/ / fsid:cc", MountMatch::Other},
      {"a key noted before disks were named", "/m/usb /", "/m/usb / fsid:bb", MountMatch::Same},
      {"a key noted before disks were named, at another place", "/m/usb /", "/ / fsid:bb", MountMatch::Other},
      {"a disk with no identity, at its place", "/m/usb /", "/m/usb /", MountMatch::Same},
      {"nothing noted", "", "/m/usb / fsid:aa", MountMatch::Unknown},
      {"nothing told now", "/m/usb / fsid:aa", "", MountMatch::Unknown},
      {"a device number noted, the same now", "/m/usb / dev:801", "/m/usb / dev:801", MountMatch::Same},
      {"a device number noted, another disk holding it now", "/m/usb / dev:801", "/m/usb / uuid:1234-ABCD",
       MountMatch::Same},
      {"a device number noted, the disk back under another", "/m/usb / dev:700", "/m/usb /", MountMatch::Same},
      {"a device number noted, at another place", "/m/usb / dev:700", "/m/stick / dev:700", MountMatch::Other},
      {"an overlay without a UUID, the id it lends noted", "/m/ovl / lent:aa", "/m/ovl / lent:bb", MountMatch::Same},
      {"an overlay without a UUID, noted as the version before did", "/m/ovl / fsid:aa", "/m/ovl / lent:bb",
       MountMatch::Same},
      {"an overlay without a UUID, at another place", "/m/ovl / lent:aa", "/m/other / lent:aa", MountMatch::Other},
      {"a disk with an id where an overlay without a UUID was", "/m/ovl / lent:aa", "/m/ovl / fsid:aa",
       MountMatch::Same},
      {"a published UUID, now an overlay without a UUID", "/m/ovl / uuid:1234-ABCD", "/m/ovl / lent:aa",
       MountMatch::Other},
      {"escaped spaces in its place", "/m/My\\040Disk / fsid:aa", "/m/My\\040Disk / fsid:bb", MountMatch::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_mounts(c.noted, c.now), c.match);
  }
  MountEntry entry;
  entry.mount_point = "/m/usb";
  entry.root = "/";
  // Without an identity the key ends after the root, the short form that the cases above accept as
  // noted.
  EXPECT_EQ(mount_key(entry), "/m/usb /");
  EXPECT_EQ(mount_key(entry, "fsid:aa"), "/m/usb / fsid:aa");
  // \040 is the octal form of a space. It stays escaped inside the key, where a real space parts
  // the fields, and is decoded only when the mount point is taken out.
  EXPECT_EQ(key_mount_point("/m/My\\040Disk / fsid:aa"), "/m/My Disk");
  EXPECT_EQ(key_mount_point("/m/usb /"), "/m/usb");
}

TEST(MountTable, ReadsEachMountsDeviceTypeAndOptions) {
  // The lines differ in the optional fields before the lone hyphen: one, none, two, none, none.
  // Type and options therefore have to be found from the hyphen and not by a fixed position. The
  // options wanted are the last field: the first line gives rw, not the rw,relatime that stands
  // before the hyphen.
  const auto table = parse_mountinfo(
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "41 27 259:300 / /m/usb rw - vfat /dev/nvme0n1p300 rw,fmask=0022\n"
      "42 27 0:51 / /m/tmp rw shared:7 master:2 - tmpfs tmpfs rw\n"
      "69 66 0:41 / /m/ovl rw,relatime - overlay overlay rw,lowerdir=l,upperdir=u,workdir=w,uuid=null\n"
      "70 27 0:52 / /m/My\\040Disk rw - fuse.sshfs host:/My\\040Share rw,user_id=0\n");
  struct Expected {
    uint64_t device;
    const char* mount_point;
    const char* type;
    const char* options;
  };
  // The mount point is expected with its \040 still escaped, as mount keys carry it.
  const Expected expected[] = {
      {makedev(8, 1), "/", "ext4", "rw"},
      {makedev(259, 300), "/m/usb", "vfat", "rw,fmask=0022"},
      {makedev(0, 51), "/m/tmp", "tmpfs", "rw"},
      {makedev(0, 41), "/m/ovl", "overlay", "rw,lowerdir=l,upperdir=u,workdir=w,uuid=null"},
      {makedev(0, 52), "/m/My\\040Disk", "fuse.sshfs", "rw,user_id=0"},
  };
  // An ASSERT, since the loop below indexes expected by the table's size.
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].mount_point);
    EXPECT_EQ(table[i].device, expected[i].device);
    EXPECT_EQ(table[i].mount_point, expected[i].mount_point);
    EXPECT_EQ(table[i].type, expected[i].type);
    EXPECT_EQ(table[i].options, expected[i].options);
  }
}
