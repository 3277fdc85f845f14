// The product's version text "Orvanta <version(build)>/<engine version> <definitions version>".
// The engine's version comes from OVEngineChecker::quickEngineVersionString. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// "Orvanta %@/%@ %@".
std::string versionText(std::string_view versionAndBuild, std::string_view engineVersion,
                        std::string_view definitionsVersion);

}  // namespace ov
