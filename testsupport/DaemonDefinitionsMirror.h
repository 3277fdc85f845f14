// Definitions updates for a daemon under test (DaemonTestSupport.h): the engine installation laid
// out under its root with version 1 of the product's database and definitions plist installed, and
// a local download mirror (MirrorServer) that the daemon's download routing file
// (<Settings>/DefinitionsDownloads.plist) sends the product's mirror names to. What the mirror
// serves is signed with the build's development key, which the daemon has built in.
//
// Header-only: the test program defines ORVANTA_TEST_KEYS_DIR (the build's key folder),
// ORVANTA_TEST_DOWNLOAD_HOSTS (the mirror names, blank-separated) and ORVANTA_TEST_ENGINE_LAUNCHER
// (the engine launcher program), and links the scanning, definitions and test-support libraries.
// Failures of the fixture are test failures. One test thread.
#pragma once

#include "definitions/OVDefsUpdaterSettings.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/MirrorServer.h"
#include "testsupport/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ov::daemon_test {

// The build's development keys: the private half of the built-in public key, and the key text of
// the definitions plist. A build given its own keys has no private half here.
struct DevelopmentKeys {
    std::filesystem::path privateKey = std::filesystem::path(ORVANTA_TEST_KEYS_DIR) / "development-dsa-private.pem";
    std::string definitionsKeyText;

    DevelopmentKeys()
    {
        for (const char* name : {"definitions-key-from-cache.txt", "development-definitions-key.txt"}) {
            const std::filesystem::path file = std::filesystem::path(ORVANTA_TEST_KEYS_DIR) / name;
            if (std::filesystem::exists(file)) {
                definitionsKeyText = ov::testing::readFile(file);
                while (!definitionsKeyText.empty() && std::isspace(static_cast<unsigned char>(definitionsKeyText.back())))
                    definitionsKeyText.pop_back();
                break;
            }
        }
    }
    bool available() const { return std::filesystem::exists(privateKey) && !definitionsKeyText.empty(); }
};

// A local mirror serving the product's mirror names (ORVANTA_TEST_DOWNLOAD_HOSTS), and the
// daemon's download routing file under `paths` sending those names to it.
inline std::unique_ptr<ov::testing::MirrorServer> startRoutedMirror(const Paths& paths)
{
    std::vector<std::string> hosts;
    std::istringstream names(ORVANTA_TEST_DOWNLOAD_HOSTS);
    for (std::string host; names >> host;)
        hosts.push_back(host);
    EXPECT_EQ(hosts.size(), 3u);
    auto mirror = std::make_unique<ov::testing::MirrorServer>(
        ov::testing::MirrorServer::Options{.root = {}, .hostNames = hosts});
    Array connectTo;
    for (const std::string& host : hosts)
        for (const std::string& entry : mirror->connectTo(host))
            connectTo.emplace_back(entry);
    Dictionary routing;
    routing.set(std::string(kDownloadRoutingConnectToKey), Value(std::move(connectTo)));
    routing.set(std::string(kDownloadRoutingCAFileKey), Value(mirror->caFile().string()));
    std::filesystem::create_directories(paths.settings());
    EXPECT_TRUE(writePropertyListFile(paths.settings() / kDownloadRoutingFileName, Value(routing),
                                      PropertyListFormat::Xml));
    return mirror;
}

class DaemonDefinitionsMirror {
public:
    // Where the mirror serves the version file, the product's database and the definitions plist.
    static constexpr std::string_view kVersionPath = "/Orvanta2/Scripted/Orvanta-db-version.txt";
    static constexpr std::string_view kProductPath = "/Orvanta2/Scripted/Orvanta.cud";
    static constexpr std::string_view kPlistPath = "/Orvanta2/Orvanta.database";

    using Signatures = std::vector<ov::testing::TestSignature>;

