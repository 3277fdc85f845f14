/*
 * Runs one sample mount table through parsing, through the choice of entries that count as
 * volumes, and through their description from device links. The tests address rows of kTable by
 * position, so adding, removing or moving a row shifts the indexes they use. The device test
 * builds a small copy of the sysfs and udev folders in a temporary directory and passes its paths
 * in through VolumeRoots. The last test compares two hand-made volume lists.
 */
#include "platform/volumes/MountInfo.h"
#include "platform/volumes/MountMonitor.h"
#include "platform/volumes/Volumes.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ov::volumes {
namespace {

// A desktop machine's table: kernel file systems, the root and /home on disks, a bind mount of a
// folder of /home, a bind mount of the whole /home, an NFS share, a loop-mounted image under a
// name with a blank, a USB stick, a container's overlay and a snap package.
constexpr std::string_view kTable =
    "22 1 0:21 / /proc rw,relatime - proc proc rw\n"
    "23 1 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "24 1 0:6 / /dev rw - devtmpfs udev rw,size=8k\n"
    "25 24 0:25 / /dev/pts rw - devpts devpts rw\n"
    "26 23 0:26 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n"
    "27 1 0:27 / /run rw - tmpfs tmpfs rw\n"
    "28 1 0:28 / /proc/sys/fs/binfmt_misc rw - autofs systemd-1 rw\n"
    "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 29 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "31 29 8:2 /bob/shared /srv/shared rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "32 29 8:2 / /mnt/home-again rw - ext4 /dev/sda2 rw\n"
    "33 29 0:50 / /mnt/nfs rw - nfs4 fileserver:/export/home rw,vers=4.2\n"
    "34 29 7:97 / /media/my\\040disk rw - ext4 /dev/loop97 rw\n"
    "35 29 8:17 / /media/usb rw,nosuid - vfat /dev/sdb1 rw\n"
    "36 29 0:60 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a\n"
    "37 29 7:9 / /snap/core/1 ro - squashfs /dev/loop9 ro\n"
    "garbage line\n"
    "38 29 8:3 / /short\n";

TEST(MountInfoTest, ParsesFieldsAndUnescapesNames)
{
    auto table = parseMountInfo(kTable);
    // Eighteen lines go in and sixteen entries come out: the garbage line and the /short line,
    // which stops before the dash, are dropped without failing the call. This is an ASSERT because
    // the indexing below needs the full table.
    ASSERT_EQ(table.size(), 16u);
    // The optional shared:9 tag before the dash must not shift the type, source and last options
    // that follow it.
    EXPECT_EQ(table[4], (MountEntry{26, 23, 0, 26, "/", "/sys/fs/cgroup", "rw", "cgroup2", "cgroup2", "rw"}));
    EXPECT_EQ(table[9].root, "/bob/shared");
    EXPECT_EQ(table[12].mountPoint, "/media/my disk");
    EXPECT_EQ(table[11].source, "fileserver:/export/home");
    // Names carry octal escapes: \134 is a backslash, \011 a tab and \012 a line break, so an
    // escaped break does not end the row. This input ends in a newline and the next does not; both
    // must give an entry.
    EXPECT_EQ(parseMountInfo("1 2 3:4 /a\\134b /m\\011x\\012y rw - ext4 /dev/x rw\n")[0].mountPoint, "/m\tx\ny");
    EXPECT_EQ(parseMountInfo("1 2 3:4 /a\\134b /m rw - ext4 /dev/x rw")[0].root, "/a\\b");
}

TEST(MountInfoTest, VolumesAreRealFileSystemsWithoutBindDuplicates)
{
    std::vector<std::string> mountPoints;
    for (const auto& entry : volumeMounts(parseMountInfo(kTable)))
        mountPoints.push_back(entry.mountPoint);
    // Sixteen entries shrink to six, in table order. The seven kernel rows and the squashfs row
    // go, and so do /srv/shared and /mnt/home-again, because both carry device 8:2, which /home
    // already stands for.
    EXPECT_EQ(mountPoints, (std::vector<std::string>{"/", "/home", "/mnt/nfs", "/media/my disk", "/media/usb",
                                                     "/var/lib/docker/overlay2/x/merged"}));

    // A file system that is only bind-mounted in parts is still a volume, at its first mount.
    auto onlyParts = parseMountInfo("1 0 8:5 /data /srv rw - xfs /dev/sdc1 rw\n"
                                    "2 0 8:5 /data/x /opt rw - xfs /dev/sdc1 rw\n");
    // Neither row has / as its root, so a rule that kept only whole mounts would lose device 8:5
    // altogether.
    ASSERT_EQ(volumeMounts(onlyParts).size(), 1u);
    EXPECT_EQ(volumeMounts(onlyParts)[0].mountPoint, "/srv");
}

TEST(MountInfoTest, OnlyDevicesAndSharesIdentifyAMount)
{
    // The edges matter here: /dev/ without a device name and a host with nothing after the colon
    // are refused, as are plain words such as tmpfs, which unrelated mounts can share.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/dev/sda1", true}, {"/dev/mapper/vg-root", true}, {"fileserver:/export", true},
        {"//nas/share", true}, {"user@host:", false},          {"tmpfs", false},
        {"overlay", false},  {"none", false},                  {"proc", false},
        {"/dev/", false},    {"", false},                      {"systemd-1", false},
    };
    for (const auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(isIdentifyingSource(source), expected);
    }
}

