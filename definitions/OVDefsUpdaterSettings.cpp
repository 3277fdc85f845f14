#include "definitions/OVDefsUpdaterSettings.h"

#include "OrvantaDefinitionsSettings.h"

namespace ov {

OVDefsUpdaterSettings OVDefsUpdaterSettings::productDefaults()
{
    return productDefaults(Paths::system());
}

OVDefsUpdaterSettings OVDefsUpdaterSettings::productDefaults(const Paths& paths)
{
    OVDefsUpdaterSettings settings;
    settings.paths = paths;
    settings.downloadDomain = buildsettings::kDownloadDomain;
    settings.mirrors = {DownloadMirror{buildsettings::kDownloadMirror1, false},
                        DownloadMirror{buildsettings::kDownloadMirror2, true},
                        DownloadMirror{buildsettings::kDownloadMirror3, false}};
    settings.urlSigningSecret = buildsettings::kURLSigningSecret;
    settings.defaultArchivePassword = buildsettings::kContainerPassword;
    settings.definitionsFile = OVDefinitionsFile::builtIn(paths);
    return settings;
}

std::string builtInArchivePassword()
{
    return buildsettings::kContainerPassword;
}

}  // namespace ov
