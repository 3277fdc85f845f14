/*
 * Runs the machine facts against small file trees built in a temporary folder and passed in as the
 * etc and sys roots, so the expected texts do not depend on the computer. The host name and the
 * network addresses have no such root: those tests ask the running system and compare with its own
 * answer, or with the loopback address that it must have.
 */
#include "platform/machine/Machine.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ov::testing::TempDir;

TEST(MachineTest, FactsAreTrimmedFileContents)
{
    TempDir root;
    root.writeFile("etc/machine-id", "4c4c4544004b4d10804ab3c04f543332\n");
    root.writeFile("sys/class/dmi/id/product_serial", "PF2ABCDE\n");
    // Blanks at both ends go and the inner ones stay, so more than the final newline is trimmed.
    root.writeFile("sys/class/dmi/id/product_name", "  ThinkPad X1 Carbon Gen 9 \n");

    EXPECT_EQ(ov::machine::machineId(root / "etc"), "4c4c4544004b4d10804ab3c04f543332");
    EXPECT_EQ(ov::machine::serialNumber(root / "sys"), "PF2ABCDE");
    EXPECT_EQ(ov::machine::modelName(root / "sys"), "ThinkPad X1 Carbon Gen 9");
}

TEST(MachineTest, MissingOrBlankFactsAreNone)
{
    // A blank file and an absent one give the same answer: machine-id exists but trims to nothing,
    // while the sys files and both os-release files are never created.
    TempDir root;
    root.writeFile("etc/machine-id", " \n");
    EXPECT_EQ(ov::machine::machineId(root / "etc"), std::nullopt);
    EXPECT_EQ(ov::machine::serialNumber(root / "sys"), std::nullopt);
    EXPECT_EQ(ov::machine::modelName(root / "sys"), std::nullopt);
    EXPECT_EQ(ov::machine::readOsRelease(root / "etc"), std::nullopt);
}

TEST(MachineTest, LocalizedNameIsThePrettyNameElseTheHostName)
{
    // The array starts zeroed and its last byte is withheld from gethostname, so the name stays
    // terminated even if it is cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

    struct Case {
        const char* name;
        std::optional<std::string> machineInfo;
        std::string expected;
    };
    const Case cases[] = {
        {"pretty name", "PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
        {"empty pretty name", "PRETTY_HOSTNAME=\n", host},
        {"no pretty name", "CHASSIS=laptop\n", host},
        {"no machine-info", std::nullopt, host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::filesystem::create_directories(root / "etc");
        if (c.machineInfo)
            root.writeFile("etc/machine-info", *c.machineInfo);
        EXPECT_EQ(ov::machine::localizedHostName(root / "etc"), c.expected);
    }
}

TEST(MachineTest, OsReleaseFallsBackToTheVendorCopy)
{
    TempDir root;
    root.writeFile("usr/lib/os-release", "VERSION_ID=\"12\"\n");
    // The fallback is named as <etc>/../usr/lib/os-release, and Linux resolves ".." only through a
    // folder that exists, so the empty etc must be there.
    std::filesystem::create_directories(root / "etc");
    auto vendor = ov::machine::readOsRelease(root / "etc");
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->versionId, "12");

    // The vendor copy with 12 is still in place, so reading 13 shows both that etc comes first and
    // that the earlier answer was not kept.
    root.writeFile("etc/os-release", "VERSION_ID=\"13\"\n");
    auto local = ov::machine::readOsRelease(root / "etc");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->versionId, "13");
}

TEST(MachineTest, TheIPv4AddressesIncludeTheLoopbackAndAreDotted)
{
    const std::vector<std::string> addresses = ov::machine::ipv4Addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1);
    }
}

}  // namespace
