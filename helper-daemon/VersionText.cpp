/*
 * Joins the three parts as given: "1.2(3)", "1.0" and "27" make "Orvanta 1.2(3)/1.0 27".
 */
#include "helper-daemon/VersionText.h"

#include <fmt/format.h>

namespace ov {

std::string versionText(std::string_view versionAndBuild, std::string_view engineVersion,
                        std::string_view definitionsVersion)
{
    return fmt::format("Orvanta {}/{} {}", versionAndBuild, engineVersion, definitionsVersion);
}

}  // namespace ov
