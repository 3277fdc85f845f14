/*
 * Exercises the file, volume, date, boundary and reachability helpers through the OVUtils facade,
 * mostly as tables of inputs and expected answers. Each test that needs files builds its own
 * temporary folder, so tests share no state. Mount-table tests pass fixture roots instead of
 * reading the machine's own tables, and the reachability test talks only to servers on the local
 * host. Expected local times are computed at run time, so the date test does not depend on the
 * machine's time zone.
 */
#include "foundation/OVUtils.h"

#include "platform/volumes/Volumes.h"

#include "testsupport/MirrorServer.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The names mix case and include a dot file, so a plain byte sort would put "A" before "b.txt" but
// could not show case folding below a folder: "A/deep/C" must come before "A/x". The link to A is
// listed as one entry, with nothing from inside A repeated under it.
TEST(DirectoryListingTest, ListsTopLevelOrEverythingSortedWithoutRegardToCase)
{
    TempDir dir;
    const std::string root = dir.path().string();
    dir.writeFile("b.txt", "b");
    dir.writeFile("A/x", "x");
    dir.writeFile(".hidden", "h");
    dir.writeFile("A/deep/C", "c");
    fs::create_directory_symlink(dir.path() / "A", dir.path() / "link");

    EXPECT_EQ(OVUtils::getContentsOfDirectory(root, false),
              (std::vector<std::string>{root + "/.hidden", root + "/A", root + "/b.txt", root + "/link"}));
    EXPECT_EQ(OVUtils::getContentsOfDirectory(root, true, false),
              (std::vector<std::string>{".hidden", "A", "A/deep", "A/deep/C", "A/x", "b.txt", "link"}));
    // A folder that cannot be read gives an empty list, the same answer as an empty folder.
    EXPECT_EQ(OVUtils::getContentsOfDirectory(root + "/missing", true), std::vector<std::string>{});
}

TEST(DirectoryListingTest, PlainDescentListsFilesAndLinksOfAnyLengthThenAnEmptyString)
{
    TempDir dir;
    const std::string root = dir.path().string();
    dir.writeFile("s/f", "f");
    EXPECT_EQ(OVUtils::newGetContentsOfDirectoryRecursively(root), (std::vector<std::string>{root + "/s/f", ""}));
    // The closing empty string is present even when the folder is missing, so the result is never
    // an empty vector here.
    EXPECT_EQ(OVUtils::newGetContentsOfDirectoryRecursively(root + "/missing"), std::vector<std::string>{""});

    // A path far beyond 1024 bytes (and beyond PATH_MAX) is listed whole, and a link to a folder is
    // listed, never entered.
    std::string deep = root;
    // Thirty components of 201 bytes each, slash included, make 6030 bytes. Each name stays below
    // the usual 255-byte limit for a single component; only the whole path is too long.
    std::string relative;
    for (int i = 0; i < 30; ++i)
        relative += "/" + std::string(200, static_cast<char>('a' + i % 26));
    {
        fs::path current = dir.path();
        // The tree is built level by level relative to an open folder, because a system call given
        // the whole path would fail with ENAMETOOLONG once it passed PATH_MAX (4096 bytes on
        // Linux).
        int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < 30; ++i) {
            std::string name(200, static_cast<char>('a' + i % 26));
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
            int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            // The child's descriptor becomes the parent for the next round, so only one level is
            // held open between rounds.
            fd = next;
        }
        int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
        ::close(file);
        // The link points back to the root, so a walk that entered links would go round in a cycle
        // instead of ending.
        ASSERT_EQ(::symlinkat(root.c_str(), fd, "up"), 0);
        ::close(fd);
    }
    auto lines = OVUtils::newGetContentsOfDirectoryRecursively(root);
    // Compared as a set because the order in which a folder's entries are read is up to the file
    // system; the position of the empty string is checked separately below.
    std::set<std::string> listed(lines.begin(), lines.end());
    EXPECT_EQ(listed, (std::set<std::string>{root + "/s/f", root + relative + "/leaf", root + relative + "/up", ""}));
    EXPECT_EQ(lines.back(), "");
    EXPECT_GT((root + relative + "/leaf").size(), 6000u);
}

