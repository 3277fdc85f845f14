// Helpers of the system-scan tests: a machine in a temporary folder (a fixture passwd with two
// people and root, their home folders, the product's folders below the same root), definitions
// files built, enciphered and signed as the product's provider does, and a delegate that records
// what the scanner tells it.
#pragma once

#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "scanning/OVSystemScanner.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ov::testing {

inline constexpr std::string_view kSystemScanKeyText = "system scan test key";

// The machine: <root>/etc/passwd lists alice (1000), bob (1001) and root, with their homes at
// <root>/home/alice, <root>/home/bob and <root>/root, each owned by its user.
class SystemScanMachine {
public:
    SystemScanMachine()
    {
        tree_.writeFile("etc/passwd", "root:x:0:0:root:" + (tree_ / "root").string() + ":/bin/sh\n" +
                                          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n" +
                                          "alice:x:1000:1000:Alice:" + home("alice").string() + ":/bin/sh\n" +
                                          "bob:x:1001:1001:Bob:" + home("bob").string() + ":/bin/sh\n");
        for (const auto& [user, uid] : {std::pair{"alice", 1000}, std::pair{"bob", 1001}}) {
            std::filesystem::create_directories(home(user));
            if (::chown(home(user).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
                throw std::runtime_error("cannot give a fixture home its owner");
        }
        std::filesystem::create_directories(tree_ / "root");
        std::filesystem::create_directories(paths().productSupport());
    }

    const std::filesystem::path& root() const { return tree_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return tree_ / name; }
    std::filesystem::path home(std::string_view user) const
    {
        return user == "root" ? tree_ / "root" : tree_ / "home" / user;
    }
    Paths paths() const { return Paths(tree_.path()).withEtcRoot(tree_ / "etc"); }

    // Writes `contents` to `path` (absolute, below the root), making its folders.
    static std::filesystem::path write(const std::filesystem::path& path, std::string_view contents = "x")
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        return path;
    }

    // Rewrites the passwd file without root, for a machine whose users are only `lines`.
    void writePasswd(const std::string& lines) const { tree_.writeFile("etc/passwd", lines); }

private:
    TempDir tree_{"ovss"};
};

// Definitions files: a DSA key pair for the suite, the AES key text of the tests.
class SystemScanDefinitions {
public:
    SystemScanDefinitions() : signer_(keys_.path() / "signer") {}

    OVDefinitionsFile file(const std::filesystem::path& folder) const
    {
        return OVDefinitionsFile{folder / "Orvanta.database", signer_.publicKeyPEM(), std::string(kSystemScanKeyText)};
    }

    // Serializes, enciphers and signs {"MalwareDefs": definitions} as the provider does.
    void write(const std::filesystem::path& folder, const Array& definitions) const
    {
        writeRoot(folder, Dictionary{{"Version", 7}, {"MalwareDefs", definitions}});
    }
    void writeRoot(const std::filesystem::path& folder, const Value& root) const
    {
        std::filesystem::create_directories(folder);
        auto plain = serializePropertyList(root, PropertyListFormat::Binary);
        if (!plain)
            throw std::runtime_error("cannot serialize the definitions");
        auto enciphered = AES128EncryptedDataWithKey(*plain, kSystemScanKeyText);
        if (!enciphered)
            throw std::runtime_error("cannot encipher the definitions");
        const auto path = file(folder).file;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(enciphered->data()), static_cast<std::streamsize>(enciphered->size()));
        signer_.writeSignatureFile(path);
    }

    const DsaSigner& signer() const { return signer_; }

private:
    TempDir keys_{"ovsk"};
    DsaSigner signer_;
};

// One definition: its ID, its name and its rule lists.
inline Dictionary malwareDefinition(std::string id, std::string name, Dictionary rules = {},
                                    std::optional<Value> minimumVersion = std::nullopt)
{
    rules.set("MalwareName", std::move(name));
    Dictionary definition{{"MalwareID", std::move(id)}, {"MalwareDetails", std::move(rules)}};
    if (minimumVersion)
        definition.set("MinimumHelperVersionRequired", std::move(*minimumVersion));
    return definition;
}

// The paths that the found list holds for `id`, in order.
inline std::vector<std::string> foundPaths(const Dictionary& found, std::string_view id)
{
    std::vector<std::string> paths;
    const Dictionary* entry = found.dictionaryFor(id);
    if (entry == nullptr || entry->arrayFor("InfectedPaths") == nullptr)
        return paths;
    for (const Value& path : *entry->arrayFor("InfectedPaths"))
        paths.push_back(*path.asString());
    return paths;
}

struct RecordingSystemScannerDelegate final : OVSystemScannerDelegate {
    struct LoggedItem {
        std::int64_t scanEventID = 0;
        std::string currentPath, originalPath;
        std::int64_t state = -1;
        std::string displayName, infectionName, systemInfectionID, itemID;
    };
    struct Detection {
        std::string malwareName, scanID, path, currentPath;
        bool isVigrel = false;
        std::int64_t scanType = -1, state = -1;
    };

    std::vector<std::pair<double, std::string>> progress;
    std::vector<LoggedItem> logged;
    std::vector<Detection> detections;
    std::optional<std::optional<Dictionary>> results;
    bool resultsIsVigrel = false;

    void systemScanFinishedWithResults(const std::optional<Dictionary>& value, bool isVigrel) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        EXPECT_FALSE(results.has_value()) << "results once";
        results = value;
        resultsIsVigrel = isVigrel;
    }
    void updateProgressForSystemScanWithPercentDone(double percent, const std::string& message) override
    {
        EXPECT_FALSE(dispatch::mainQueue().isCurrent()) << "progress comes from the scan's queue";
        progress.emplace_back(percent, message);
    }
    void logInfectedItemForScanEvent(std::int64_t scanEventID, const std::string& currentPath,
                                     const std::string& originalPath, std::int64_t state,
                                     const std::string& displayName, const std::string& infectionName,
                                     const std::string& systemInfectionID, const std::string& itemID) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        logged.push_back({scanEventID, currentPath, originalPath, state, displayName, infectionName, systemInfectionID,
                          itemID});
    }
    void performCustomActionOnMalwareDetection(const std::string& malwareName, const std::string& scanID,
                                               const std::string& path, const std::string& currentPath, bool isVigrel,
                                               std::int64_t scanType, std::int64_t state) override
    {
        EXPECT_TRUE(dispatch::mainQueue().isCurrent());
        detections.push_back({malwareName, scanID, path, currentPath, isVigrel, scanType, state});
    }
};

}  // namespace ov::testing
