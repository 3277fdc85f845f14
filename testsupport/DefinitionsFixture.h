// Fixtures of definitions-update tests: an engine installation laid out for EngineFixture, and the
// files a download mirror serves, made with the engine's real tools.
//
// Installation. layOutEngineInstallation() makes <root>/usr/local/Orvanta3 with bin/sigtool,
// bin/clamscan, bin/clamdscan and sbin/clamd as small launcher programs of the system's engine
// tools (the daemon ones pass the installation's etc/clamd.conf, whose LocalSocket lies below the
// root), and an empty share/clamav. Each launcher appends its arguments to <root>/<tool>.calls.
//
// Mirror files. DefinitionsFiles builds, in a private folder of its own:
//   - engine-format containers at given versions with `sigtool --build … --unsigned` (through
//     buildSignatureContainer: COPYING file, --cvd-version, the builder's name on standard input);
//     version v of a database holds one test signature per version 1..v, and version v of the
//     product's database also an ignore list and a false-positive list that name v;
//   - increments between consecutive versions with `sigtool --diff`;
//   - the definitions plist, a property list with "Version" enciphered with AES-128-ECB by the
//     openssl command under a key text of the test's;
//   - the version file's text;
// and publishes them below a served folder, each with its detached signature (DsaSigner), at a
// plain path or under the signed-URL form a signing mirror accepts for one expiry.
// Failures throw std::runtime_error. One test thread.
#pragma once

#include "testsupport/DsaSigner.h"
#include "testsupport/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace ov::testing {

// The engine installation below `root` (see above).
void layOutEngineInstallation(const std::filesystem::path& root);

// The marker and name of the signature that version `version` of database `base` adds.
std::string versionMarker(std::string_view base, int version);
std::string versionSignatureName(std::string_view base, int version);

// Enciphers the property list `plain` into `enciphered` as the definitions plist is: AES-128-ECB
// with the first 16 bytes of `keyText` (padded with zeros) as the key.
void encipherDefinitionsPlist(const std::filesystem::path& plain, const std::filesystem::path& enciphered,
                              std::string_view keyText);

class DefinitionsFiles {
public:
    DefinitionsFiles(const DsaSigner& signer, std::string definitionsKeyText);

    // From now on every container also holds `count` filler signatures (the same in every version),
    // for a database of realistic size.
    void setFillerSignatures(std::size_t count) { fillerSignatures_ = count; }

    // <base>.cud at `version` (built once, then kept).
    std::filesystem::path container(std::string_view base, int version);
    // The increment "<base>-<version>.script" from version - 1 to `version`.
    std::filesystem::path increment(std::string_view base, int version);
    // The enciphered definitions plist with "Version" = version.
    std::filesystem::path definitionsPlist(int version);

    // "<plist>:<cud>:x:<main>:<daily>:x:x:x:x:<bytecode>".
    static std::string versionFileText(std::int64_t plist, std::int64_t cud, std::int64_t main = 0,
                                       std::int64_t daily = 0, std::int64_t bytecode = 0);

    // Copies `file` to <servedRoot><urlPath> and, with `sign`, its signature to the same + ".signature".
    void publish(const std::filesystem::path& servedRoot, std::string_view urlPath, const std::filesystem::path& file,
                 bool sign = true) const;
    // The same under the path a signing mirror serves for `urlPath` signed with `secret` to `expiry`:
    // "/<token>/<expiry><urlPath>", the signature under its own token.
    void publishSigned(const std::filesystem::path& servedRoot, std::string_view urlPath,
                       const std::filesystem::path& file, std::string_view secret, std::int64_t expiry,
                       bool sign = true) const;
    // "/<token>/<expiry><urlPath>", the token computed with the openssl command.
    std::string signedPath(std::string_view urlPath, std::string_view secret, std::int64_t expiry) const;

    const DsaSigner& signer() const { return signer_; }

private:
    const DsaSigner& signer_;
    std::string keyText_;
    TempDir work_{"ovdefs"};
    std::map<std::string, std::filesystem::path> built_;
    std::size_t fillerSignatures_ = 0;
};

}  // namespace ov::testing
