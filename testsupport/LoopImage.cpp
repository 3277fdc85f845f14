/*
 * Gives a test its own mount namespace and a small ext4 image on a loop device. The set-up
 * functions end the process instead of throwing: with kLoopUnavailableExit when the machine does
 * not allow the step, with 1 when the image file cannot be made.
 */
#include "testsupport/LoopImage.h"

#include "testsupport/Command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace ov::testing {

void enterPrivateMountNamespaceOrExit()
{
    // A new namespace can inherit shared mounts, so everything below "/" is made private;
    // otherwise mounts made here could spread outside.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "no private mount namespace here: %s\n", std::strerror(errno));
        std::_Exit(kLoopUnavailableExit);
    }
}

std::string attachExt4ImageOrExit(const std::filesystem::path& image, std::string_view uuid, std::string_view label)
{
    // O_EXCL refuses an existing path, so mkfs with -F never formats a file that was already
    // there.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 8 * 1024 * 1024) != 0) {
        std::fprintf(stderr, "cannot make the image file %s: %s\n", image.c_str(), std::strerror(errno));
        std::_Exit(1);
    }
    ::close(fd);
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-U", std::string(uuid)};
    if (!label.empty()) {
        mkfs.push_back("-L");
        mkfs.push_back(std::string(label));
    }
    mkfs.push_back(image.string());
    std::string device;
    try {
        runCommand(mkfs);
        device = runCommand({"losetup", "--find", "--show", image.string()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no loop device here: %s\n", error.what());
        std::_Exit(kLoopUnavailableExit);
    }
    // losetup ends its output with a line break: "/dev/loop0\n" becomes "/dev/loop0", usable as a
    // path.
    while (!device.empty() && device.back() == '\n')
        device.pop_back();
    return device;
}

void detachLoopDevice(const std::string& device)
{
    // Detaching is best effort: a failure is swallowed so that clean-up does not hide the test's
    // own result.
    try {
        runCommand({"losetup", "-d", device});
    } catch (const std::exception&) {
    }
}

}  // namespace ov::testing
