/*
 * Checks the info list readers against a real probe executable whose list is known in advance. The
 * probe is read by path, by descriptor and through /proc while it runs, and its own printed view
 * is compared with the same expected dictionary. The test program itself serves as the case
 * without a list. For the error cases the probe's bytes are loaded into memory, one detail is
 * changed in a fresh copy, and the result is written to a temporary file and read back.
 */
#include "platform/bundle/InfoList.h"

#include "platform/plist/PropertyList.h"
#include "testsupport/TempDir.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using ov::Dictionary;
using ov::InfoListErrorCode;

const std::filesystem::path kProbe = OV_BUNDLE_PROBE_PATH;

// Must agree with what the build gives the probe. The integer, the nested dictionary and the text
// with '&' check that types, nesting and XML escaping survive.
Dictionary expectedProbeList()
{
    return Dictionary{
        {"CFBundleIdentifier", OV_VENDOR_PREFIX ".OrvantaBundleProbe"},
        {"CFBundleName", "Bundle Probe"},
        {"CFBundleVersion", "4265"},
        {"CFBundleShortVersionString", OV_PROJECT_VERSION},
        {"OrvantaVersionAndBuild", OV_PROJECT_VERSION "(4265)"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"CFBundleExecutable", "Orvanta Bundle Probe"},
        {"OrvantaProbeNumber", 42},
        {"OrvantaProbeSettings", Dictionary{{"Text", "a & b"}}},
    };
}

TEST(InfoListTest, ReadsTheListOfAnExecutableFile)
{
    EXPECT_EQ(kProbe.filename(), "Orvanta Bundle Probe");
    auto list = ov::readInfoList(kProbe);
    ASSERT_TRUE(list) << list.error().reason;
    EXPECT_EQ(*list, expectedProbeList());
}

TEST(InfoListTest, ReadsFromADescriptorWithoutMovingItsOffset)
{
    int fd = ::open(kProbe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An offset other than 0 shows both that reading does not depend on the current position and
    // that it leaves the position alone.
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    auto list = ov::readInfoListFromFd(fd);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
    ::close(fd);
    ASSERT_TRUE(list) << list.error().reason;
    EXPECT_EQ(*list, expectedProbeList());
}

TEST(InfoListTest, ARunningProgramSeesItsOwnListAndOthersSeeItThroughProc)
{
    int input[2], output[2];
    // Close-on-exec keeps the original pipe ends out of the probe; the copies made by adddup2 stay
    // open there. Otherwise the probe would hold the write end of its own input and never see it
    // close.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // argv needs writable characters, so the path is held in a string that outlives the spawn
    // call.
    std::string program = kProbe.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);

    std::string printed;
    char buffer[4096];
    // read returns 0 only once every write end is closed, which is why the parent closed output[1]
    // before this loop.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    // The probe has closed its output and waits for its input to close: it is still running.
    auto fromProc = ov::readInfoList("/proc/" + std::to_string(pid) + "/exe");
    ::close(input[1]);
    // Closing input[1] ended the probe's read loop, so the wait below can finish; it also reaps
    // the child.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto own = ov::parsePropertyListDictionary(
        std::span(reinterpret_cast<const std::uint8_t*>(printed.data()), printed.size()));
    ASSERT_TRUE(own) << own.error().reason;
    EXPECT_EQ(*own, expectedProbeList());
    ASSERT_TRUE(fromProc) << fromProc.error().reason;
    EXPECT_EQ(*fromProc, expectedProbeList());
}

TEST(InfoListTest, AProgramWithoutAListHasAnEmptyOne)
{
    // The weak section symbols are null in this program, which leads to the empty dictionary.
    EXPECT_TRUE(ov::mainInfoList().empty());
    auto list = ov::readInfoList("/proc/self/exe");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().domain, ov::kBundleErrorDomain);
    EXPECT_EQ(list.error().code, static_cast<std::int64_t>(InfoListErrorCode::NoInfoList));
}

// --- Damaged copies of the probe. ---

struct Elf {
    // The whole file; the accessors do not check ranges, so they are meant for offsets taken from
    // the intact probe.
    std::string bytes;

    Elf64_Ehdr header() const
    {
        // Copied out rather than cast, since the string's buffer promises no alignment for ELF
        // structs.
        Elf64_Ehdr h;
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
    void setHeader(const Elf64_Ehdr& h) { std::memcpy(bytes.data(), &h, sizeof h); }
    std::size_t sectionAt(std::size_t index) const { return header().e_shoff + index * sizeof(Elf64_Shdr); }
    Elf64_Shdr section(std::size_t index) const
    {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + sectionAt(index), sizeof s);
        return s;
    }
    void setSection(std::size_t index, const Elf64_Shdr& s) { std::memcpy(bytes.data() + sectionAt(index), &s, sizeof s); }
    std::size_t infoSection() const
    {
        const Elf64_Shdr names = section(header().e_shstrndx);
        for (std::size_t i = 0; i < header().e_shnum; ++i) {
            // The 14 bytes are the 13 characters of the name and its terminating zero, so a longer
            // name that merely starts the same does not match.
            if (bytes.compare(names.sh_offset + section(i).sh_name, 14, std::string(".orvanta.info\0", 14)) == 0)
                return i;
        }
        // ADD_FAILURE records the failure without stopping, so an index still has to be returned.
        ADD_FAILURE() << "probe has no info section";
        return 0;
    }
};

