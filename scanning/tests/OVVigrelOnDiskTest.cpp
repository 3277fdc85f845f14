// The on-access monitor on real file systems: its streams on a real tree (fanotify as root, and
// inotify), and the volume tracking of a real loop-mounted image in a private mount namespace.
#include "scanning/OVVigrel.h"

#include "foundation/OVUtils.h"
#include "scanning/tests/OVVigrelTestSupport.h"
#include "testsupport/Command.h"
#include "testsupport/LoopImage.h"
#include "testsupport/TaskQueue.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingVigrelDelegate;
using testing::TempDir;

// Runs the monitor against a real folder tree, once per notification mechanism. dir_ holds the
// made-up user database and settings root while tree_ is the folder being watched, so writing
// fixture files raises no events in the watched tree.
class OVVigrelOnDiskTest : public ::testing::TestWithParam<fsevents::Mechanism> {
protected:
    // paths_ is built from dir_, so dir_ has to stay declared before it. The passwd file is
    // written before the path classes are built from the fixture's users.
    OVVigrelOnDiskTest() : paths_(Paths(dir_ / "root").withEtcRoot(dir_ / "etc"))
    {
        dir_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        classes_ = std::make_unique<OVPathClasses>(OVPathClasses::build(paths_));
    }

    TempDir dir_{"ovvod"};
    TempDir tree_{"ovvtr"};
    Paths paths_;
    std::unique_ptr<OVPathClasses> classes_;
    NotificationCenter center_;
    RecordingVigrelDelegate delegate_;
};

TEST_P(OVVigrelOnDiskTest, FilesWrittenByAnotherProcessSettleAndGoOverButTheProductsOwnDoNot)
{
    if (GetParam() == fsevents::Mechanism::Automatic && ::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    OVVigrelEnvironment environment;
    environment.paths = paths_;
    environment.pathClasses = classes_.get();
    environment.notifications = &center_;
    environment.volumeSource = std::make_unique<testing::FakeVolumeSource>();
    // One watched folder and an explicitly empty second list replace the built-in folders; the
    // check for exactly one stream below depends on both.
    environment.watchedFolders = std::vector<std::string>{tree_.path().string()};
    environment.unexcludedFolders = std::vector<std::string>{};
    environment.temporaryParent = tree_.path();  // the scans' private folders go here
    environment.latency = 200ms;
    environment.mechanism = GetParam();
    // Without timers nothing moves files out of the waiting list behind the test's back; the test
    // makes the tick itself with updateSizesInWaitingList.
    environment.startTimers = false;
    OVVigrel monitor(delegate_, std::move(environment));
    ASSERT_TRUE(monitor.startWatching());
    ASSERT_EQ(monitor.numberOfEventStreams(), 1u);
    // A file created before the stream is really watching could go unnoticed, so nothing is
    // written until the monitor says it is ready.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return monitor.streamsAreWatchingForTesting(); }, 20s));

    const std::string theirs = (tree_ / "downloaded.bin").string();
    const std::string scanList = (tree_ / "Orvanta.Ab12Cd").string();
    // The files are made by child processes because fanotify drops this process's own. The folder
    // sits directly in temporaryParent and is named like a scan's private folder, so its list file
    // must not be recorded.
    testing::runCommand({"mkdir", scanList});
    testing::runCommand({"touch", scanList + "/list", (tree_ / ".cache").string(), theirs});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return monitor.waitingList().contains(theirs); }, 20s));
    if (GetParam() == fsevents::Mechanism::Automatic) {
        // fanotify knows the writer: this process's own files never arrive.
        tree_.writeFile("mine", "x");
    }
    // The predicate is never true, so this runs the queue for the full 500 ms. Unwanted events get
    // that long to arrive before their absence is checked.
    dispatch::runMainUntil([] { return false; }, 500ms);
    for (const auto& [path, size] : monitor.waitingList())
        EXPECT_FALSE(path.starts_with(scanList) || path.ends_with("/mine")) << path;
    // touch leaves the file empty and nothing writes to it again, so its size is unchanged at the
    // first tick and it is handed over at once.
    monitor.updateSizesInWaitingList();
    ASSERT_FALSE(delegate_.scans.empty());
    EXPECT_NE(std::find(delegate_.scans.back().begin(), delegate_.scans.back().end(), theirs),
              delegate_.scans.back().end());
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, OVVigrelOnDiskTest,
                         ::testing::Values(fsevents::Mechanism::Automatic, fsevents::Mechanism::Inotify),
                         [](const auto& info) {
                             return info.param == fsevents::Mechanism::Automatic ? "Fanotify" : "Inotify";
                         });

// ---- A real volume ---------------------------------------------------------------------------------

constexpr std::string_view kUuid = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Uses _Exit so that the forked child runs no destructors or exit handlers copied from the test
// process; the work folder stays the parent's to remove.
[[noreturn]] void failChild(const std::string& why)
{
    fmt::print(stderr, "loop volume child: {}\n", why);
    std::_Exit(1);
}

