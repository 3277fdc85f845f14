// The kept version text against real files changed the ways another process changes them.
#include "helper-daemon/VersionTextCache.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <thread>
#include <utility>

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::readFile;

class VersionTextCacheTest : public ::testing::Test {
protected:
    // The text is the files' contents, an absent one as "-".
    std::string contents() const
    {
        ++makes_;
        std::string text;
        for (const fs::path& file : files_)
            text += (fs::exists(file) ? readFile(file) : std::string("-")) + "|";
        return text;
    }
    VersionTextCache cache(std::chrono::nanoseconds quietPeriod)
    {
        return VersionTextCache(files_, [this] { return contents(); }, quietPeriod);
    }

    ov::testing::TempDir root_{"ovversion"};
    std::vector<fs::path> files_{root_ / "version.txt", root_ / "Orvanta.database", root_ / "main.cld"};
    mutable int makes_ = 0;
};

TEST_F(VersionTextCacheTest, AKeptTextIsMadeAgainWhenAFileIsReplacedChangedMadeOrRemoved)
{
    root_.writeFile("version.txt", "1.4.6");
    root_.writeFile("Orvanta.database", "12");
    // No quiet period: the text is kept at once, so only the stamps decide.
    VersionTextCache kept = cache(std::chrono::nanoseconds(0));
    EXPECT_EQ(kept.text(), "1.4.6|12|-|");
    EXPECT_EQ(kept.text(), "1.4.6|12|-|");
    EXPECT_EQ(makes_, 1) << "unchanged files are not read again";

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* seen;
    };
    const Case cases[] = {
        {"replaced by a rename, same size",
         [&] {
             root_.writeFile("next", "1.4.7");
             fs::rename(root_ / "next", root_ / "version.txt");
         },
         "1.4.7|12|-|"},
        {"grown in place", [&] { std::ofstream(root_ / "Orvanta.database", std::ios::app) << "0"; }, "1.4.7|120|-|"},
        {"made", [&] { root_.writeFile("main.cld", "62"); }, "1.4.7|120|62|"},
        {"removed", [&] { fs::remove(root_ / "Orvanta.database"); }, "1.4.7|-|62|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = makes_;
        c.change();
        EXPECT_EQ(kept.text(), c.seen);
        EXPECT_EQ(kept.text(), c.seen);
        EXPECT_EQ(makes_, before + 1);
    }
}

TEST_F(VersionTextCacheTest, FilesChangedWithinTheQuietPeriodAreReadAtEveryCall)
{
    root_.writeFile("version.txt", "1.4.6");
    VersionTextCache kept = cache(VersionTextCache::kQuietPeriod);
    EXPECT_EQ(kept.text(), "1.4.6|-|-|");
    // Rewritten in place with the same size, possibly within one step of the clock: its stamps may
    // be the same, so only reading it again shows the change.
    std::ofstream(root_ / "version.txt", std::ios::trunc) << "1.4.7";
    EXPECT_EQ(kept.text(), "1.4.7|-|-|");
    EXPECT_EQ(makes_, 2);
}

TEST_F(VersionTextCacheTest, FilesInAFolderThatAppearsAreSeen)
{
    files_ = {root_ / "db/Orvanta.database", root_ / "db/main.cld", root_ / "db/daily.cld"};
    VersionTextCache kept = cache(std::chrono::nanoseconds(0));
    EXPECT_EQ(kept.text(), "-|-|-|");
    EXPECT_EQ(kept.text(), "-|-|-|");
    EXPECT_EQ(makes_, 1);
    root_.writeFile("db/daily.cld", "27000");
    EXPECT_EQ(kept.text(), "-|-|27000|");
    EXPECT_EQ(makes_, 2);
}

TEST_F(VersionTextCacheTest, ACallWhileTheTextIsMadeAgainDoesNotAnswerTheOldOne)
{
    root_.writeFile("version.txt", "1.4.6");
    std::function<void()> whileMaking;
    // The watch is armed again at every look after a change, so it is quiet while the text is made.
    VersionTextCache kept(
        files_,
        [&] {
            std::string text = contents();
            if (auto step = std::exchange(whileMaking, nullptr))
                step();
            return text;
        },
        std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
    ASSERT_EQ(kept.text(), "1.4.6|-|-|");
    std::ofstream(root_ / "version.txt", std::ios::trunc) << "1.4.77";
    // A second call comes while the first makes the text anew.
    std::string during;
    whileMaking = [&] { std::thread([&] { during = kept.text(); }).join(); };
    EXPECT_EQ(kept.text(), "1.4.77|-|-|");
    EXPECT_EQ(during, "1.4.77|-|-|") << "not the text made before the change";
}

TEST(VersionTextFilesTest, EveryFileTheTextIsMadeFromIsStamped)
{
    const Paths paths("/r");
    const auto files = filesOfVersionText(paths);
    for (const char* name : {"version.txt", "Orvanta.database", "Orvanta.database.signature", "global.plist",
                             "override.plist", "Orvanta.cud", "Orvanta.cld", "main.cvd", "main.cld", "daily.cvd",
                             "daily.cld", "bytecode.cvd", "bytecode.cld"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::count_if(files.begin(), files.end(), [&](const fs::path& file) { return file.filename() == name; }),
                  1);
    }
}

}  // namespace
}  // namespace ov
