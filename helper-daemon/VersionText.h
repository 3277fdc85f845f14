// The texts of the daemon's version: the engine installation's version line and the product's
// version text "Orvanta <version(build)>/<engine version> <definitions version>". Pure functions
// apart from engineVersionString, which reads one small file. Any thread.
#pragma once

#include "platform/paths/Paths.h"

#include <string>
#include <string_view>

namespace ov {

// Answered when the engine's version file cannot be read.
inline constexpr std::string_view kEngineVersionUnknown = "error getting version number";

// The first line of a version file's text, with spaces and tabs trimmed from both ends.
std::string engineVersionFromText(std::string_view text);

// The engine's version from <engine>/version.txt, read without running anything; or
// kEngineVersionUnknown.
std::string quickEngineVersionString(const Paths& paths);

// "Orvanta %@/%@ %@".
std::string versionText(std::string_view versionAndBuild, std::string_view engineVersion,
                        std::string_view definitionsVersion);

}  // namespace ov
