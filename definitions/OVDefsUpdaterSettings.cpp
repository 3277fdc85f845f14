/*
 * Builds the settings an update run starts from: build-time values for the mirrors, secrets and
 * definitions file, joined to the given locations, with the administrator's routing file laid over
 * the download part last. The routing functions return nothing to their caller; a bad file or
 * entry costs a log line and leaves the earlier value in place. They can change only the
 * connect-to list and the CA file.
 */
#include "definitions/OVDefsUpdaterSettings.h"

#include "OrvantaDefinitionsSettings.h"
#include "platform/log/Log.h"
#include "platform/plist/PropertyList.h"

#include <system_error>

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
    applyDownloadRouting(paths, settings.downloads);
    return settings;
}

void applyDownloadRouting(const Paths& paths, OVFileDownloaderSettings& downloads)
{
    applyRoutingFile(paths.settings() / kDownloadRoutingFileName, "download routing", downloads);
}

void applyRoutingFile(const std::filesystem::path& file, std::string_view what, OVFileDownloaderSettings& downloads)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        return;
    auto read = readPropertyListFile(file);
    // Null both when the read failed and when the root is no dictionary; `read` still tells the
    // two apart for the log line.
    const Dictionary* routing = read ? read->asDictionary() : nullptr;
    if (!routing) {
        log::log("Ignoring the {} {}: {}", what, ov::log::loggable(file.string()),
                 read ? "not a dictionary" : ov::log::loggable(read.error().reason));
        return;
    }
    if (const Value* connectTo = routing->find(kDownloadRoutingConnectToKey)) {
        const Array* entries = connectTo->asArray();
        std::vector<std::string> accepted;
        for (const Value& entry : entries ? *entries : Array{}) {
            if (const std::string* text = entry.asString())
                accepted.push_back(*text);
        }
        // All or nothing: of three entries with one number among them two are accepted, 2 differs
        // from 3, and the list set before stays. An empty array passes, as 0 equals 0, and clears
        // the list.
        if (!entries || accepted.size() != entries->size())
            log::log("Ignoring {} of the {}: an array of strings is expected", kDownloadRoutingConnectToKey, what);
        else
            downloads.connectTo = std::move(accepted);
    }
    if (const Value* caFile = routing->find(kDownloadRoutingCAFileKey)) {
        const std::string* text = caFile->asString();
        // An empty string is not absolute and is refused here too. Whether the file exists is not
        // checked.
        if (!text || !std::filesystem::path(*text).is_absolute())
            log::log("Ignoring {} of the {}: an absolute path is expected", kDownloadRoutingCAFileKey, what);
        else
            downloads.caFile = *text;
    }
}

std::string builtInArchivePassword()
{
    return buildsettings::kContainerPassword;
}

}  // namespace ov
