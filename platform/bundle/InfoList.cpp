/*
 * Finds the info list section in an ELF executable and parses its bytes into a dictionary, or
 * parses the running program's own copy straight from memory. A path is opened and handed on as a
 * descriptor; readSection turns the descriptor into raw bytes and parseInfoList turns bytes into
 * the dictionary, a step all three readers share. Errors come back as Expected values: failed
 * system calls keep their POSIX error, while verdicts on the content carry the bundle domain. The
 * build number parser stands apart and reports no errors.
 */
#include "platform/bundle/InfoList.h"

#include "platform/plist/PropertyList.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Around the section in a program built with ov_add_executable (its generated .info.c); weak, so
// other programs link and see null addresses. Default visibility here: a position-independent
// program can refer to an absent weak symbol only through its global offset table.
extern "C" {
extern const unsigned char ov_info_list_begin[] __attribute__((weak));
extern const unsigned char ov_info_list_end[] __attribute__((weak));
}

namespace ov {
namespace {

using ErrorCode = InfoListErrorCode;

std::unexpected<Error> bundleError(ErrorCode code, std::string reason)
{
    return fail(std::string(kBundleErrorDomain), static_cast<std::int64_t>(code), std::move(reason));
}

// Section tables beyond this many entries are refused; real executables have a few dozen.
constexpr std::uint64_t kMaxSections = 65536;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Headers are copied from the file into structs without swapping bytes, so only files in the
// host's own byte order can be read.
constexpr unsigned char kHostElfData = ELFDATA2LSB;
#else
constexpr unsigned char kHostElfData = ELFDATA2MSB;
#endif

class ElfFile {
public:
    ElfFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // Reads `length` bytes at `offset`, which must lie within the file.
    Expected<void> read(std::uint64_t offset, void* into, std::size_t length) const
    {
        // Written as a subtraction because offset + length could wrap around for a huge offset.
        // The second test runs only when offset <= size_, so size_ - offset cannot wrap either.
        if (offset > size_ || length > size_ - offset)
            return bundleError(ErrorCode::MalformedElf, "ELF header points beyond the end of the file");
        auto* out = static_cast<unsigned char*>(into);
        std::size_t done = 0;
        // pread may return fewer bytes than asked for, so the loop continues from where it
        // stopped; a length of 0 reads nothing and succeeds.
        while (done < length) {
            ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failPosix("read executable");
            // The range was checked against the size from fstat, so an early end means the file
            // has shrunk since; without this return the loop would never finish.
            if (n == 0)
                return bundleError(ErrorCode::MalformedElf, "executable is shorter than its size");
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

Expected<std::vector<std::uint8_t>> readSection(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failPosix("stat executable");
    // Opening a folder for reading succeeds, so it is turned away here.
    if (!S_ISREG(info.st_mode))
        return bundleError(ErrorCode::NotElf, "not a regular file");
    const ElfFile file(fd, static_cast<std::uint64_t>(info.st_size));

    Elf64_Ehdr header {};
    // Tested before read(), which would report a short file as MalformedElf instead of NotElf.
    if (file.size() < sizeof header)
        return bundleError(ErrorCode::NotElf, "not an ELF file (too short)");
    OV_TRY(file.read(0, &header, sizeof header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return bundleError(ErrorCode::NotElf, "not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kHostElfData)
        return bundleError(ErrorCode::NotElf, "not a 64-bit ELF file of this machine's byte order");
    if (header.e_shoff == 0)
        return bundleError(ErrorCode::NoInfoList, "executable has no section headers");
    // The table is read below as one array of Elf64_Shdr, so entries in the file must have exactly
    // that size.
    if (header.e_shentsize != sizeof(Elf64_Shdr))
        return bundleError(ErrorCode::MalformedElf, "ELF section header size is wrong");

    // With many sections the count and the name table's index live in the first section header.
    Elf64_Shdr first {};
    OV_TRY(file.read(header.e_shoff, &first, sizeof first));
    // For example, a file with 65300 sections stores 0 in e_shnum and 65300 in the first header's
    // sh_size.
    const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const std::uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    // The vector below is allocated before read() compares its length with the file, so this limit
    // bounds it: 65536 headers of 64 bytes are 4 MiB.
    if (count == 0 || count > kMaxSections)
        return bundleError(ErrorCode::MalformedElf, "ELF section count is out of range");
    if (namesIndex >= count)
        return bundleError(ErrorCode::MalformedElf, "ELF section name table index is out of range");
    std::vector<Elf64_Shdr> sections(static_cast<std::size_t>(count));
    OV_TRY(file.read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)));

    const Elf64_Shdr& namesHeader = sections[static_cast<std::size_t>(namesIndex)];
    // A SHT_NOBITS section has no bytes in the file. The info list's size limit also bounds the
    // allocation for the names.
    if (namesHeader.sh_type == SHT_NOBITS || namesHeader.sh_size > kMaxInfoListBytes)
        return bundleError(ErrorCode::MalformedElf, "ELF section name table is unusable");
    std::vector<char> names(static_cast<std::size_t>(namesHeader.sh_size));
    OV_TRY(file.read(namesHeader.sh_offset, names.data(), names.size()));

    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.size())
            continue;  // a bad name offset cannot be ours
        // The view ends with the table, so a name without a terminator cannot lead the search past
        // the buffer.
        const std::string_view rest(names.data() + section.sh_name, names.size() - section.sh_name);
        // Without a terminator, find gives npos and substr takes the whole rest, which could still
        // equal the name; the second test rejects that. The first section that matches decides the
        // result.
        if (rest.substr(0, rest.find('\0')) != kInfoListSection || rest.find('\0') == std::string_view::npos)
            continue;
        if (section.sh_type == SHT_NOBITS)
            return bundleError(ErrorCode::MalformedElf, "info list section has no contents in the file");
        // Checked before the vector is allocated, since sh_size comes from the file.
        if (section.sh_size > kMaxInfoListBytes)
            return bundleError(ErrorCode::TooLarge, "info list section is larger than " +
                                                        std::to_string(kMaxInfoListBytes) + " bytes");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(section.sh_size));
        OV_TRY(file.read(section.sh_offset, bytes.data(), bytes.size()));
        return bytes;
    }
    return bundleError(ErrorCode::NoInfoList, "executable has no info list section");
}

Expected<Dictionary> parseInfoList(std::span<const std::uint8_t> bytes)
{
    auto dictionary = parsePropertyListDictionary(bytes);
    // The parser's own error is replaced by a bundle error that keeps its reason, so callers see
    // one domain for bad content.
    if (!dictionary)
        return bundleError(ErrorCode::BadInfoList, "info list is unreadable: " + dictionary.error().reason);
    return dictionary;
}

}  // namespace

// The descriptor stays open and remains the caller's to close.
Expected<Dictionary> readInfoListFromFd(int fd)
{
    OV_TRY_ASSIGN(bytes, readSection(fd));
    return parseInfoList(bytes);
}

Expected<Dictionary> readInfoList(const std::filesystem::path& executable)
{
    int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failPosix("open " + executable.string());
    auto list = readInfoListFromFd(fd);
    ::close(fd);
    // Only bundle errors get the path put in front; the message for a failed open already names
    // it.
    if (!list && list.error().domain == kBundleErrorDomain)
        list.error().reason = executable.string() + ": " + list.error().reason;
    return list;
}

const Dictionary& mainInfoList()
{
    // Initialized once even when several threads call first together; later calls return the same
    // object.
    static const Dictionary list = [] {
        // Compared as integers because pointers into two separate arrays have no specified order.
        const auto begin = reinterpret_cast<std::uintptr_t>(ov_info_list_begin);
        const auto end = reinterpret_cast<std::uintptr_t>(ov_info_list_end);
        if (begin == 0 || end <= begin)
            return Dictionary();
        auto parsed = parseInfoList(std::span(ov_info_list_begin, end - begin));
        // A list that does not parse was written by the build itself; an empty list is what
        // a program without one sees, and callers already handle that.
        return parsed ? std::move(*parsed) : Dictionary();
    }();
    return list;
}

int buildNumberOf(std::string_view build)
{
    std::size_t at = 0;
    while (at < build.size() && std::isspace(static_cast<unsigned char>(build[at])))
        ++at;
    bool negative = false;
    // At most one sign is taken: "+-5" stops at the '-' and gives 0, while " -42b" gives -42.
    if (at < build.size() && (build[at] == '+' || build[at] == '-'))
        negative = build[at++] == '-';
    long long value = 0;
    for (; at < build.size() && std::isdigit(static_cast<unsigned char>(build[at])); ++at) {
        value = value * 10 + (build[at] - '0');
        // The cap is one above INT_MAX so that "-2147483648" can still reach INT_MIN. Capping
        // after each digit also keeps value * 10 far inside long long, however long the text is.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(std::max(-value, static_cast<long long>(INT_MIN)));
    return static_cast<int>(std::min(value, static_cast<long long>(INT_MAX)));
}

}  // namespace ov
