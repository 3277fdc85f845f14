/*
 * Writes encrypted ZIP fixtures through libzip and can afterwards alter raw bytes in the finished
 * file. Adding members only queues them; zip_close does the reading, enciphering and writing, so a
 * failure before it discards the archive and throws.
 */
#include "testsupport/ContainerBuilder.h"

#include "testsupport/TempDir.h"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zip.h>

namespace ov::testing {

void writeContainer(const std::filesystem::path& file, const std::vector<ContainerMember>& members,
                    const std::string& password)
{
    int error = 0;
    // An existing file is replaced rather than extended.
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (const auto& member : members) {
        // libzip keeps the buffer until zip_close, so each member's bytes live in the member itself.
        zip_source_t* source = zip_source_buffer(archive, member.contents.data(), member.contents.size(), 0);
        const zip_int64_t index = source ? zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            // A successful zip_file_add takes over the source; after a failure it is still the
            // caller's to free. A null source is accepted by zip_source_free.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed for " + member.name);
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // The upper 16 bits hold the Unix mode: S_IFLNK | 0777 is 0xA1FF, giving 0xA1FF0000. The
        // unsigned operand keeps the shift from overflowing an int.
        if (member.isLink)
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        if (zip_file_set_encryption(archive, at, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) {
            zip_discard(archive);
            throw std::runtime_error("zip_file_set_encryption failed");
        }
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the archive open, so it must still be discarded.
        zip_discard(archive);
        throw std::runtime_error("zip_close failed");
    }
}

void patchBytes(const std::filesystem::path& file, const std::string& from, const std::string& to)
{
    std::string bytes = readFile(file);
    // The search resumes behind the replacement, so inserted text is not matched again. Equal
    // lengths keep the ZIP's stored offsets valid, and a member name changes in both its local
    // header and the central directory.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace ov::testing