TEST(InfoListTest, DamagedOrForeignFilesGiveAClearError)
{
    ov::testing::TempDir dir;
    const Elf probe{ov::testing::readFile(kProbe)};
    ASSERT_GT(probe.bytes.size(), 4096u);
    const std::size_t info = probe.infoSection();

    // Each change is made to a new copy, so every case differs from the intact probe in one
    // respect only.
    auto patched = [&](const std::function<void(Elf&)>& change) {
        Elf copy = probe;
        change(copy);
        return copy.bytes;
    };
    auto patchHeader = [&](const std::function<void(Elf64_Ehdr&)>& change) {
        return patched([&](Elf& elf) {
            auto h = elf.header();
            change(h);
            elf.setHeader(h);
        });
    };
    auto patchInfo = [&](const std::function<void(Elf64_Shdr&)>& change) {
        return patched([&](Elf& elf) {
            auto s = elf.section(info);
            change(s);
            elf.setSection(info, s);
        });
    };

    struct Case {
        const char* name;
        std::string bytes;
        InfoListErrorCode code;
    };
    // Some cases reach their code by a less obvious way. The text file is longer than the 64-byte
    // header, so it fails on the magic bytes and not on its length. A count of 0xFFFF is 65535,
    // just within the limit of 65536; it fails because a table of 65535 * 64 bytes runs past the
    // end of the file. The oversized list is refused for its size before its range in the file is
    // looked at.
    const Case cases[] = {
        {"empty file", "", InfoListErrorCode::NotElf},
        {"text file", "#!/bin/sh\necho this is no ELF file at all, but long enough to hold a header\n",
         InfoListErrorCode::NotElf},
        {"magic only", "\x7f" "ELF", InfoListErrorCode::NotElf},
        {"32-bit", patchHeader([](auto& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), InfoListErrorCode::NotElf},
        {"other byte order", patchHeader([](auto& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), InfoListErrorCode::NotElf},
        {"cut before the section headers", probe.bytes.substr(0, probe.header().e_shoff + 10),
         InfoListErrorCode::MalformedElf},
        {"section headers beyond the end", patchHeader([](auto& h) { h.e_shoff = ~0ull - 8; }),
         InfoListErrorCode::MalformedElf},
        {"wrong section header size", patchHeader([](auto& h) { h.e_shentsize = 12; }), InfoListErrorCode::MalformedElf},
        {"name table index out of range", patchHeader([](auto& h) { h.e_shstrndx = h.e_shnum; }),
         InfoListErrorCode::MalformedElf},
        {"section count too large", patchHeader([](auto& h) { h.e_shnum = 0xFFFF; }), InfoListErrorCode::MalformedElf},
        {"info list beyond the end", patchInfo([](auto& s) { s.sh_offset = ~0ull - 100; }),
         InfoListErrorCode::MalformedElf},
        {"info list without contents", patchInfo([](auto& s) { s.sh_type = SHT_NOBITS; }),
         InfoListErrorCode::MalformedElf},
        {"info list too large", patchInfo([](auto& s) { s.sh_size = ov::kMaxInfoListBytes + 1; }),
         InfoListErrorCode::TooLarge},
        {"info list is no property list",
         patched([&](Elf& elf) {
             auto s = elf.section(info);
             // The filler has the section's exact length, so nothing behind it moves and the
             // headers stay valid.
             elf.bytes.replace(s.sh_offset, s.sh_size, std::string(s.sh_size, 'x'));
         }),
         InfoListErrorCode::BadInfoList},
        {"info list cut short", patchInfo([](auto& s) { s.sh_size /= 2; }), InfoListErrorCode::BadInfoList},
        {"no section headers", patchHeader([](auto& h) { h.e_shoff = 0; }), InfoListErrorCode::NoInfoList},
        {"info section renamed", patched([&](Elf& elf) {
             auto names = elf.section(elf.header().e_shstrndx);
             // The + 1 skips the leading dot: the name becomes ".Xrvanta.info" with its length
             // unchanged.
             elf.bytes[names.sh_offset + elf.section(info).sh_name + 1] = 'X';
         }),
         InfoListErrorCode::NoInfoList},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.writeFile("fixture", c.bytes);
        auto list = ov::readInfoList(file);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().domain, ov::kBundleErrorDomain);
        EXPECT_EQ(list.error().code, static_cast<std::int64_t>(c.code)) << list.error().reason;
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the file's path.
        EXPECT_EQ(list.error().reason.rfind(file.string() + ": ", 0), 0u) << list.error().reason;
    }

    // A folder can be opened for reading, so the error comes from the regular-file check and is a
    // bundle error.
    auto folder = ov::readInfoList(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, static_cast<std::int64_t>(InfoListErrorCode::NotElf));
    // Here the open itself fails, and the POSIX error must come through with its domain and code
    // intact.
    auto missing = ov::readInfoList(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, ov::kPosixErrorDomain);
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
