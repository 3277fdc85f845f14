/*
 * Runs the signed probe as a real child process under different conditions, then compares the
 * flags its status lacks, and the findings that explain them, with what each condition should
 * cost. Most tests take the same path: start a child, pass it to statusOf while it still lives,
 * and turn the flags into lines with missingCodeSigningFlagLines. The child is killed when its
 * ChildProcess goes out of scope, so that object must outlive each read of the process. The last
 * test needs no process and checks the flag arithmetic alone.
 */
#include "platform/security/codesign/RuntimeIntegrity.h"

#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using ov::codesign::ProcessHandle;
using ov::testing::ChildProcess;
using ov::testing::TempDir;
using Lines = std::vector<std::string_view>;

ov::codesign::CodeSigningStatus statusOf(const ChildProcess& child)
{
    auto handle = ProcessHandle::open(child.pid());
    EXPECT_TRUE(handle) << handle.error().reason;
    auto status = ov::codesign::codeSigningStatus(*handle);
    EXPECT_TRUE(status) << status.error().reason;
    // A failed read is already recorded as a test failure, and the caller gets a default status so
    // that it can finish its own comparisons.
    return status.value_or(ov::codesign::CodeSigningStatus{});
}

// Each finding ends in a newline, so an empty list gives "" and one finding gives its text plus
// "\n". Comparing the result with a single line therefore also proves there was no second finding.
std::string joined(const std::vector<std::string>& findings)
{
    std::string text;
    for (const auto& finding : findings)
        text += finding + "\n";
    return text;
}

TEST(RuntimeIntegrityTest, ASignedProgramRunningAsInstalledHasEveryFlag)
{
    auto probe = ChildProcess::startAndWaitUntilReady(ov::testing::codesignProbePath());
    auto status = statusOf(probe);
    EXPECT_EQ(status.flags, ov::codesign::kCodeSigningRequiredFlags) << joined(status.findings);
    EXPECT_TRUE(status.findings.empty()) << joined(status.findings);
    EXPECT_EQ(ov::codesign::missingCodeSigningFlagLines(status.flags), Lines{});
}

TEST(RuntimeIntegrityTest, ATracedProgramLacksTheRuntimeFlagThoughItsSignatureHolds)
{
    auto traced = ChildProcess::startTraced(ov::testing::codesignProbePath());
    auto handle = ProcessHandle::open(traced.pid());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(ov::codesign::verifyProcess(*handle, ov::testing::testSigningAnchor()));

    auto status = statusOf(traced);
    EXPECT_EQ(ov::codesign::missingCodeSigningFlagLines(status.flags), Lines{"cs_runtime missing"});
    // PTRACE_TRACEME makes the parent the tracer, so the process named is this test itself.
    EXPECT_EQ(joined(status.findings), "traced by process " + std::to_string(::getpid()) + "\n");
    // The dumpable half alone does not see the tracer: the process is still not dumpable.
    auto dumpable = ov::codesign::dumpableFinding(*handle);
    // Two layers are checked: first that the state could be read at all, then that reading it
    // found nothing.
    ASSERT_TRUE(dumpable) << dumpable.error().reason;
    EXPECT_EQ(*dumpable, std::nullopt);
}

TEST(RuntimeIntegrityTest, CodeMappedFromAFileThatIsNotRootsAloneIsForeign)
{
    TempDir dir;
    struct Case {
        const char* name;
        uid_t owner;
        std::filesystem::perms mode;
        Lines missing;
    };
    using P = std::filesystem::perms;
    // This is mode 0755; the last two cases add one write bit each, giving 0775 and 0757.
    const P kInstalled = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const Case cases[] = {
        {"root-owned, writable by its owner alone", 0, kInstalled, {}},
        {"owned by another user", 65534, kInstalled, {"cs_require_lv missing"}},
        {"writable by the group", 0, kInstalled | P::group_write, {"cs_require_lv missing"}},
        {"writable by everyone", 0, kInstalled | P::others_write, {"cs_require_lv missing"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, because copy_file fails when the target exists.
        auto library = dir / ("libhook" + std::to_string(index++) + ".so");
        std::filesystem::copy_file(ov::testing::preloadLibraryPath(), library);
        // Giving a file to another user needs root's privilege, so without it the test stops here.
        ASSERT_EQ(::chown(library.c_str(), c.owner, 0), 0);
        std::filesystem::permissions(library, c.mode);
        // The sanitizer runtime refuses to start after a preloaded library unless told otherwise;
        // a program that never starts would pass for the wrong reason.
        auto probe = ChildProcess::startAndWaitUntilReady(
            ov::testing::codesignProbePath(),
            {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=verify_asan_link_order=0"});
        // The dynamic loader only warns about a library it cannot preload and runs the program
        // anyway. Without this check the first case, which expects no missing flag, would pass
        // with nothing loaded.
        auto maps = ov::testing::readFile("/proc/" + std::to_string(probe.pid()) + "/maps");
        ASSERT_NE(maps.find(library.string()), std::string::npos) << "the library is not mapped";

        auto status = statusOf(probe);
        EXPECT_EQ(ov::codesign::missingCodeSigningFlagLines(status.flags), c.missing) << joined(status.findings);
        if (!c.missing.empty()) {
            // Ties the missing flag to this very library, not to some other mapping.
            EXPECT_NE(joined(status.findings).find("maps " + library.string() + " for execution"), std::string::npos)
                << joined(status.findings);
        }
    }
}

TEST(RuntimeIntegrityTest, AnonymousExecutableMemoryIsForeignCode)
{
    auto probe = ChildProcess::startAndWaitUntilReady(ov::testing::codesignProbePath(), {}, {"--anonymous-code"});
    auto status = statusOf(probe);
    EXPECT_EQ(ov::codesign::missingCodeSigningFlagLines(status.flags), Lines{"cs_require_lv missing"});
    // Fatal, since the next line indexes the first finding.
    ASSERT_EQ(status.findings.size(), 1u);
    EXPECT_TRUE(status.findings[0].starts_with("has anonymous executable memory at ")) << status.findings[0];
}

TEST(RuntimeIntegrityTest, MissingFlagsAreNamedInTheirOrder)
{
    using namespace ov::codesign;
    struct Case {
        std::uint32_t flags;
        Lines lines;
    };
    // Zero flags name all four lines, which fixes their order; clearing one bit from the full set
    // must leave that bit's line alone.
    const Case cases[] = {
        {0, {"cs_hard missing", "cs_kill missing", "cs_runtime missing", "cs_require_lv missing"}},
        {kCodeSigningRequiredFlags, {}},
        {kCodeSigningHard | kCodeSigningKill, {"cs_runtime missing", "cs_require_lv missing"}},
        {kCodeSigningRequiredFlags & ~kCodeSigningKill, {"cs_kill missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(missingCodeSigningFlagLines(c.flags), c.lines);
    }
    // Pins the combined number, so a changed constant fails here even if the lines above still
    // agree.
    EXPECT_EQ(kCodeSigningRequiredFlags, 0x12300u);
}

}  // namespace
