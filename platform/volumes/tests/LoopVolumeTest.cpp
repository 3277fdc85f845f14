// One real volume: an ext4 image with a fixed UUID, loop-mounted in a private mount namespace by a
// child process running as root. The monitor must report the mount and the unmount, and root and an
// unprivileged user must read the same UUID (the user from libblkid's cache, which root refreshed).
#include "platform/volumes/MountMonitor.h"
#include "platform/volumes/Volumes.h"

#include "testsupport/Command.h"
#include "testsupport/LoopImage.h"
#include "testsupport/TaskQueue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ov::volumes {
namespace {

constexpr std::string_view kUuid = "4f1c2d3e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
constexpr std::string_view kLabel = "OVTEST";

// Ends the child with _Exit, so no destructors or exit handlers copied from the test process run
// in it.
[[noreturn]] void failChild(const std::string& why)
{
    fmt::print(stderr, "loop volume child: {}\n", why);
    std::_Exit(1);
}

// What an unprivileged process (uid/gid 65534) reads for the volume at `mountPoint`.
std::string uuidSeenByUnprivilegedUser(const VolumeRoots& roots, const std::string& mountPoint)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        failChild("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The order matters: groups and gid must change while the process is still root, since
        // after setuid it may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            std::_Exit(2);
        // Stays "(none)" if the volume isn't listed, so that case reads differently from a volume
        // with an empty UUID.
        std::string answer = "(none)";
        if (auto volumes = mountedVolumes(roots)) {
            for (const auto& volume : *volumes) {
                if (volume.mountPoint == mountPoint)
                    answer = volume.uuid;
            }
        }
        [[maybe_unused]] auto n = ::write(pipeFds[1], answer.data(), answer.size());
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which can come only because the parent closed its own write end
    // above; otherwise read would wait forever.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failChild("unprivileged reader failed");
    return answer;
}

// Runs the whole scenario in the forked child and never returns: it ends in _Exit(0) on success
// and in failChild otherwise.
void runInPrivateNamespace(const std::filesystem::path& work)
{
    // Must come first, so that the monitor and the mount below both belong to the new namespace.
    testing::enterPrivateMountNamespaceOrExit();
    const auto image = work / "volume.img";
    const auto mountPoint = work / "mnt";
    std::filesystem::create_directory(mountPoint);
    const std::string loopDevice = testing::attachExt4ImageOrExit(image, kUuid, kLabel);

    // Only the child's namespace sees this mount; its blkid cache is a file readable by everyone.
    VolumeRoots roots;
    roots.blkidCacheFile = work / "blkid.tab";
    // This folder isn't created, so the by-uuid and by-label lookups find nothing and both readers
    // have to take the UUID from libblkid.
    roots.devDisk = work / "no-udev";
    testing::TaskQueue queue;
    std::vector<MountEvent> events;
    // Started before the image is mounted, so the volume isn't in the starting list and its mount
    // has to show up as an event.
    auto monitor = MountMonitor::start(queue, [&](const MountEvent& event) { events.push_back(event); }, roots);
    if (!monitor)
        failChild("monitor: " + monitor.error().reason);

    const auto hasEvent = [&](MountEvent::Kind kind) {
        for (const auto& e : events) {
            if (e.kind == kind && e.volume.mountPoint == mountPoint.string())
                return true;
        }
        return false;
    };
    // From here the first failure is noted instead of ending the child at once, so that the
    // unmount, the monitor and the loop device are still dealt with below.
    std::string failure;
    if (::mount(loopDevice.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
        failure = fmt::format("mount: {}", std::strerror(errno));
    } else {
        if (!queue.runUntil([&] { return hasEvent(MountEvent::Kind::Mounted); }, std::chrono::seconds(20)))
            failure = "no mount event";
        for (const auto& e : events) {
            if (failure.empty() && e.volume.mountPoint == mountPoint.string() &&
                (e.volume.uuid != kUuid || e.volume.label != kLabel || !e.volume.isDiskImage || e.volume.fsType != "ext4"))
                failure = fmt::format("root read uuid '{}' label '{}'", e.volume.uuid, e.volume.label);
        }
        if (failure.empty()) {
            // By now the monitor has described the volume as root, and that put its UUID in the
            // cache file this user reads.
            std::string seen = uuidSeenByUnprivilegedUser(roots, mountPoint.string());
            if (seen != kUuid)
                failure = fmt::format("unprivileged user read '{}'", seen);
        }
        // Tried even after a failed check, since a mounted file system keeps the loop device busy.
        // An earlier message is kept.
        if (::umount(mountPoint.c_str()) != 0 && failure.empty())
            failure = fmt::format("umount: {}", std::strerror(errno));
        if (failure.empty() && !queue.runUntil([&] { return hasEvent(MountEvent::Kind::Unmounted); }, std::chrono::seconds(20)))
            failure = "no unmount event";
    }
    // Called explicitly because _Exit runs no destructors. It joins the watching thread before the
    // device is detached.
    monitor->reset();
    testing::detachLoopDevice(loopDevice);
    if (!failure.empty())
        failChild(failure);
    std::_Exit(0);
}

TEST(LoopVolumeTest, MonitorAndBlkidSeeALoopMountedImageForRootAndUsersAlike)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (mount namespace, loop device)";
    // A folder every user can enter, so the unprivileged reader can open the blkid cache in it.
    char folderTemplate[] = "/tmp/ovloopXXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path work = folderTemplate;
    // mkdtemp makes the folder with mode 0700, which would shut out uid 65534.
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);

    // The child takes the namespace change, so the test process keeps its own mount table and can
    // clean up afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        runInPrivateNamespace(work);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Removed before the checks, since a failed ASSERT or a skip leaves the function at once.
    std::filesystem::remove_all(work);
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == testing::kLoopUnavailableExit)
        GTEST_SKIP() << "loop devices or mount namespaces are not available in this environment";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
}  // namespace ov::volumes