TEST(XattrTest, StringsAndDataAreWrittenOtherValuesAndFailuresAreNot)
{
    TempDir dir;
    const auto file = dir.writeFile("f", "x").string();
    // One attempt to write an attribute, with the expected result of the write and of reading the
    // same name back. A nullopt readBack covers both "not there" and "there but not text".
    struct Case {
        std::string name;
        Value value;
        std::string target;
        bool written;
        std::optional<std::string> readBack;
    };
    // Writing and reading have different rules: the bytes FF FE are stored as they are, yet cannot
    // be read back as a string because they are not UTF-8. The empty string must come back as an
    // empty value, not as an absent one.
    const std::vector<Case> cases = {
        {"string", Value("caf\xC3\xA9"), file, true, "caf\xC3\xA9"},
        {"data", Value(Data{'o', 'k'}), file, true, "ok"},
        {"empty string", Value(""), file, true, ""},
        {"data that is not UTF-8", Value(Data{0xFF, 0xFE}), file, true, std::nullopt},
        {"number", Value(7), file, false, std::nullopt},
        {"missing file", Value("v"), file + ".missing", false, std::nullopt},
        {"proc file", Value("v"), "/proc/self/status", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case, found by pointer difference, is part of the attribute name.
        // Several cases share one file, so with a common name the refused number would read back
        // the value of an earlier case.
        const std::string name = "com.orvanta.test." + std::to_string(&c - cases.data());
        EXPECT_EQ(OVUtils::setXattrValue(c.value, name, c.target), c.written);
        EXPECT_EQ(OVUtils::getXattrStringForName(name, c.target), c.readBack);
    }
    EXPECT_EQ(OVUtils::getXattrStringForName("absent", file), std::nullopt);
}

TEST(VolumeTestsTest, NetworkAndTimeMachineAnswers)
{
    TempDir dir;
    EXPECT_FALSE(OVUtils::isTimeMachineDestinationForVolume("/"));
    EXPECT_FALSE(OVUtils::isTimeMachineDestinationForVolume(dir.path().string()));
    EXPECT_FALSE(OVUtils::isNetworkVolumeAtPath(std::nullopt));
    // A path that cannot be examined counts as a network volume, while no path at all does not.
    EXPECT_TRUE(OVUtils::isNetworkVolumeAtPath((dir.path() / "missing").string()));
    EXPECT_FALSE(OVUtils::isNetworkVolumeAtPath(dir.path().string()));

    // The same folder, seen through a mount table that says its file system is NFS.
    struct stat info {};
    // The real device number is needed because the fixture entry must describe the file system
    // that holds the folder.
    ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
    dir.writeFile("proc/self/mountinfo", fmt::format("1 0 {}:{} / / rw - nfs4 server:/export rw\n", major(info.st_dev),
                                                     minor(info.st_dev)));
    volumes::VolumeRoots roots;
    roots.proc = dir.path() / "proc";
    EXPECT_TRUE(OVUtils::isNetworkVolumeAtPath(dir.path().string(), roots));
}

// The cases cover the forms an ID takes: the name of a by-uuid link that leads to the device
// (sdz17 gives 1A2B-3C4D), else the mount source with dots turned into underscores, else a fixed
// prefix and the trimmed path. The root takes the path form although its source is a device.
TEST(VolumeScanIdTest, IdsFromAFixtureMountTable)
{
    TempDir dir;
    dir.writeFile("proc/self/mountinfo",
                  "20 1 8:1 / / rw - ext4 /dev/sdz1 rw\n"
                  "21 20 8:17 / /media/usb rw - vfat /dev/sdz17 rw\n"
                  "22 20 8:33 / /media/old.disk rw - ext2 /dev/sdz33.x rw\n"
                  "23 20 0:40 / /srv/share rw - nfs4 files.example:/export/a.b rw\n"
                  "24 20 0:41 / /run/user/1000 rw - tmpfs tmpfs rw\n"
                  "25 20 0:42 / /mnt/ov rw - overlay overlay rw\n");
    fs::create_directories(dir.path() / "disk/by-uuid");
    // The link's target does not exist in the fixture, so the match has to work from the link's
    // text and not from the device node.
    fs::create_symlink("../../sdz17", dir.path() / "disk/by-uuid/1A2B-3C4D");
    volumes::VolumeRoots roots{dir.path() / "proc", dir.path() / "sys", dir.path() / "disk", dir.path() / "blkid.tab"};
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"/", "orvanta-uuid-/"},
        {"/media/usb", "1A2B-3C4D"},
        {"/media/old.disk", "/dev/sdz33_x"},
        {"/srv/share", "files_example:/export/a_b"},
        {"/run/user/1000", "orvanta-uuid-run/user/1000"},
        {"/mnt/ov", "orvanta-uuid-mnt/ov"},
        {"/Volumes/Disk.2", "orvanta-uuid-Volumes/Disk_2"},
        {"/Volumes/ Disk.2 /", "orvanta-uuid-Volumes/ Disk_2"},
        // Punctuation goes from the ends, symbols stay; a character is trimmed whole.
        {"/Volumes/~backup$", "orvanta-uuid-Volumes/~backup$"},
        {"/Volumes/+Disk^", "orvanta-uuid-Volumes/+Disk^"},
        {"/Volumes/Disk\u00a1\u2026", "orvanta-uuid-Volumes/Disk"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(OVUtils::getUUIDStringForVolume(path, roots), expected);
    }
    // Without a mount table there is no ID, even for a path that has one in the fixture above.
    EXPECT_EQ(OVUtils::getUUIDStringForVolume("/media/usb", volumes::VolumeRoots{dir.path() / "none", {}, {}, {}}),
              std::nullopt);
    // The volumes come in table order. The tmpfs under /run/user is left out, while the network
    // share and the overlay stay in.
    EXPECT_EQ(OVUtils::listOfMountedVolumes(roots),
              (std::vector<std::string>{"/", "/media/usb", "/media/old.disk", "/srv/share", "/mnt/ov"}));
}

