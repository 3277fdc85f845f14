#include "platform/paths/Paths.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineOutput.h"
#include "scanning/OVScannerFileTypes.h"
#include "scanning/PathText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ov {
namespace {

TEST(EngineOutputTest, ClassifiesLinesByTheFirstRuleThatFits)
{
    struct Case {
        std::string line;
        EngineLine expected;
    };
    const std::vector<Case> cases = {
        {"", {EngineLineKind::Ignored, {}}},
        {"x", {EngineLineKind::Ignored, {}}},
        {"Scanning /t/a.txt", {EngineLineKind::Progress, {}}},
        // A progress line of a file whose name ends in " FOUND" is still progress.
        {"Scanning /t/b FOUND", {EngineLineKind::Progress, {}}},
        {"/t/a.txt: Orvanta.Test.Marker.UNOFFICIAL FOUND", {EngineLineKind::Detection, {}}},
        {"/t/a.txt: (null) FOUND", {EngineLineKind::Other, {}}},
        {"LibClamAV Warning: *** The virus database is older than 7 days! ***", {EngineLineKind::OutOfDate, {}}},
        {"Time: 0.013 sec (0 m 0 s)", {EngineLineKind::Duration, 0}},
        {"Time: 75.9 sec (1 m 15 s)", {EngineLineKind::Duration, 75}},
        {"Time: soon", {EngineLineKind::Duration, std::nullopt}},
        {"Infected files: 1", {EngineLineKind::Other, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(classifyEngineLine(c.line), c.expected);
    }
}

TEST(EngineOutputTest, DetectionLinesSplitAtTheLastColonSpace)
{
    struct Case {
        std::string line;
        std::optional<EngineDetection> expected;
    };
    const std::vector<Case> cases = {
        {"/t/a.txt: Sig FOUND", EngineDetection{"/t/a.txt", "Sig"}},
        {"/t/a.txt: Orvanta.Test.Marker.UNOFFICIAL FOUND", EngineDetection{"/t/a.txt", "Orvanta.Test.Marker"}},
        {"/t/odd: name.txt: Sig FOUND", EngineDetection{"/t/odd: name.txt", "Sig"}},
        {"/t/a:b: Sig FOUND", EngineDetection{"/t/a:b", "Sig"}},
        {std::string("/t/caf\xE9: Sig FOUND"), EngineDetection{std::string("/t/caf\xE9"), "Sig"}},
        {"/t/a.txt: (null) FOUND", std::nullopt},
        {"/t/a.txt Sig FOUND", std::nullopt},
        {": Sig FOUND", std::nullopt},
        {"/t/a.txt:  FOUND", std::nullopt},
        {"/t/a.txt: OK", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseDetectionLine(c.line), c.expected);
    }
    EXPECT_EQ(normalizedDetectionLine("/t/a: S.UNOFFICIAL FOUND"), "/t/a: S FOUND");
    EXPECT_EQ(normalizedDetectionLine("/t/a: S FOUND"), "/t/a: S FOUND");
    EXPECT_EQ(detectionLine("/t/a", "S"), "/t/a: S FOUND");
}

TEST(EngineOutputTest, PercentIsRoundedHalfAwayFromZeroAndNotCapped)
{
    EXPECT_EQ(percentDone(0, 100), 0);
    EXPECT_EQ(percentDone(1, 200), 1);  // 0.5 rounds up
    EXPECT_EQ(percentDone(1, 3), 33);
    EXPECT_EQ(percentDone(150, 100), 150);
    EXPECT_EQ(percentDone(5'000'000, UINT64_MAX), 0);  // no total
}

TEST(PathTextTest, NonUtf8NamesTravelAsFileURLsLosslessly)
{
    struct Case {
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/home/ann/report.pdf", "/home/ann/report.pdf"},
        {"/home/ann/caf\xC3\xA9 menu.txt", "/home/ann/caf\xC3\xA9 menu.txt"},
        {std::string("/home/ann/caf\xE9 menu%.txt"), "file:///home/ann/caf%E9%20menu%25.txt"},
        {std::string("/t/\xFF\xFE"), "file:///t/%FF%FE"},
        // A text that looks like the escape is escaped itself, so reading it back cannot mistake it.
        {"file:///t/x", "file://file%3A///t/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pathToText(c.path), c.text);
        EXPECT_EQ(pathFromText(c.text), c.path);
    }
    EXPECT_EQ(pathFromText("file:///t/100%"), "/t/100%");
    EXPECT_EQ(pathFromText("file:///t/%zz"), "/t/%zz");
}

TEST(EngineCommandLineTest, RefusesOnlyTargetsThatNameNoFile)
{
    struct Case {
        const char* name;
        std::vector<std::string> targets;
        std::string reasonPart;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"absolute paths", {"/home/ann", "/"}, ""},
        // The list file cannot hold these; the runner scans them by descriptor.
        {"line break", {"/tmp/a\n/etc"}, ""},
        {"carriage return", {"/tmp/a\r"}, ""},
        {"relative path", {"/home/ann", "Documents"}, "\"Documents\" is not an absolute path"},
        {"NUL byte", {std::string("/home\0/x", 8)}, "\"/home\\x00/x\" holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = checkScanTargets(c.targets);
        if (c.reasonPart.empty()) {
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().domain, "OrvantaHelperTool.Scan");
        EXPECT_EQ(checked.error().code, 999);
        EXPECT_NE(checked.error().reason.find(c.reasonPart), std::string::npos) << checked.error().reason;
    }
    // Every byte below 0x20 and 0x7F, and nothing else, keeps a path out of the list file.
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string path = "/t/a" + std::string(1, static_cast<char>(byte)) + "b";
        EXPECT_EQ(holdsControlCharacter(path), byte < 0x20 || byte == 0x7F);
    }
    EXPECT_EQ(listFileText({"/a", "/new\nline", "/b c", "/tab\tname"}), "/a\n/b c");
}

TEST(EngineCommandLineTest, BuildsTheEngineVectors)
{
    const std::vector<std::string> rootExclusions = rootExclusionArguments(Paths("/"));
    ASSERT_EQ(rootExclusions.size(), 14U);
    EXPECT_EQ(rootExclusions[0], "--exclude=^/proc(/|$)");
    EXPECT_EQ(rootExclusions[1], "--exclude-dir=^/proc(/|$)");
    EXPECT_EQ(rootExclusions[13], "--exclude-dir=^/run/media(/|$)");

    OVScanRequest request;
    request.excludingPatterns = {"--exclude-dir=/home/ann/.Trash"};
    request.additionalArgs = {"--max-filesize=10M"};
    request.suppressingSummary = true;
    EngineCommandContext context{rootExclusions, std::string("/tmp/p/Orvanta_temp_7"), "/tmp/p/Orvanta-ID"};

    // The largest recursion limit the command-line scanner takes, and names with control
    // characters kept out of its walk.
    const std::vector<std::string> own = {"--max-dir-recursion=4294967295", "--exclude=[[:cntrl:]]",
                                          "--exclude-dir=[[:cntrl:]]"};
    std::vector<std::string> expected = {"-riv", "--phishing-scan-urls=no"};
    expected.insert(expected.end(), own.begin(), own.end());
    expected.emplace_back("--exclude-dir=/home/ann/.Trash");
    expected.insert(expected.end(), rootExclusions.begin(), rootExclusions.end());
    // The caller's additional arguments come last, after every argument of the daemon's own.
    for (const char* tail : {"--scan-mail=no", "--no-summary", "--database=/tmp/p/Orvanta_temp_7",
                             "--file-list=/tmp/p/Orvanta-ID", "--max-filesize=10M"})
        expected.emplace_back(tail);
    // A home folder followed by "/": the exclusions appear once, for "/".
    EXPECT_EQ(engineArguments(request, {"/home/ann", "/"}, context), expected);

    request.loggingCleanFiles = true;
    request.includeEmail = true;
    context.temporaryDatabase.reset();
    expected = {"-rv", "--phishing-scan-urls=no"};
    expected.insert(expected.end(), own.begin(), own.end());
    for (const char* tail : {"--exclude-dir=/home/ann/.Trash", "--scan-mail=yes", "--no-summary",
                             "--file-list=/tmp/p/Orvanta-ID", "--max-filesize=10M"})
        expected.emplace_back(tail);
    EXPECT_EQ(engineArguments(request, {"/home/ann"}, context), expected);

    request.usingClamd = true;
    EXPECT_EQ(engineArguments(request, {"/"}, context),
              (std::vector<std::string>{"--fdpass", "--no-summary", "--file-list=/tmp/p/Orvanta-ID"}));
}

TEST(EngineCommandLineTest, NoCommandLineWithoutTheScansOwnListCanBeBuilt)
{
    const EngineCommandContext context{{}, std::nullopt, "/p/list"};
    struct Case {
        const char* name;
        std::vector<std::string> additional;
        bool usingClamd = false;
        std::string listFile = "/p/list";
        bool built;
    };
    const std::vector<Case> cases = {
        {"options joined to their values and flags", {"--max-filesize=1M", "--alert-macros", "--nocerts"}, false, "/p/list", true},
        {"the daemon client", {}, true, "/p/list", true},
        {"an option that needs a value, alone at the end", {"--exclude"}, false, "/p/list", false},
        {"an option that needs a value, before another", {"--include-dir", "--alert-macros"}, false, "/p/list", false},
        {"an option the engine does not know, alone", {"--no-such-option"}, false, "/p/list", false},
        {"a second list", {"--file-list=/etc/targets"}, false, "/p/list", false},
        {"a second list by its short option", {"-f/etc/targets"}, false, "/p/list", false},
        {"a short option without its value", {"-d"}, false, "/p/list", false},
        {"an operand", {"/"}, false, "/p/list", false},
        {"standard input", {"-"}, false, "/p/list", false},
        {"the end of the options", {"--", "/etc"}, false, "/p/list", false},
        {"no list file", {}, false, "", false},
        {"the daemon client without a list file", {}, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OVScanRequest request;
        request.additionalArgs = c.additional;
        request.usingClamd = c.usingClamd;
        EngineCommandContext own = context;
        own.listFile = c.listFile;
        auto built = engineArguments(request, {"/home/ann"}, own);
        EXPECT_EQ(built.has_value(), c.built) << (built ? "" : built.error().reason);
        if (!built) {
            EXPECT_EQ(built.error().domain, "OrvantaHelperTool.Scan");
            EXPECT_EQ(built.error().code, 999);
        }
    }
    // A vector built elsewhere is judged the same way: the list must be read as an option.
    EXPECT_FALSE(checkEngineArguments({"-riv", "--exclude", "--file-list=/p/list"}, "/p/list"));
    EXPECT_FALSE(checkEngineArguments({"-riv", "--file-list=/p/other"}, "/p/list"));
    EXPECT_TRUE(checkEngineArguments({"-riv", "--file-list=/p/list"}, "/p/list"));
}

TEST(EngineCommandLineTest, TellsWhichPathsLieInWhichTarget)
{
    struct Case {
        const char* path;
        const char* target;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/t/a.txt", "/t", true},     {"/t/a.txt", "/t/", true},  {"/t/a.txt", "/t/a.txt", true},
        {"/tx/a.txt", "/t", false},   {"/t", "/t/a", false},      {"/etc/passwd", "/", true},
        {"/t//a", "/t/", true},       {"/u/a", "/t", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.target);
        EXPECT_EQ(isInsideTarget(c.path, c.target), c.inside);
    }
}

TEST(EngineCommandLineTest, ConfirmationKeepsOnlyDetectionSettings)
{
    const std::vector<std::string> scan = {"-riv", "--phishing-scan-urls=no", "--exclude-dir=^/proc", "--scan-mail=yes",
                                           "--no-summary", "--database=/p/db", "-d", "/extra", "--max-filesize=5M",
                                           "--file-list=/p/list", "--log=/tmp/x"};
    EXPECT_EQ(detectionAffectingArguments(scan),
              (std::vector<std::string>{"--phishing-scan-urls=no", "--scan-mail=yes", "--database=/p/db", "-d",
                                        "/extra", "--max-filesize=5M"}));
    EXPECT_FALSE(namesOwnDatabase({"-riv", "--database=/p/tmpdb"}, std::string("/p/tmpdb")));
    EXPECT_TRUE(namesOwnDatabase({"-riv", "--database=/elsewhere"}, std::string("/p/tmpdb")));
    EXPECT_TRUE(namesOwnDatabase({"-d", "/x"}, std::nullopt));
    EXPECT_FALSE(namesOwnDatabase({"--fdpass"}, std::nullopt));
}

TEST(OVScannerFileTypesTest, RulesIgnoreTheirTypesLineByLine)
{
    const std::string images = OVScannerFileTypes::imageFileTypes();
    const std::string pdfs = OVScannerFileTypes::pdfFileTypes();
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 7);
    EXPECT_EQ(std::count(pdfs.begin(), pdfs.end(), '\n'), 9);
    EXPECT_TRUE(images.starts_with("0:0:0000000c6a5020200d0a870a:JPEG2000:CL_TYPE_ANY:CL_TYPE_IGNORED\n"));
    EXPECT_TRUE(pdfs.ends_with("1:*:255044462d??2e:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:30:53\n"));
}

}  // namespace
}  // namespace ov
