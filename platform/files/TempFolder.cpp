/*
 * Makes a folder from a template of parent, prefix and six X; mkdtemp picks the name and creates
 * the folder in one step. Removing it is left to the caller.
 */
#include "platform/files/TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace ov {

Expected<std::filesystem::path> makePrivateTempFolder(std::string_view prefix, const std::filesystem::path& parent)
{
    // A slash would move the folder out of `parent`.
    if (prefix.empty() || prefix.find('/') != std::string_view::npos)
        return failPosix(EINVAL, "make temporary folder \"" + std::string(prefix) + "\": bad prefix");
    std::filesystem::path base = parent;
    if (base.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        base = (tmpdir && tmpdir[0] == '/') ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
    }
    std::string pattern = (base / (std::string(prefix) + ".XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return failPosix("make temporary folder in " + base.string());
    return std::filesystem::path(buffer.data());
}

}  // namespace ov