    // Lays out the installation below `root` and starts the mirror; make it before the daemon
    // starts (which reads the routing file at start), and only when DevelopmentKeys().available().
    // Every version of the product's database holds `everyProduct` beside its own signature.
    explicit DaemonDefinitionsMirror(const std::filesystem::path& root, Signatures everyProduct = {})
        : paths_(root), everyProduct_(std::move(everyProduct))
    {
        const auto laidOut = layOutEngineInstallation(EngineInstallation(paths_), {ORVANTA_TEST_ENGINE_LAUNCHER, "1.4.6"});
        EXPECT_TRUE(laidOut) << laidOut.error().reason;
        install(product(1), "Orvanta.cud");
        install(plist(1), "Orvanta.database", true);

        mirror_ = startRoutedMirror(paths_);
    }

    const DevelopmentKeys& keys() const { return keys_; }
    ov::testing::MirrorServer& server() { return *mirror_; }

    // Version `version` of the product's database: the signatures of every version and one test
    // signature of its own.
    std::filesystem::path product(int version)
    {
        ov::testing::ContainerSpec spec;
        spec.version = version;
        Signatures signatures = everyProduct_;
        signatures.push_back({ov::testing::versionSignatureName("Orvanta", version),
                              ov::testing::versionMarker("Orvanta", version)});
        spec.files = {{"Orvanta.ndb", ov::testing::ndbText(signatures)}};
        return ov::testing::buildSignatureContainer(work_ / ("cud-" + std::to_string(version)), spec);
    }
    // The enciphered definitions plist of `version`, with the entries of `extra` beside "Version".
    std::filesystem::path plist(int version, const Dictionary& extra = {})
    {
        const std::filesystem::path folder = work_ / fmt::format("plist-{}-{}", version, ++plists_);
        std::filesystem::create_directories(folder);
        Dictionary contents;
        contents.set("Version", Value(static_cast<std::int64_t>(version)));
        for (const auto& [key, value] : extra)
            contents.set(key, value);
        EXPECT_TRUE(writePropertyListFile(folder / "plain.plist", Value(contents), PropertyListFormat::Xml));
        ov::testing::encipherDefinitionsPlist(folder / "plain.plist", folder / "Orvanta.database",
                                              keys_.definitionsKeyText);
        return folder / "Orvanta.database";
    }
    // The product's detached signature of `file` with the development key.
    std::string signature(const std::filesystem::path& file)
    {
        if (!signer_)
            signer_.emplace(work_ / "signer", keys_.privateKey);
        return signer_->sign(file);
    }
    // Serves `file`, with its signature, at `urlPath`.
    void serve(std::string_view urlPath, const std::filesystem::path& file)
    {
        const std::filesystem::path target = mirror_->root() / std::filesystem::path(urlPath).relative_path();
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(target.string() + ".signature", std::ios::trunc) << signature(file);
    }
    // The version file announcing `plistVersion` and `productVersion`, the plist (with
    // `plistExtra`) and, unless `withProduct` is false, the product's database.
    void publish(int plistVersion, int productVersion, bool withProduct = true, const Dictionary& plistExtra = {})
    {
        mirror_->writeFile(std::filesystem::path(kVersionPath).relative_path().string(),
                           ov::testing::DefinitionsFiles::versionFileText(plistVersion, productVersion));
        serve(kPlistPath, plist(plistVersion, plistExtra));
        if (withProduct)
            serve(kProductPath, product(productVersion));
        else
            std::filesystem::remove(mirror_->root() / std::filesystem::path(kProductPath).relative_path());
    }
    // Installs `file` as the database `name`, with its signature when asked.
    void install(const std::filesystem::path& file, std::string_view name, bool withSignature = false)
    {
        std::filesystem::create_directories(paths_.engineDatabases());
        std::filesystem::copy_file(file, paths_.engineDatabases() / name,
                                   std::filesystem::copy_options::overwrite_existing);
        if (withSignature)
            std::ofstream(paths_.engineDatabases() / (std::string(name) + ".signature")) << signature(file);
    }

private:
    Paths paths_;
    Signatures everyProduct_;
    int plists_ = 0;
    DevelopmentKeys keys_;
    ov::testing::TempDir work_{"ovdm"};
    std::optional<ov::testing::DsaSigner> signer_;
    std::unique_ptr<ov::testing::MirrorServer> mirror_;
};

}  // namespace ov::daemon_test
