#include "foundation/OVUtils.h"

#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using ov::Dictionary;
using ov::OVUtils;
using ov::Value;
using ov::testing::TempDir;

// A signed program of the product, an unsigned copy, and copies signed by chains of the test's
// own: one whose leaf names the product's team, one named "Software Signing" without a team.
class OVUtilsCodeSigningTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ov::testing::copyExecutable(probe, unsigned_, false);
        auto sameTeam = ov::testing::makeSigningChain(dir / "same-team", team, "Impostor");
        ov::testing::copyExecutable(probe, sameTeamSigned, false);
        ov::testing::signWithTool(sameTeamSigned, sameTeam.identity);
        auto vendor = ov::testing::makeSigningChain(dir / "vendor", "", "Software Signing");
        ov::testing::copyExecutable(probe, softwareSigned, false);
        ov::testing::signWithTool(softwareSigned, vendor.identity);
    }

    TempDir dir;
    const std::filesystem::path probe = ov::testing::productProgramPath();
    const std::string team{ov::codesign::builtInTeamIdentifier()};
    const std::filesystem::path unsigned_ = dir / "unsigned";
    const std::filesystem::path sameTeamSigned = dir / "same-team-signed";
    const std::filesystem::path softwareSigned = dir / "software-signed";
};

TEST_F(OVUtilsCodeSigningTest, TrustNeedsTheProductsChainAndATrustedTeam)
{
    const std::string commonName =
        ov::codesign::verifyFile(probe).value().certificates.front().subjectSummary.value();
    const Dictionary productTeamInfo{{"TeamID", Value(team)}, {"CommonName", Value(commonName)}};
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::vector<std::string> trusted;
        bool expectTrusted;
        std::string errorTextStart;  // empty: no ErrorText
        std::optional<Dictionary> teamInfo;
    };
    const Case cases[] = {
        {"the product's program, its team trusted", probe, {"OTHER", team}, true, "", productTeamInfo},
        {"the product's program, no team trusted", probe, {}, false, "Item is valid, but not trusted",
         productTeamInfo},
        {"an unsigned copy", unsigned_, {team}, false, "Signature not valid. 1 There is no signature file ",
         std::nullopt},
        {"no file", dir / "missing", {team}, false,
         "Couldn't create static reference. Probably not signed at all. Error calling SecStaticCodeCreateWithPath: 2 ",
         std::nullopt},
        // A certificate naming a trusted team, or the vendor's common name, means nothing without
        // the product's chain.
        {"another chain naming the trusted team", sameTeamSigned, {team}, false,
         "Signature not valid. 4 The signer is not trusted", std::nullopt},
        {"another chain named Software Signing without a team", softwareSigned, {}, false,
         "Signature not valid. 4 The signer is not trusted", std::nullopt},
        // The build's test programs carry the test chain, which the product never trusts.
        {"a test program", ov::testing::codesignProbePath(), {team, ov::testing::testTeamIdentifier()}, false,
         "Signature not valid. 4 The signer is not trusted", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dictionary verdict = OVUtils::checkSignatureForFileAtURL(c.file, c.trusted);
        EXPECT_EQ(verdict.boolFor("Trusted"), c.expectTrusted);
        auto errorText = verdict.stringFor("ErrorText");
        if (c.errorTextStart.empty()) {
            EXPECT_FALSE(errorText) << *errorText;
        } else {
            ASSERT_TRUE(errorText);
            EXPECT_TRUE(errorText->starts_with(c.errorTextStart)) << *errorText;
        }
        const Dictionary* teamInfo = verdict.dictionaryFor("TeamInfo");
        EXPECT_EQ(teamInfo ? std::optional<Dictionary>(*teamInfo) : std::nullopt, c.teamInfo);
    }
}

TEST_F(OVUtilsCodeSigningTest, ChainsAreLeafFirstAndEqualForTheSameSigner)
{
    auto chain = OVUtils::getCodesigningCertsForItemAtURL(probe);
    ASSERT_TRUE(chain);
    auto information = ov::codesign::verifyFile(probe).value();
    ASSERT_EQ(chain->size(), information.certificates.size());
    EXPECT_EQ(chain->front(), information.certificates.front().der);  // the leaf, carrying the team

    TempDir other;
    ov::testing::copyExecutable(probe, other / "copy", true);
    EXPECT_EQ(OVUtils::getCodesigningCertsForItemAtURL(other / "copy"), chain);

    // Stopped at its start: the product's program, running, before any code of its own.
    auto running = ov::testing::ChildProcess::startTraced(probe);
    EXPECT_EQ(OVUtils::getCodesigningCertsForAppWithPID(running.pid()), chain);
    EXPECT_EQ(OVUtils::getCodesignCertsFromSecStaticCodeRef(OVUtils::CodeObject::forProcess(running.pid())), chain);

    // No chain for what is not validly signed by the product.
    for (const auto& file : {unsigned_, sameTeamSigned, softwareSigned, dir / "missing"}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(OVUtils::getCodesigningCertsForItemAtURL(file), std::nullopt);
    }
    EXPECT_EQ(OVUtils::getCodesigningCertsForAppWithPID(::getpid()), std::nullopt);  // a test program is unsigned
    EXPECT_EQ(OVUtils::getCodesigningCertsForAppWithPID(0), std::nullopt);
}

TEST_F(OVUtilsCodeSigningTest, TeamInformationOfValidCodeOnly)
{
    // Stopped at its start: the product's program, running, before any code of its own.
    auto running = ov::testing::ChildProcess::startTraced(probe);
    auto ofProcess = OVUtils::getTeamInfoFromSecStaticCodeRef(OVUtils::CodeObject::forProcess(running.pid()));
    ASSERT_TRUE(ofProcess);
    EXPECT_EQ(ofProcess->stringFor("TeamID"), team);
    EXPECT_EQ(OVUtils::getTeamInfoFromSecStaticCodeRef(OVUtils::CodeObject::forFile(probe)), ofProcess);

    EXPECT_EQ(OVUtils::getTeamInfoFromSecStaticCodeRef(OVUtils::CodeObject::forFile(unsigned_)), std::nullopt);
    EXPECT_EQ(OVUtils::getTeamInfoFromSecStaticCodeRef(OVUtils::CodeObject::forFile(sameTeamSigned)), std::nullopt);
}

}  // namespace