// A trailing slash does not make the name empty, and the root is its own name. The byte FF, which
// is not UTF-8, becomes the four characters \xFF.
TEST(DisplayNameTest, LastComponentMadeDisplayable)
{
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""},
        {"/a/b/Report.pdf", "Report.pdf"},
        {"/a/folder/", "folder"},
        {"/", "/"},
        {"/a/caf\xC3\xA9", "caf\xC3\xA9"},
        {"/a/bad\xFFname", "bad\\xFFname"},
        {"plain", "plain"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.value_or("(nil)"));
        EXPECT_EQ(OVUtils::displayNameForItemOrBundleAtPath(path), expected);
    }
    const char* home = std::getenv("HOME");
    // The "~" check runs only where HOME is an absolute path, since the expected name is taken
    // from it.
    if (home && home[0] == '/') {
        EXPECT_EQ(OVUtils::displayNameForItemOrBundleAtPath("~"), fs::path(home).filename().string());
    }
}

TEST(DateTest, UserEnteredDatesInTheFourForms)
{
    // Local times are checked against the C library's reading of the same wall-clock time.
    const auto local = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // A negative value makes mktime work out itself whether daylight saving time applies on
        // that date.
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    };
    // Midnight UTC on the first date is 1709596800; 10:20:30 adds 37230 seconds and gives
    // 1709634030. At offset +0100 the same wall-clock time is 3600 seconds earlier, 1709630430.
    // Text left over after a valid date makes the whole input invalid.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"2024-03-05", 1709596800.0},
        {"2024-03-05 10:20:30Z", 1709634030.0},
        {"2024-03-05 10:20:30+0100", 1709630430.0},
        {"2024-03-05T10:20:30", local(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05 10:20:30", local(2024, 3, 5, 10, 20, 30)},
        {"05/03/2024", std::nullopt},
        {"2024-03-05 trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto date = OVUtils::parseDateFromUserEnteredString(text);
        ASSERT_EQ(date.has_value(), expected.has_value());
        if (date) {
            EXPECT_DOUBLE_EQ(date->unixTime(), *expected);
        }
    }
    // Only checked for being non-empty, since the wording depends on the locale.
    EXPECT_FALSE(OVUtils::relativeDateStringFromDate(Date::now()).empty());
}

TEST(BoundaryTest, FortyFiveCharactersAndNeverTheSame)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto boundary = OVUtils::generateBoundaryString();
        ASSERT_EQ(boundary.size(), 45u);
        EXPECT_TRUE(boundary.starts_with("Boundary-"));
        // The prefix has 9 characters and a UUID has hyphens at 8, 13, 18 and 23, which puts them
        // at 17, 22, 27 and 32 here.
        for (std::size_t at : {17u, 22u, 27u, 32u})
            EXPECT_EQ(boundary[at], '-');
        // The search starts at 9 to skip the lower-case letters of the prefix itself.
        EXPECT_EQ(boundary.find_first_of("abcdefghijklmnopqrstuvwxyz", 9), std::string::npos);
        EXPECT_TRUE(seen.insert(boundary).second);
    }
}

