/*
 * Tests the signature checks of files and of running processes on real programs signed by the
 * build. The refusal cases copy a program into a temporary folder, change the copy or its
 * signature, and compare the error code, so a file refused for the wrong reason fails the test
 * too. Two chains are in play: the product program is accepted by the built-in anchor, which a
 * call without an anchor uses, and the probe by the test anchor, which must be passed. Process
 * tests start the probe, wait until it is ready and examine it through a ProcessHandle.
 */
#include "platform/security/codesign/CodeSignature.h"

#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/TempDir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using ov::codesign::CodeSignErrorCode;
using ov::codesign::ProcessHandle;
using ov::testing::ChildProcess;
using ov::testing::TempDir;

std::int64_t code(CodeSignErrorCode value)
{
    return static_cast<std::int64_t>(value);
}

// Inverts the lowest bit of one byte, so the content differs whatever byte was there and the
// length stays the same.
void flipByte(const std::filesystem::path& file, std::streamoff offset)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(offset);
    char byte = 0;
    stream.read(&byte, 1);
    // The read moved the stream one byte on, so this goes back to the same byte; a file stream
    // also needs a seek between reading and writing.
    stream.seekp(offset);
    byte = static_cast<char>(byte ^ 0x01);
    stream.write(&byte, 1);
}

TEST(CodeSignatureTest, TheBuildSignsItsProgramsWithAChainLeafFirstToTheAnchor)
{
    const auto product = ov::testing::productProgramPath();
    auto information = ov::codesign::verifyFile(product);
    ASSERT_TRUE(information) << information.error().reason;
    // At least a leaf and its anchor; front() is the leaf, which names the team.
    ASSERT_GE(information->certificates.size(), 2u);
    EXPECT_EQ(information->certificates.front().organizationalUnit, OV_TEAM_IDENTIFIER);
    EXPECT_EQ(information->teamIdentifier, OV_TEAM_IDENTIFIER);
    EXPECT_EQ(ov::codesign::builtInTeamIdentifier(), OV_TEAM_IDENTIFIER);
    EXPECT_TRUE(ov::codesign::satisfiesRequirement(*information));
    // The same signer fails against another team, so the check above does depend on the team.
    EXPECT_FALSE(ov::codesign::satisfiesRequirement(*information, "SOMEONEELSE"));
    // Each certificate is followed by its issuer; the anchor, last, is its own.
    for (std::size_t i = 0; i + 1 < information->certificates.size(); ++i)
        EXPECT_NE(information->certificates[i], information->certificates[i + 1]);

    // A copy carries the same signer: the chains are equal element by element.
    TempDir dir;
    ov::testing::copyExecutable(product, dir / "copy", true);
    auto copy = ov::codesign::verifyFile(dir / "copy");
    ASSERT_TRUE(copy) << copy.error().reason;
    EXPECT_EQ(copy->certificates, information->certificates);
}

// A test program carries the build's test chain: the product's own anchor refuses it, the test
// chain's accepts it with the test team, which is not the product's.
TEST(CodeSignatureTest, TestProgramsAreSignedByTheTestChainOnly)
{
    const auto probe = ov::testing::codesignProbePath();
    auto underProduct = ov::codesign::verifyFile(probe);
    ASSERT_FALSE(underProduct);
    EXPECT_EQ(underProduct.error().code, code(CodeSignErrorCode::UntrustedSigner)) << underProduct.error().reason;

    auto underTest = ov::codesign::verifyFile(probe, ov::testing::testSigningAnchor());
    ASSERT_TRUE(underTest) << underTest.error().reason;
    EXPECT_EQ(underTest->teamIdentifier, ov::testing::testTeamIdentifier());
    EXPECT_NE(ov::testing::testTeamIdentifier(), OV_TEAM_IDENTIFIER);
    EXPECT_FALSE(ov::codesign::satisfiesRequirement(*underTest));

    // The reverse of the first check: neither anchor accepts the other chain's program.
    auto productUnderTest = ov::codesign::verifyFile(ov::testing::productProgramPath(), ov::testing::testSigningAnchor());
    ASSERT_FALSE(productUnderTest);
    EXPECT_EQ(productUnderTest.error().code, code(CodeSignErrorCode::UntrustedSigner));
}

