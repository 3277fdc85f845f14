/*
 * Writes a routing file into a temporary settings folder, lets applyDownloadRouting apply it to a
 * downloader's settings and compares the fields it may change, connectTo and caFile. The first
 * test goes through files that parse as property lists, the second takes one that does not.
 */
#include "definitions/OVDefsUpdaterSettings.h"

#include "platform/plist/PropertyList.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

// The administrator's routing file: what is well formed is taken, anything else leaves the
// built-in downloads as they were.
TEST(DownloadRoutingTest, TakesWellFormedEntriesAndIgnoresTheRest)
{
    struct Case {
        const char* name;
        std::optional<Value> file;  // nullopt: no routing file
        std::vector<std::string> connectTo;
        std::filesystem::path caFile;
    };
    const Array entries = {Value("mirror.example:443:127.0.0.1:8443")};
    // One bad element drops the whole list: the valid "a:1:b:2" beside the number 7 is not taken
    // either. A CA file counts only with an absolute path.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, {}},
        {"both keys", Value(Dictionary{{"ConnectTo", entries}, {"CAFile", "/etc/orvanta/ca.pem"}}),
         {"mirror.example:443:127.0.0.1:8443"}, "/etc/orvanta/ca.pem"},
        {"a list with a number", Value(Dictionary{{"ConnectTo", Array{Value("a:1:b:2"), Value(7)}}}), {}, {}},
        {"a list that is a string", Value(Dictionary{{"ConnectTo", "a:1:b:2"}}), {}, {}},
        {"a relative CA file", Value(Dictionary{{"CAFile", "ca.pem"}}), {}, {}},
        {"not a dictionary", Value(Array{Value("x")}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row, so that no routing file is left over from the row before.
        testing::TempDir root;
        const Paths paths(root.path());
        std::filesystem::create_directories(paths.settings());
        if (c.file) {
            ASSERT_TRUE(writePropertyListFile(paths.settings() / kDownloadRoutingFileName, *c.file,
                                              PropertyListFormat::Xml));
        }
        OVFileDownloaderSettings downloads;
        applyDownloadRouting(paths, downloads);
        EXPECT_EQ(downloads.connectTo, c.connectTo);
        EXPECT_EQ(downloads.caFile, c.caFile);
    }
}

TEST(DownloadRoutingTest, AnUnreadableFileChangesNothing)
{
    testing::TempDir root;
    const Paths paths(root.path());
    std::filesystem::create_directories(paths.settings());
    root.writeFile("var/lib/orvanta/Settings/DefinitionsDownloads.plist", "not a property list");
    OVFileDownloaderSettings downloads;
    // Set beforehand, so that a list left alone can be told from one that was cleared.
    downloads.connectTo = {"kept:1:kept:2"};
    applyDownloadRouting(paths, downloads);
    EXPECT_EQ(downloads.connectTo, std::vector<std::string>{"kept:1:kept:2"});
}

}  // namespace
}  // namespace ov
