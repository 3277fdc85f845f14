/*
 * Covers the definitions file from disk to dictionary, then two platform services: installed
 * profiles and user notifications. For the definitions, a fixture serializes a dictionary,
 * enciphers it, signs the enciphered bytes and writes both files; the tests read them back or
 * spoil one step first. Validity speaks only for the signature, while reading also needs
 * deciphering and a dictionary at the root, so the two answers can differ. Notifications are
 * checked through a recording backend installed for the length of one test.
 */
#include "foundation/data/OVDataAES.h"
#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/downloads/OVSignatureVerifier.h"
#include "foundation/downloads/OVUserNotificationBackend.h"
#include "foundation/OVUtils.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include "testsupport/DsaSigner.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ov {
namespace {

constexpr std::string_view kKeyText = "test definitions key";

// Mixes an integer, strings, arrays and a nested dictionary, so that comparing the result for
// equality shows that types and nesting survive both formats.
Dictionary sampleDefinitions()
{
    Dictionary rule{{"MalwareID", "1001"}, {"MalwareName", "Test.Adware"}};
    return Dictionary{{"Version", 42}, {"MalwareDefs", Array{Value(rule)}}, {"IgnoredSigs", Array{Value("Sig.A")}}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before a caller signs the file. Truncation keeps a shorter content from leaving the tail of a
// longer one.
void writeBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Key pairs are made once for the suite, whereas each test gets a fresh folder for the files it
// writes and spoils.
class DefinitionsFileTest : public ::testing::Test {
public:  // the spoiling steps of the table reach the fixture through a reference
    static void SetUpTestSuite()
    {
        keys_ = new testing::TempDir("ovdefkeys");
        signer_ = new testing::DsaSigner(keys_->path() / "signer");
        stranger_ = new testing::DsaSigner(keys_->path() / "stranger");
    }
    static void TearDownTestSuite()
    {
        delete stranger_;
        delete signer_;
        delete keys_;
    }

    // Built anew at each call from the test's folder, so every caller names the same file, public
    // key and cipher key.
    OVDefinitionsFile definitions() const
    {
        return OVDefinitionsFile{folder_ / "Orvanta.database", signer_->publicKeyPEM(), std::string(kKeyText)};
    }

    // Serializes, enciphers with `key` and signs the root value, as the definitions' provider does.
    void writeDefinitions(const Value& root, PropertyListFormat format = PropertyListFormat::Xml,
                          std::string_view key = kKeyText) const
    {
        auto plain = serializePropertyList(root, format);
        // ASSERT_TRUE returns from a void function, and only from this helper; the calling test
        // carries on after it.
        ASSERT_TRUE(plain);
        auto enciphered = AES128EncryptedDataWithKey(*plain, key);
        ASSERT_TRUE(enciphered);
        writeBytes(definitions().file, *enciphered);
        // Signing comes last because the signature covers the enciphered bytes; writing the file
        // again without signing would leave a stale signature beside it.
        signer_->writeSignatureFile(definitions().file);
    }

    // Being static, the signers can be named inside the table's captureless lambdas, which reach
    // the rest of the fixture through their argument.
    static inline testing::TempDir* keys_ = nullptr;
    static inline testing::DsaSigner* signer_ = nullptr;
    static inline testing::DsaSigner* stranger_ = nullptr;
    testing::TempDir folder_{"ovdefs"};
};

TEST_F(DefinitionsFileTest, ReadsTheSignedEncipheredDictionaryInEitherFormat)
{
    // The second pass overwrites the files of the first. The reader is not told the format, so it
    // has to recognize it from the content.
    for (const auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        SCOPED_TRACE(format == PropertyListFormat::Xml ? "XML" : "binary");
        writeDefinitions(sampleDefinitions(), format);
        EXPECT_TRUE(OVUtils::plistDefsFileIsValid(definitions()));
        const auto read = OVUtils::getPlistDefsFile(definitions());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, sampleDefinitions());
        EXPECT_EQ(read->integerFor("Version"), 42);
    }
}

TEST_F(DefinitionsFileTest, EachBadFileReadsAsNothingWithItsReason)
{
    using Kind = DefinitionsErrorKind;
    // Each row spoils a good pair of files in one way. signatureHolds is what the validity check
    // must say: it stays true for the last two rows, where the contents are wrong but properly
    // signed. Unlike the verifier's own finer kinds, a mismatch and an unparsable signature are
    // both BadSignature here.
    const struct {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*spoil)(const DefinitionsFileTest&);
        Kind kind;
        bool signatureHolds;
    } cases[] = {
        {"no signature beside it",
         [](const DefinitionsFileTest& t) { std::filesystem::remove(t.definitions().signatureFile()); },
         Kind::MissingSignature, false},
        {"no definitions file", [](const DefinitionsFileTest& t) { std::filesystem::remove(t.definitions().file); },
         Kind::MissingFile, false},
        {"one byte changed after signing",
         [](const DefinitionsFileTest& t) {
             // Opening for both input and output keeps the existing content, so only the byte at
             // offset 5 is replaced and the length stays the same.
             std::fstream f(t.definitions().file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(5);
             f.put('\x7f');
         },
         Kind::BadSignature, false},
        {"signed over the bytes instead of their digest",
         [](const DefinitionsFileTest& t) {
             std::ofstream(t.definitions().signatureFile(), std::ios::trunc)
                 << signer_->signBytesDirectly(t.definitions().file);
         },
         Kind::BadSignature, false},
        {"a signature file that is not a signature",
         [](const DefinitionsFileTest& t) {
             std::ofstream(t.definitions().signatureFile(), std::ios::trunc) << "not a signature";
         },
         Kind::BadSignature, false},
        {"signed by another key",
         [](const DefinitionsFileTest& t) { stranger_->writeSignatureFile(t.definitions().file); }, Kind::BadSignature,
         false},
        {"enciphered with another key",
         [](const DefinitionsFileTest& t) {
             // Writes and signs the file afresh, so the signature holds and the failure appears
             // only at deciphering.
             t.writeDefinitions(sampleDefinitions(), PropertyListFormat::Xml, "some other key");
         },
         Kind::NotDecipherable, true},
        {"a root that is not a dictionary",
         [](const DefinitionsFileTest& t) { t.writeDefinitions(Array{Value("a"), Value("b")}); }, Kind::NotADictionary,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores both files before each case; otherwise a removed or altered file would carry
        // over into the next one.
        writeDefinitions(sampleDefinitions());
        c.spoil(*this);
        EXPECT_EQ(OVUtils::plistDefsFileIsValid(definitions()), c.signatureHolds);
        // This call reduces every failure to an absent result; readPlistDefsFile below gives the
        // reason for the same files.
        EXPECT_FALSE(OVUtils::getPlistDefsFile(definitions()));
        const auto read = OVUtils::readPlistDefsFile(definitions());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().domain, kDefinitionsErrorDomain);
        EXPECT_EQ(read.error().code, static_cast<std::int64_t>(c.kind)) << read.error().reason;
    }
}

// Only paths and keys are compared, so no database has to exist under the temporary root. The
// signature's name is the whole file name with ".signature" appended, not a replaced extension.
TEST_F(DefinitionsFileTest, TheBuiltInFileIsInTheEngineDatabaseFolderWithTheBuiltInKeys)
{
    const Paths paths(folder_.path());
    const auto builtIn = OVDefinitionsFile::builtIn(paths);
    EXPECT_EQ(builtIn.file, paths.engineDatabases() / "Orvanta.database");
    EXPECT_EQ(builtIn.signatureFile(), paths.engineDatabases() / "Orvanta.database.signature");
    EXPECT_EQ(builtIn.publicKeyPEM, OVSignatureVerifier::builtInPublicKey());
    EXPECT_FALSE(builtIn.keyText.empty());
}

TEST(InstalledProfilesTest, LinuxHasNone)
{
    EXPECT_EQ(OVUtils::getInstalledProfiles(), std::nullopt);
}

// Stands in for the desktop's notification service and keeps a copy of each notification, so the
// test can compare it after the call returns.
class RecordingBackend : public OVUserNotificationBackend {
public:
    void deliver(const OVUserNotification& notification) override { delivered.push_back(notification); }
    std::vector<OVUserNotification> delivered;
};

TEST(NotificationTest, OnlyTheSystemScanGetsAnActionButtonAndEveryScanIdTravels)
{
    RecordingBackend backend;
    OVUserNotificationBackend::install(&backend);
    // An expected value of nullopt means that nothing may be delivered, which is the rule when
    // there is no message. The last field of the others is the action button, true only for the
    // exact ID "System"; the lower-case "system" does not get it. A missing scan ID gives an empty
    // dictionary, not an entry with an empty value.
    const struct {
        const char* name;
        std::optional<std::string_view> message;
        std::optional<std::string_view> sound;
        std::optional<std::string_view> scanID;
        std::optional<OVUserNotification> expected;
    } cases[] = {
        {"no message", std::nullopt, "Glass", "System", std::nullopt},
        {"system scan", "3 threats found", "Glass", "System",
         OVUserNotification{"Orvanta", "3 threats found", "Glass", Dictionary{{"ScanID", "System"}}, true}},
        {"another scan", "Scan finished", std::nullopt, "Vigrel-1234",
         OVUserNotification{"Orvanta", "Scan finished", std::nullopt, Dictionary{{"ScanID", "Vigrel-1234"}}, false}},
        {"no scan ID", "Definitions updated", "Ping", std::nullopt,
         OVUserNotification{"Orvanta", "Definitions updated", "Ping", Dictionary{}, false}},
        {"a scan ID that only looks like the system's", "x", std::nullopt, "system",
         OVUserNotification{"Orvanta", "x", std::nullopt, Dictionary{{"ScanID", "system"}}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count of one below belongs to this call alone.
        backend.delivered.clear();
        OVUtils::postToNotificationCenterWithTitle("Orvanta", c.message, c.sound, c.scanID);
        if (!c.expected) {
            EXPECT_TRUE(backend.delivered.empty());
            continue;
        }
        ASSERT_EQ(backend.delivered.size(), 1u);
        EXPECT_EQ(backend.delivered[0], *c.expected);
    }
    // Removes the pointer to the local backend before that object goes out of scope.
    OVUserNotificationBackend::install(nullptr);
    OVUtils::postToNotificationCenterWithTitle("Orvanta", "dropped", std::nullopt, "System");  // no backend: nothing
    // The one entry left is from the last table case, so an unchanged count shows that the dropped
    // message did not arrive.
    EXPECT_EQ(backend.delivered.size(), 1u);
}

}  // namespace
}  // namespace ov