TEST(MountInfoTest, KindsAndIdentityComeFromSysfsAndUdevLinks)
{
    testing::TempDir dir;
    namespace fs = std::filesystem;
    // sysfs: the USB stick's partition below a usb bus, the first disk fixed, the loop device.
    const auto devices = dir.path() / "sys/devices";
    fs::create_directories(devices / "pci0000:00/usb1/1-1/block/sdb/sdb1");
    dir.writeFile("sys/devices/pci0000:00/usb1/1-1/block/sdb/sdb1/partition", "1\n");
    // The flag is 0 for the stick and for the fixed disk alike, so it cannot tell them apart; the
    // usb1 folder in the device path does.
    dir.writeFile("sys/devices/pci0000:00/usb1/1-1/block/sdb/removable", "0\n");
    fs::create_directories(devices / "pci0000:00/ata1/block/sda/sda2");
    dir.writeFile("sys/devices/pci0000:00/ata1/block/sda/sda2/partition", "2\n");
    dir.writeFile("sys/devices/pci0000:00/ata1/block/sda/removable", "0\n");
    fs::create_directories(dir.path() / "sys/dev/block");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-1/block/sdb/sdb1", dir.path() / "sys/dev/block/8:17");
    fs::create_directory_symlink("../../devices/pci0000:00/ata1/block/sda/sda2", dir.path() / "sys/dev/block/8:2");
    fs::create_directories(devices / "virtual/block/loop97");
    fs::create_directory_symlink("../../devices/virtual/block/loop97", dir.path() / "sys/dev/block/7:97");
    fs::create_directories(dir.path() / "disk/by-uuid");
    fs::create_directories(dir.path() / "disk/by-label");
    // No sdb1 exists where this link points, so the lookup has to work from the target's name and
    // not from a device node.
    fs::create_symlink("../../sdb1", dir.path() / "disk/by-uuid/ABCD-1234");
    // udev writes a blank in a label as \x20; row 13 expects it decoded to MY STICK.
    fs::create_symlink("../../sdb1", dir.path() / "disk/by-label/MY\\x20STICK");
    fs::create_symlink("../../sda2", dir.path() / "disk/by-uuid/0b3c5b7e-7d46-4c2c-9d8a-1f0e6d1c2b3a");

    VolumeRoots roots{dir.path() / "proc", dir.path() / "sys", dir.path() / "disk", dir.path() / "blkid.tab"};
    auto table = parseMountInfo(kTable);
    struct Case {
        std::size_t index;
        bool network, removable, diskImage;
        std::string uuid, label;
        MediaKind media;
    };
    // Rows 11 and 14 have major number 0 and no link under sys/dev/block, hence NotBlockDevice.
    // The overlay still counts as local.
    const std::vector<Case> cases = {
        {8, false, false, false, "0b3c5b7e-7d46-4c2c-9d8a-1f0e6d1c2b3a", "", MediaKind::Partition},
        {11, true, false, false, "", "", MediaKind::NotBlockDevice},
        {12, false, false, true, "", "", MediaKind::WholeDisk},
        {13, false, true, false, "ABCD-1234", "MY STICK", MediaKind::Partition},
        {14, false, false, false, "", "", MediaKind::NotBlockDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(table[c.index].mountPoint);
        auto volume = describeMount(table[c.index], roots);
        EXPECT_EQ(volume.isNetwork, c.network);
        EXPECT_EQ(volume.isLocal(), !c.network);
        EXPECT_EQ(volume.isRemovable, c.removable);
        EXPECT_EQ(volume.isDiskImage, c.diskImage);
        EXPECT_EQ(volume.uuid, c.uuid);
        EXPECT_EQ(volume.label, c.label);
        EXPECT_EQ(volume.media, c.media);
    }

    // The whole list, read from a fixture process folder.
    dir.writeFile("proc/self/mountinfo", kTable);
    auto volumes = mountedVolumes(roots);
    ASSERT_TRUE(volumes);
    ASSERT_EQ(volumes->size(), 6u);
    EXPECT_EQ((*volumes)[4].uuid, "ABCD-1234");
    EXPECT_EQ(mountedVolumes(VolumeRoots{dir.path() / "nothing", "/sys", "/dev/disk", {}}).error().code, kMountTableUnreadable);
}

TEST(MountInfoTest, ChangesBetweenTwoListsAreUnmountsThenMounts)
{
    Volume a{"/a", "/dev/sda1", "ext4", 8, 1, false, false, false, "u1", ""};
    Volume b{"/b", "/dev/sdb1", "vfat", 8, 17, false, true, false, "u2", ""};
    Volume c{"/c", "/dev/loop0", "ext4", 7, 0, false, false, true, "u3", ""};
    Volume bElsewhere = b;
    bElsewhere.mountPoint = "/b2";
    // Moving b from /b to /b2 gives two events, an unmount with the old volume and a mount with
    // the new one; the equal uuid does not pair them. Mounts follow the order of the new list.
    auto events = volumeChanges({a, b}, {a, c, bElsewhere});
    EXPECT_EQ(events, (std::vector<MountEvent>{{MountEvent::Kind::Unmounted, b},
                                               {MountEvent::Kind::Mounted, c},
                                               {MountEvent::Kind::Mounted, bElsewhere}}));
    EXPECT_TRUE(volumeChanges({a}, {a}).empty());
}

}  // namespace
}  // namespace ov::volumes