// A TCP port that accepts connections (the kernel completes them) but never says anything.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname must come after that to learn which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent server");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

int freePort()
{
    SilentServer probe;
    return probe.port();  // closed again when probe goes away, so connecting is refused
}

// The dividing line is whether an HTTP answer arrives: status 500 and a body that stalls after its
// headers both count as reachable. The silent server accepts the connection but never answers the
// TLS handshake, so that case ends by the time limit.
TEST(ReachabilityTest, AnyHttpAnswerIsReachableAndNothingElseIs)
{
    testing::MirrorServer server;
    server.writeFile("reachable.txt", "ok\n");
    server.setBehaviour("/error.txt", testing::MirrorServer::Behaviour::statusCode(500));
    server.setBehaviour("/stalled.txt", testing::MirrorServer::Behaviour::stallAfter(0));
    SilentServer silent;
    const int refused = freePort();

    struct Case {
        std::string name;
        std::string url;
        int expected;
    };
    const std::vector<Case> cases = {
        {"200", server.httpsURL("/reachable.txt"), OVUtils::kReachable},
        {"500", server.httpsURL("/error.txt"), OVUtils::kReachable},
        {"headers then a stalled body", server.httpsURL("/stalled.txt"), OVUtils::kReachable},
        {"refused port", fmt::format("https://localhost:{}/reachable.txt", refused), OVUtils::kNotReachable},
        {"silent server", fmt::format("https://localhost:{}/reachable.txt", silent.port()), OVUtils::kNotReachable},
        {"plain http is not accepted", server.httpURL("/reachable.txt"), OVUtils::kNotReachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's own certificate file is passed as the authority, so the TLS check can
        // succeed without the system's list.
        OVUtils::ReachabilitySettings settings{c.url, server.caFile(), {}};
        EXPECT_EQ(OVUtils::canReachInternetWithTimeout(2.0, settings), c.expected);
    }
    // The probe's fixed path and User-Agent.
    auto requests = server.requestsFor("/reachable.txt");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "GET");
    auto agent = requests.front().header("User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->starts_with("Orvanta Helper/"));
    // The agent string ends in a parenthesis and a space, and the space is part of what is
    // checked.
    EXPECT_TRUE(agent->ends_with(") "));
}

}  // namespace
}  // namespace ov
