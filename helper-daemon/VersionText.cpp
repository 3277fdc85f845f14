#include "helper-daemon/VersionText.h"

#include "platform/files/ReadWholeFile.h"
#include "platform/plist/Utf8.h"

#include <fmt/format.h>

namespace ov {

std::string engineVersionFromText(std::string_view text)
{
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = line.find_last_not_of(" \t");
    return std::string(line.substr(first, last - first + 1));
}

std::string quickEngineVersionString(const Paths& paths)
{
    // A version file is one short line; anything larger is not one.
    auto bytes = readWholeFile(paths.engine() / "version.txt", 64 * 1024);
    if (!bytes)
        return std::string(kEngineVersionUnknown);
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Read as UTF-8: a file that is not UTF-8 cannot be read as text at all.
    if (!isValidUtf8(text))
        return std::string(kEngineVersionUnknown);
    return engineVersionFromText(text);
}

std::string versionText(std::string_view versionAndBuild, std::string_view engineVersion,
                        std::string_view definitionsVersion)
{
    return fmt::format("Orvanta {}/{} {}", versionAndBuild, engineVersion, definitionsVersion);
}

}  // namespace ov
