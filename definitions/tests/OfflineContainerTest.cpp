/*
 * Builds containers on the fly, runs extractContainer on them and checks both the reported result
 * and what lands on disk. The tests write their containers into one temporary folder, while the
 * extract helper unpacks into a second one and records the names it finds there. One test mixes
 * wanted and unwanted members in a single container. The other walks a table of containers,
 * passwords and limits that must be refused with a given error kind.
 */
#include "definitions/OfflineContainer.h"

#include "testsupport/ContainerBuilder.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

namespace ov {
namespace {

using testing::ContainerMember;

constexpr std::array<std::string_view, 2> kExpected = {"Orvanta.cud", "Orvanta.cud.signature"};
constexpr const char* kPassword = "container password";

struct Extracted {
    Expected<ContainerExtraction> result;
    std::vector<std::string> files;  // every entry below the parent of the target folder
};

Extracted extract(const std::filesystem::path& container, const std::string& password,
                  const ContainerLimits& limits = {})
{
    // The target is one level below the temporary folder, so a member such as "../x" that escaped
    // would land in area and show up in the listing.
    testing::TempDir area("ovzx");
    const auto folder = area / "work";
    std::filesystem::create_directory(folder);
    const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    Extracted out{extractContainer(fd, password, folder, kExpected, limits), {}};
    ::close(fd);
    // Names are taken relative to area, so the target folder itself is listed as "work" and a
    // member as "work/Orvanta.cud".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(area.path()))
        out.files.push_back(std::filesystem::relative(entry.path(), area.path()).string());
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::sort(out.files.begin(), out.files.end());
    return out;
}

TEST(OfflineContainerTest, ExtractsOnlyExpectedRegularTopLevelMembers)
{
    testing::TempDir dir("ovzc");
    const auto container = dir / "Orvanta.QRNZ";
    // The signature entry bears an expected name and must still be skipped, so a matching name
    // alone is not enough.
    testing::writeContainer(container,
                            {{"Orvanta.cud", std::string(5000, 'c')},
                             {"../x", "outside"},
                             {"/tmp/absolute", "outside"},
                             {"Orvanta.cud.signature", "/etc/passwd", true},
                             {"README", "other"}},
                            kPassword);
    const auto out = extract(container, kPassword);
    ASSERT_TRUE(out.result) << out.result.error().reason;
    EXPECT_EQ(out.result->extracted, std::vector<std::string>{"Orvanta.cud"});
    // Five members written, one extracted, so four are skipped.
    EXPECT_EQ(out.result->skipped.size(), 4u);
    EXPECT_EQ(out.files, (std::vector<std::string>{"work", "work/Orvanta.cud"}));
    EXPECT_EQ(testing::readFile(dir / "x"), "");
}

TEST(OfflineContainerTest, RefusesWhatCannotBeExtracted)
{
    testing::TempDir dir("ovzc");
    const auto good = dir / "good.QRNZ";
    // The member holds 200004 bytes, well over the 1000-byte limit that one row below sets on this
    // same container.
    testing::writeContainer(good, {{"Orvanta.cud", std::string(200000, 'a') + "tail"}}, kPassword);

    const auto damaged = dir / "damaged.QRNZ";
    std::filesystem::copy_file(good, damaged);
    {
        std::string bytes = testing::readFile(damaged);
        // XOR with a nonzero value changes the byte whatever it held.
        bytes[bytes.size() / 2] ^= 0x5a;
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    }
    const auto duplicate = dir / "duplicate.QRNZ";
    // Both names have the same length, so one can be overwritten with the other without moving any
    // offset in the archive.
    testing::writeContainer(duplicate, {{"Orvanta.cud", "one"}, {"Orvanta.cuX", "two"}}, kPassword);
    testing::patchBytes(duplicate, "Orvanta.cuX", "Orvanta.cud");
    const auto notZip = dir / "plain.QRNZ";
    std::ofstream(notZip) << "not an archive";

    struct Case {
        const char* name;
        std::filesystem::path container;
        std::string password;
        ContainerLimits limits;
        ContainerErrorKind expected;
    };
    const Case cases[] = {
        {"wrong password", good, "wrong", {}, ContainerErrorKind::WrongPassword},
        {"damaged member", damaged, kPassword, {}, ContainerErrorKind::DamagedMember},
        {"duplicate names", duplicate, kPassword, {}, ContainerErrorKind::DuplicateMember},
        {"member beyond its limit", good, kPassword, {.maximumMemberBytes = 1000}, ContainerErrorKind::TooLarge},
        {"not a ZIP archive", notZip, kPassword, {}, ContainerErrorKind::CannotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = extract(c.container, c.password, c.limits);
        // Must stop the test here, since the lines below read error(), which exists only on
        // failure.
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().domain, kContainerErrorDomain);
        // A wrong password passes the one-byte check now and then; reading to the end catches it.
        if (c.expected == ContainerErrorKind::WrongPassword)
            EXPECT_TRUE(out.result.error().code == static_cast<std::int64_t>(ContainerErrorKind::WrongPassword) ||
                        out.result.error().code == static_cast<std::int64_t>(ContainerErrorKind::DamagedMember))
                << out.result.error().reason;
        else
            EXPECT_EQ(out.result.error().code, static_cast<std::int64_t>(c.expected)) << out.result.error().reason;
        // No error text may carry the container's password.
        EXPECT_EQ(out.result.error().reason.find(kPassword), std::string::npos);
    }
}

}  // namespace
}  // namespace ov
