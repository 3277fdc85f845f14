// Definitions files for the daemon's tests, made as the product's provider makes them: the property
// list enciphered and signed with the build's development keys, which the daemon's built-in record
// checks. One test thread.
#pragma once

#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "platform/plist/PropertyList.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace ov::daemon_test {

// Writes `contents` as `definitions` with its signature; false when the build has no development
// keys to sign with. `work` holds the digest and signature on their way.
inline bool writeSignedDefinitions(const OVDefinitionsFile& definitions, const Dictionary& contents,
                                   const std::filesystem::path& work)
{
    namespace fs = std::filesystem;
    const fs::path keys = fs::path(ORVANTA_TEST_BINARY_DIR) / "keys";
    const fs::path privateKey = keys / "development-dsa-private.pem";
    std::string keyText;
    for (const char* name : {"definitions-key-from-cache.txt", "development-definitions-key.txt"})
        if (fs::exists(keys / name)) {
            keyText = ov::testing::readFile(keys / name);
            while (!keyText.empty() && std::isspace(static_cast<unsigned char>(keyText.back())))
                keyText.pop_back();
            break;
        }
    if (!fs::exists(privateKey) || keyText.empty())
        return false;
    auto plain = serializePropertyList(Value(contents), PropertyListFormat::Xml);
    EXPECT_TRUE(plain);
    auto enciphered = AES128EncryptedDataWithKey(*plain, keyText);
    EXPECT_TRUE(enciphered);
    fs::create_directories(definitions.file.parent_path());
    std::ofstream(definitions.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(enciphered->data()), static_cast<std::streamsize>(enciphered->size()));
    const fs::path digest = work / "digest.sha1";
    const fs::path signature = work / "signature.der";
    ov::testing::runCommand({"openssl", "dgst", "-sha1", "-binary", "-out", digest.string(), definitions.file.string()});
    ov::testing::runCommand({"openssl", "dgst", "-sha1", "-sign", privateKey.string(), "-out", signature.string(),
                             digest.string()});
    std::ofstream(definitions.signatureFile(), std::ios::trunc)
        << ov::testing::runCommand({"openssl", "base64", "-in", signature.string()});
    return true;
}

}  // namespace ov::daemon_test
