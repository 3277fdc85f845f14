// The definitions file, configuration profiles and user notifications of OVUtils.
#include "foundation/downloads/OVUtilsDefinitions.h"

#include "OrvantaBuildKeys.h"
#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/downloads/OVSignatureVerifier.h"
#include "foundation/downloads/OVUserNotificationBackend.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"

#include <system_error>

namespace ov {
namespace {

// The definitions are a few megabytes at most; a larger file is not ours.
constexpr std::size_t kMaxDefinitionsBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
constexpr std::string_view kScanIDKey = "ScanID";
constexpr std::string_view kSystemScanID = "System";

std::unexpected<Error> definitionsError(DefinitionsErrorKind kind, std::string reason)
{
    return fail(std::string(kDefinitionsErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

bool pathExists(const std::filesystem::path& path)
{
    // With an error code exists() does not throw: a path that cannot be examined, for example
    // below a folder without search permission, counts as absent.
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Looks for both files before reading, the definitions first, so with both absent the answer is
// MissingFile. A signature file that exists but cannot be read gives Unreadable instead.
Expected<std::string> readSignatureText(const OVDefinitionsFile& definitions)
{
    const auto signatureFile = definitions.signatureFile();
    if (!pathExists(definitions.file))
        return definitionsError(DefinitionsErrorKind::MissingFile, "There is no " + definitions.file.string());
    if (!pathExists(signatureFile))
        return definitionsError(DefinitionsErrorKind::MissingSignature, "There is no " + signatureFile.string());
    auto bytes = readWholeFile(signatureFile, kMaxSignatureBytes);
    if (!bytes)
        return definitionsError(DefinitionsErrorKind::Unreadable, bytes.error().reason);
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

OVDefinitionsFile OVDefinitionsFile::builtIn()
{
    return builtIn(Paths::system());
}

// Joins the database folder of the given paths with the public key and key text built into the
// program. The form without arguments passes the system's paths, so the two differ in the folder
// alone.
OVDefinitionsFile OVDefinitionsFile::builtIn(const Paths& paths)
{
    return OVDefinitionsFile{paths.engineDatabases() / kDefinitionsFileName,
                             std::string(OVSignatureVerifier::builtInPublicKey()),
                             std::string(buildkeys::kDefinitionsKeyText, sizeof(buildkeys::kDefinitionsKeyText) - 1)};
}

std::filesystem::path OVDefinitionsFile::signatureFile() const
{
    auto path = file;
    // += adds to the file name itself, where /= would add a folder level and replace_extension
    // would drop the old ending: "a.plist" becomes "a.plist.signature".
    path += ".signature";
    return path;
}

bool OVUtilsDefinitions::plistDefsFileIsValid()
{
    return plistDefsFileIsValid(OVDefinitionsFile::builtIn());
}

// Checks the signature alone; nothing is deciphered or parsed, so true does not promise that
// readPlistDefsFile succeeds. The answer holds for the bytes read during this call, which is why
// the reading path checks again for itself.
bool OVUtilsDefinitions::plistDefsFileIsValid(const OVDefinitionsFile& definitions)
{
    auto signature = readSignatureText(definitions);
    // The && keeps *signature from being used when the signature text could not be read.
    return signature && OVSignatureVerifier::validateFile(definitions.file, *signature, definitions.publicKeyPEM);
}

std::optional<Dictionary> OVUtilsDefinitions::getPlistDefsFile()
{
    return getPlistDefsFile(OVDefinitionsFile::builtIn());
}

std::optional<Dictionary> OVUtilsDefinitions::getPlistDefsFile(const OVDefinitionsFile& definitions)
{
    auto dictionary = readPlistDefsFile(definitions);
    if (!dictionary) {
        log::log("Cannot read the definitions: {}", dictionary.error().reason);
        return std::nullopt;
    }
    // Moves the dictionary out of the Expected instead of copying it.
    return std::move(*dictionary);
}

Expected<Dictionary> OVUtilsDefinitions::readPlistDefsFile(const OVDefinitionsFile& definitions)
{
    // An error from here is passed on unchanged, so MissingFile and MissingSignature come from
    // readSignatureText.
    OV_TRY_ASSIGN(signature, readSignatureText(definitions));
    // Read once: the bytes that pass the check are the bytes deciphered, whatever happens to the
    // file in between.
    auto bytes = readWholeFile(definitions.file, kMaxDefinitionsBytes);
    if (!bytes)
        return definitionsError(DefinitionsErrorKind::Unreadable, bytes.error().reason);
    // The signature covers the enciphered bytes, so it is checked before deciphering: bytes that
    // fail it reach neither the cipher nor the parser. The verifier's reason is kept at the end of
    // the message.
    if (auto valid = OVSignatureVerifier::validateData(*bytes, signature, definitions.publicKeyPEM); !valid)
        return definitionsError(DefinitionsErrorKind::BadSignature,
                                "The signature of " + definitions.file.string() + " does not hold: " +
                                    valid.error().reason);
    auto plain = AES128DecryptedDataWithKey(*bytes, definitions.keyText);
    if (!plain)
        return definitionsError(DefinitionsErrorKind::NotDecipherable,
                                definitions.file.string() + " does not decipher with the key");
    auto dictionary = dictionaryRepresentation(*plain);
    if (!dictionary)
        return definitionsError(DefinitionsErrorKind::NotADictionary,
                                definitions.file.string() + " does not hold a property-list dictionary");
    return std::move(*dictionary);
}

std::optional<std::vector<std::string>> OVUtilsDefinitions::getInstalledProfiles()
{
    // Linux has no configuration profiles: the listing is the one for "none installed".
    return std::nullopt;
}

void
OVUtilsDefinitions::postToNotificationCenterWithTitle(std::string_view title, std::optional<std::string_view> message,
                                                      std::optional<std::string_view> soundName,
                                                      std::optional<std::string_view> scanID)
{
    // A missing message ends the call, but an empty one is still a message and goes on.
    if (!message)
        return;
    OVUserNotification notification;
    notification.title = std::string(title);
    notification.informativeText = std::string(*message);
    // Without a scan ID the key is left out, so userInfo stays empty rather than holding an empty
    // ID.
    if (scanID)
        notification.userInfo.set(std::string(kScanIDKey), std::string(*scanID));
    // Only the system scan's notification offers to open its results.
    notification.hasActionButton = scanID == kSystemScanID;
    if (soundName)
        notification.soundName = std::string(*soundName);
    // The pointer is fetched once, so the null test and the call use the same backend even if
    // another thread calls install() in between.
    if (auto* backend = OVUserNotificationBackend::installed())
        backend->deliver(notification);
}

}  // namespace ov