TEST(CodeSignatureTest, FilesThatAreNotTheSignedCodeOfTheProductAreRefused)
{
    TempDir dir;
    // This chain carries the product's team identifier, so a check of the team alone would let it
    // through; the anchor has to tell it apart.
    auto otherChain = ov::testing::makeSigningChain(dir / "other", OV_TEAM_IDENTIFIER, "Software Signing");
    const auto product = ov::testing::productProgramPath();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;  // makes the file at the path
        std::int64_t expected;
    };
    const Case cases[] = {
        {"an unsigned copy", [&](auto& file) { ov::testing::copyExecutable(product, file, false); },
         code(CodeSignErrorCode::NotSigned)},
        {"one byte changed after signing",
         [&](auto& file) {
             ov::testing::copyExecutable(product, file, true);
             flipByte(file, static_cast<std::streamoff>(std::filesystem::file_size(file) / 2));
         },
         code(CodeSignErrorCode::ContentMismatch)},
        {"a byte appended after signing",
         [&](auto& file) {
             ov::testing::copyExecutable(product, file, true);
             // Sent as a char, so one zero byte is written; as a C string it would write nothing.
             std::ofstream(file, std::ios::app | std::ios::binary) << '\0';
         },
         code(CodeSignErrorCode::ContentMismatch)},
        {"signed by another chain with the same team identifier",
         [&](auto& file) {
             ov::testing::copyExecutable(product, file, false);
             ov::testing::signWithTool(file, otherChain.identity);
         },
         code(CodeSignErrorCode::UntrustedSigner)},
        {"a signature file that is not a signature",
         [&](auto& file) {
             ov::testing::copyExecutable(product, file, false);
             std::ofstream(ov::codesign::signaturePathFor(file)) << "not a signature";
         },
         code(CodeSignErrorCode::MalformedSignature)},
        {"a truncated signature",
         [&](auto& file) {
             ov::testing::copyExecutable(product, file, true);
             std::filesystem::resize_file(ov::codesign::signaturePathFor(file), 100);
         },
         code(CodeSignErrorCode::MalformedSignature)},
    };
    // File names follow the order of the table: case0 is the unsigned copy and case3 the one
    // signed by the other chain, which is opened by that name after the loop. A case put in before
    // it changes its number.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir / ("case" + std::to_string(index++));
        c.prepare(file);
        auto verdict = ov::codesign::verifyFile(file);
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().domain, "ov.codesign");
        EXPECT_EQ(verdict.error().code, c.expected) << verdict.error().reason;
    }

    // The other chain's own anchor accepts what it signed: the refusal above is the anchor's.
    auto otherAnchorText = ov::testing::readFile(otherChain.rootCertificate);
    auto otherAnchor = ov::codesign::TrustAnchor::fromPEM(otherAnchorText);
    ASSERT_TRUE(otherAnchor);
    auto underOtherAnchor = ov::codesign::verifyFile(dir / "case3", *otherAnchor);  // the other chain's case
    ASSERT_TRUE(underOtherAnchor) << underOtherAnchor.error().reason;
    EXPECT_EQ(underOtherAnchor->certificates.size(), 2u);
    EXPECT_EQ(underOtherAnchor->certificates.front().subjectSummary, "Software Signing");
    // ...and refuses the product's own.
    auto productUnderOther = ov::codesign::verifyFile(product, *otherAnchor);
    ASSERT_FALSE(productUnderOther);
    EXPECT_EQ(productUnderOther.error().code, code(CodeSignErrorCode::UntrustedSigner));
}

// The text starts like PEM but holds no certificate, so parsing must fail with BadAnchor.
TEST(CodeSignatureTest, AnAnchorMustBeACertificate)
{
    auto anchor = ov::codesign::TrustAnchor::fromPEM("-----BEGIN NOTHING-----\n");
    ASSERT_FALSE(anchor);
    EXPECT_EQ(anchor.error().code, code(CodeSignErrorCode::BadAnchor));
}

// The probe has written its ready line before the handle is opened, so its own code is running by
// then. The information read from the process must equal that of the file as a whole, not only in
// its verdict.
TEST(CodeSignatureTest, ARunningProcessIsCheckedOnTheBytesItRuns)
{
    auto probe = ChildProcess::startAndWaitUntilReady(ov::testing::codesignProbePath());
    auto handle = ProcessHandle::open(probe.pid());
    ASSERT_TRUE(handle) << handle.error().reason;
    const auto& anchor = ov::testing::testSigningAnchor();
    auto information = ov::codesign::verifyProcess(*handle, anchor);
    ASSERT_TRUE(information) << information.error().reason;
    EXPECT_EQ(*information, ov::codesign::verifyFile(ov::testing::codesignProbePath(), anchor).value());
    EXPECT_FALSE(ov::codesign::verifyProcess(*handle)) << "the product's anchor refuses a test program";
}

