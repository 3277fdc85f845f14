/*
 * Checks, from tables of literal input, which paths a removal must leave alone and how browser
 * settings are cleaned. Nothing here touches the disk: paths, profile lists and preferences are
 * strings, and the extension list is a dictionary built in the test. The refusals matter as much
 * as the successes, since a wrong answer would let a removal reach a system folder, a home or a
 * place outside the browser's own folder.
 */
#include "scanning/SystemRemovalGuard.h"

#include "scanning/BrowserSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov {
namespace {

// Repeated slashes, "." parts and a trailing slash are folded away, while a path that is relative,
// empty or holds a ".." part has no normal form at all.
TEST(SystemRemovalGuardTest, NormalFormsOnly)
{
    EXPECT_EQ(normalizedRemovalPath("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(normalizedRemovalPath("//"), "/");
    // A name that merely begins with two dots is an ordinary name, so ".." has to be compared as a
    // whole part.
    EXPECT_EQ(normalizedRemovalPath("/a/..b"), "/a/..b");
    EXPECT_EQ(normalizedRemovalPath("/a/../b"), std::nullopt);
    EXPECT_EQ(normalizedRemovalPath("a/b"), std::nullopt);
    EXPECT_EQ(normalizedRemovalPath(""), std::nullopt);
}

TEST(SystemRemovalGuardTest, TheGuardRefusesWhatNoRemovalMayTouch)
{
    RemovalGuard guard;
    // The second home ends in a slash on purpose: "/srv/people/bob" must be refused all the same,
    // so the guard's own entries may come in any spelling.
    guard.homes = {"/home/alice", "/srv/people/bob/", "/root"};
    guard.productFolders = {"/var/lib/orvanta", "/usr/local/Orvanta3", "/usr/local/libexec/orvanta", "/run/orvanta"};
    struct Case {
        const char* path;
        bool refused;
    };
    // Protection differs by kind. A system folder such as "/usr/lib" is refused itself, but
    // "/usr/lib/evil" is not; a home is refused with the folders above it, but not its contents; a
    // product folder is refused in both directions. "/home/alicex" and "/var/lib/orvantax" show
    // that whole path parts are compared, not leading characters.
    const Case cases[] = {
        // The fixed list, in every spelling of the same path.
        {"/", true}, {"//", true}, {"/Library", true}, {"/Library/", true}, {"/Users", true}, {"/etc", true},
        {"/etc/", true}, {"/./etc", true}, {"/home", true}, {"/opt", true}, {"/tmp", true}, {"/usr", true},
        {"/var", true}, {"/private", true}, {"/bin", true}, {"/sbin", true}, {"/dev", true},
        // The Linux system folders.
        {"/boot", true}, {"/lib", true}, {"/lib64", true}, {"/libx32", true}, {"/root", true}, {"/run", true},
        {"/srv", true}, {"/proc", true}, {"/sys", true}, {"/mnt", true}, {"/media", true}, {"/usr/lib", true},
        {"/usr/bin/", true}, {"/usr/local", true}, {"/var/log", true}, {"/var/tmp", true},
        // Homes and the folders above them; product folders, above and inside.
        {"/home/alice", true}, {"/home/alice/", true}, {"/srv/people", true}, {"/srv/people/bob", true},
        {"/var/lib", true}, {"/var/lib/orvanta", true}, {"/var/lib/orvanta/Quarantine/item", true},
        {"/usr/local/libexec", true}, {"/usr/local/Orvanta3/bin/clamscan", true}, {"/run/orvanta/socket", true},
        // Paths that cannot name one thing precisely.
        {"relative/path", true}, {"/home/alice/../bob", true}, {"", true},
        // What a removal may touch.
        {"/Library/LaunchAgents/evil.plist", false}, {"/home/alice/.config/autostart/evil.desktop", false},
        {"/home/alicex", false}, {"/etc/systemd/system/evil.service", false}, {"/usr/lib/evil", false},
        {"/usr/local/lib/evil.so", false}, {"/var/lib/evil", false}, {"/var/lib/orvantax", false},
        {"/opt/evil", false}, {"/tmp/evil", false}, {"/libevil/x", false}, {"/mnt/usb/evil", false},
        {"/root/.config/evil", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isProtectedRemovalPath(c.path, guard), c.refused);
    }
}

TEST(BrowserSettingsTest, TheFirefoxProfileStaysBelowItsFolder)
{
    struct Case {
        const char* name;
        std::string ini;
        std::optional<std::string> profile;
    };
    // The last profile wins, and a Path line counts even without a section header. In "p/../../x"
    // the first ".." only returns to the starting folder and the second one leaves it, so looking
    // at the beginning of the path would not be enough.
    const Case cases[] = {
        {"the later of two profiles",
         "[Profile0]\nName=old\nPath=abcd.default\n\n[Profile1]\nName=new\nIsRelative=1\nPath=efgh.default-release\n",
         "efgh.default-release"},
        {"a carriage return ends the line", "[Profile0]\r\nPath=p.default\r\n", "p.default"},
        {"a profile in a folder below", "Path=Profiles/p.default", "Profiles/p.default"},
        {"climbing out", "Path=../x", std::nullopt},
        {"climbing out further down", "Path=p/../../x", std::nullopt},
        {"an absolute folder", "IsRelative=0\nPath=/home/other/.mozilla/firefox/x", std::nullopt},
        {"nothing after Path=", "Path=", std::nullopt},
        {"no Path= line", "[General]\nStartWithLastProfile=1\n", std::nullopt},
        {"Path= only at the start of a line counts", "XPath=p\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firefoxProfileFromProfilesIni(c.ini), c.profile);
    }
}

TEST(BrowserSettingsTest, PrefsLoseTheStartPageAndTheSearchEngine)
{
    // The start page line is rewritten in place, and both search engine lines go, the one with the
    // ".US" ending too. The "browser.startup.page" line shares a prefix with the start page and
    // must survive.
    const std::string prefs = "// Mozilla User Preferences\n"
                              "user_pref(\"browser.startup.homepage\", \"https://evil.example/\");\n"
                              "user_pref(\"browser.search.defaultenginename\", \"Evil Search\");\n"
                              "user_pref(\"browser.search.defaultenginename.US\", \"Evil\");\n"
                              "user_pref(\"browser.startup.page\", 1);\n";
    EXPECT_EQ(firefoxPrefsWithStartPageReset(prefs), "// Mozilla User Preferences\n"
                                                     "user_pref(\"browser.startup.homepage\", \"about:home\");\n"
                                                     "user_pref(\"browser.startup.page\", 1);\n");
    // Without a start-page line none is added; without lines to drop nothing changes.
    const std::string plain = "user_pref(\"browser.search.defaultenginename\", \"Evil\");\nuser_pref(\"x\", 2);";
    // The input has no final line break, and none is added to the line that remains.
    EXPECT_EQ(firefoxPrefsWithStartPageReset(plain), "user_pref(\"x\", 2);");
    EXPECT_EQ(firefoxPrefsWithStartPageReset("user_pref(\"x\", 2);\n"), "user_pref(\"x\", 2);\n");
}

TEST(BrowserSettingsTest, SafariExtensionEntriesGoByTheirArchiveName)
{
    // The matching entries stand first and last, around one with another name and one that is not
    // a dictionary; both of those must stay, in their order.
    Dictionary list{{"Installed Extensions",
                     Array{Dictionary{{"Archive File Name", "evil-helper.safariextz"}, {"Enabled", true}},
                           Dictionary{{"Archive File Name", "good.safariextz"}}, Value("not an entry"),
                           Dictionary{{"Archive File Name", "evil-helper.safariextz"}}}},
                    {"Version", 1}};
    // The list is edited in place and the number of removed entries returned, so the next check
    // reads the same object.
    EXPECT_EQ(removeSafariExtensionEntries(list, "evil-helper.safariextz"), 2u);
    EXPECT_EQ(*list.arrayFor("Installed Extensions"),
              (Array{Dictionary{{"Archive File Name", "good.safariextz"}}, Value("not an entry")}));
    Dictionary without{{"Version", 1}};
    // Without the array the count is zero, and no empty array may be added.
    EXPECT_EQ(removeSafariExtensionEntries(without, "x"), 0u);
    EXPECT_EQ(without, (Dictionary{{"Version", 1}}));
}

}  // namespace
}  // namespace ov