// In a mount namespace of its own, a child mounts a fresh tmpfs over /mnt (so nothing of the
// machine's /mnt is touched or seen), loop-mounts an ext4 image at /mnt/ovvolume and unmounts it;
// the monitor must report both to its delegate and treat the folder as a volume's mount point.
void runInPrivateNamespace(const fs::path& work)
{
    // The namespace comes first: mounting over /mnt before it would change the machine's own
    // mounts.
    testing::enterPrivateMountNamespaceOrExit();
    if (::mount("ovtest", "/mnt", "tmpfs", 0, "size=1m,mode=0755") != 0) {
        fmt::print(stderr, "cannot mount a private /mnt: {}\n", std::strerror(errno));
        std::_Exit(testing::kLoopUnavailableExit);
    }
    const fs::path mountPoint = "/mnt/ovvolume";
    fs::create_directory(mountPoint);
    const std::string loopDevice = testing::attachExt4ImageOrExit(work / "volume.img", kUuid);

    // The dispatch threads of the parent did not survive the fork: everything runs on this queue.
    testing::TaskQueue queue;
    RecordingVigrelDelegate delegate;
    NotificationCenter center;
    volumes::VolumeRoots roots;
    roots.blkidCacheFile = work / "blkid.tab";
    roots.devDisk = work / "no-udev";
    const Paths paths = Paths(work / "root").withEtcRoot(work / "etc");
    const auto classes = OVPathClasses::build(paths);
    OVVigrelEnvironment environment;
    environment.paths = paths;
    environment.queue = &queue;
    environment.pathClasses = &classes;
    environment.notifications = &center;
    environment.volumeSource = OVVigrelVolumeSource::system(roots);
    environment.startStream = [](dispatch::Queue&, fsevents::StreamOptions, fsevents::Handler)
        -> Expected<std::unique_ptr<fsevents::EventStream>> {
        return std::unique_ptr<fsevents::EventStream>(std::make_unique<testing::RecordedStream>());
    };
    environment.startTimers = false;
    // From the mount on, a problem is noted here instead of ending the child, so that the unmount
    // and the detach still run. Later steps check that it is empty, which keeps the first failure
    // as the one reported.
    std::string failure;
    {
        // The monitor is destroyed at the end of this block, before the loop device is detached.
        OVVigrel monitor(delegate, std::move(environment));
        // No user has settings: volumes are scanned on mount.
        if (!monitor.startWatching() || !monitor.vigrelScanVolumes())
            failChild("startWatching");
        if (::mount(loopDevice.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
            failure = fmt::format("mount: {}", std::strerror(errno));
        } else {
            // The checks run in order and stop at the first that fails; mounted[0] is read after
            // the wait has shown that it exists. substr(5) cuts "/dev/", so /dev/loop3 is looked
            // up as loop3.
            if (!queue.runUntil([&] { return !delegate.mounted.empty(); }, 20s))
                failure = "no volumeMounted";
            else if (delegate.mounted[0] != Dictionary{{"UUID", std::string(kUuid)}, {"Path", mountPoint.string()}})
                failure = "volumeMounted with " + delegate.mounted[0].stringFor("UUID").value_or("?") + " " +
                          delegate.mounted[0].stringFor("Path").value_or("?");
            else if (!Paths::isVolumeMountPoint(mountPoint.string()))
                failure = "the mount point is not taken for one";
            else if (monitor.mountedVolumePathsFromBSDName().count(loopDevice.substr(5)) != 1)
                failure = "the disk is not tracked by its device name";
            if (::umount(mountPoint.c_str()) != 0 && failure.empty())
                failure = fmt::format("umount: {}", std::strerror(errno));
            if (failure.empty() && !queue.runUntil([&] { return !delegate.unmounted.empty(); }, 20s))
                failure = "no volumeUnmounted";
            if (failure.empty() && delegate.unmounted[0].stringFor("Path") != mountPoint.string())
                failure = "volumeUnmounted with another path";
            // The folder itself still exists in the tmpfs after the unmount, so this shows that
            // existence alone does not make a mount point.
            if (failure.empty() && Paths::isVolumeMountPoint(mountPoint.string()))
                failure = "the empty folder is still taken for a mount point";
        }
    }
    testing::detachLoopDevice(loopDevice);
    if (!failure.empty())
        failChild(failure);
    std::_Exit(0);
}

TEST(OVVigrelVolumeTest, ALoopMountedImageIsReportedMountedAndUnmounted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (mount namespace, loop device)";
    TempDir work("ovvlp");
    work.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does not come back from this call: its paths end in _Exit, so the rest of the test
    // runs in the parent alone.
    if (pid == 0)
        runInPrivateNamespace(work.path());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == testing::kLoopUnavailableExit)
        GTEST_SKIP() << "loop devices or mount namespaces are refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
}  // namespace ov