// Content is changed in before, and only names in after: Linux refuses to open a running program
// for writing (ETXTBSY), while a rename or a removal changes the folder and leaves the running
// file as it is.
TEST(CodeSignatureTest, ARunningProcessWhoseFileIsNotTheSignedOneIsRefused)
{
    TempDir dir;
    const auto probe = ov::testing::codesignProbePath();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> before;  // makes the program at the path
        std::function<void(const std::filesystem::path&)> after;   // then changes the path
        std::int64_t expected;
    };
    const Case cases[] = {
        {"an unsigned copy", [&](auto& file) { ov::testing::copyExecutable(probe, file, false); }, nullptr,
         code(CodeSignErrorCode::NotSigned)},
        {"beside the signature of the program it was made from",
         [&](auto& file) {
             ov::testing::copyExecutable(probe, file, true);
             // A zero byte at the end does not keep the program from running, so the child still
             // gets ready, but its content no longer fits the signature.
             std::ofstream(file, std::ios::app | std::ios::binary) << '\0';
         },
         nullptr, code(CodeSignErrorCode::ContentMismatch)},
        // Other code started from the path, then the genuine program and its signature moved over
        // it: the running file is no longer at any path.
        {"replaced by the signed program after it started",
         [&](auto& file) {
             ov::testing::copyExecutable(probe, file, false);
             std::ofstream(file, std::ios::app | std::ios::binary) << '\0';
         },
         [&](auto& file) {
             // For program2 this prepares program2.new with its signature, and the renames below
             // move both into place. Staying in the same folder keeps them on one file system,
             // which rename needs.
             auto staged = file;
             staged += ".new";
             ov::testing::copyExecutable(probe, staged, true);
             std::filesystem::rename(ov::codesign::signaturePathFor(staged), ov::codesign::signaturePathFor(file));
             std::filesystem::rename(staged, file);
             ASSERT_TRUE(ov::codesign::verifyFile(file, ov::testing::testSigningAnchor()));  // the path now holds signed code
         },
         code(CodeSignErrorCode::NotSigned)},
        {"removed after it started", [&](auto& file) { ov::testing::copyExecutable(probe, file, true); },
         [&](auto& file) { std::filesystem::remove(file); }, code(CodeSignErrorCode::NotSigned)},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir / ("program" + std::to_string(index++));
        c.before(file);
        // Declared inside the loop, so each child is killed at the end of its round, before the
        // folder is removed.
        auto child = ChildProcess::startAndWaitUntilReady(file);
        // A nullptr in the table gives an empty std::function, which tests false and must not be
        // called.
        if (c.after)
            c.after(file);
        auto handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle);
        auto verdict = ov::codesign::verifyProcess(*handle, ov::testing::testSigningAnchor());
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().code, c.expected) << verdict.error().reason;
    }
}

TEST(CodeSignatureTest, AHandleNeverReachesALaterProcessWithTheSamePid)
{
    // The optional lets the test end the child midway while the handle stays open.
    std::optional<ChildProcess> probe = ChildProcess::startAndWaitUntilReady(ov::testing::codesignProbePath());
    auto handle = ProcessHandle::open(probe->pid());
    ASSERT_TRUE(handle);

    // The right pid with a start time one tick off stands for a reused pid.
    auto wrongStart = ProcessHandle::open(probe->pid(), handle->startTime() + 1);
    ASSERT_FALSE(wrongStart);
    EXPECT_EQ(wrongStart.error().code, code(CodeSignErrorCode::ProcessChanged));
    EXPECT_TRUE(ProcessHandle::open(probe->pid(), handle->startTime()));

    probe.reset();  // killed and reaped
    // The product's anchor refuses the probe even while it is alive, so it is the code
    // ProcessChanged, not the refusal, that shows the process was found gone.
    auto verdict = ov::codesign::verifyProcess(*handle);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, code(CodeSignErrorCode::ProcessChanged)) << verdict.error().reason;
}

TEST(CodeSignatureTest, StartTimeIsReadAfterTheCommandName)
{
    std::string fields;
    // Fields 3 to 21 each hold their own number, so 98765 stands as field 22. The command name
    // below is "a) b (c) d"; counting from its first closing parenthesis instead of the last would
    // take b as field 3 and return 19.
    for (int field = 3; field <= 21; ++field)
        fields += " " + std::to_string(field);
    EXPECT_EQ(ov::codesign::parseStartTime("42 (a) b (c) d)" + fields + " 98765 23 24\n"), 98765u);
    // This text ends at field 5, before the start time.
    EXPECT_EQ(ov::codesign::parseStartTime("42 (short) S 1 2"), std::nullopt);
    EXPECT_EQ(ov::codesign::parseStartTime("no parenthesis"), std::nullopt);
}

}  // namespace
