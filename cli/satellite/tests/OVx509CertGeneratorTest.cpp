// The satellite's certificate, read back with the openssl command: the fields, the three files and
// their modes, a second run, a missing folder and the pass phrase's root-only file.
#include "cli/satellite/OVx509CertGenerator.h"

#include "testsupport/Command.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace ov::cli {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runCommand;

std::string developmentPassphrase()
{
    for (const char* name : {"satellite-passphrase-from-cache.txt", "development-satellite-passphrase.txt"}) {
        const fs::path file = fs::path(ORVANTA_TEST_KEYS_DIR) / name;
        if (fs::exists(file)) {
            std::string text = readFile(file);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                text.pop_back();
            return text;
        }
    }
    return {};
}

mode_t modeOf(const fs::path& file)
{
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

// The seconds of an openssl date line ("notBefore=May  1 12:00:00 2024 GMT").
std::time_t opensslDate(const std::string& line)
{
    std::tm parts{};
    const std::string text = line.substr(line.find('=') + 1);
    EXPECT_NE(::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts), nullptr) << text;
    return ::timegm(&parts);
}

// Runs the generator with standard output (the PKCS#12 messages) sent to a file.
struct GeneratorRun {
    int status = -1;
    std::string output;
    std::string log;
};
GeneratorRun generate(std::string_view commonName, const Paths& paths)
{
    testing::TempDir scratch("ovcertout");
    const fs::path file = scratch / "stdout";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    testing::StandardErrorCapture log;
    GeneratorRun run;
    run.status = OVx509CertGenerator::generateCertForCommonName(commonName, paths);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    run.output = readFile(file);
    run.log = log.text();
    return run;
}

class OVx509CertGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder()); }

    fs::path folder() const { return paths_.ostrellCertificates(); }
    fs::path key() const { return folder() / OVx509CertGenerator::kKeyFileName; }
    fs::path certificate() const { return folder() / OVx509CertGenerator::kCertificateFileName; }
    fs::path bundle() const { return folder() / OVx509CertGenerator::kBundleFileName; }
    fs::path passphraseFile() const { return folder().parent_path() / OVx509CertGenerator::kPassphraseFileName; }

    std::string readBundle(const std::string& passphrase)
    {
        return runCommand({"openssl", "pkcs12", "-in", bundle().string(), "-passin", "pass:" + passphrase, "-nodes"});
    }

    testing::TempDir root_{"ovcert"};
    Paths paths_{root_.path()};
};

TEST_F(OVx509CertGeneratorTest, TheCertificateHasTheFieldsAndTheFilesTheirModes)
{
    const GeneratorRun run = generate("192.0.2.7", paths_);
    ASSERT_EQ(run.status, 0) << run.log << run.output;
    for (const char* line : {"Generating RSA key...", "Generating x509 certificate...",
                             "Writing key and certificate to disk...", "Writing p12 to disk...", "Success!"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
    EXPECT_EQ(run.output, "");

    const std::string text = runCommand({"openssl", "x509", "-in", certificate().string(), "-noout", "-text"});
    for (const char* field : {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "Signature Algorithm: sha256WithRSAEncryption",
                              "Issuer: O = Orvanta Satellite, CN = 192.0.2.7",
                              "Subject: O = Orvanta Satellite, CN = 192.0.2.7", "Public-Key: (2048 bit)",
                              "Exponent: 65537 (0x10001)"})
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos);
    const std::string start = runCommand({"openssl", "x509", "-in", certificate().string(), "-noout", "-startdate"});
    const std::string end = runCommand({"openssl", "x509", "-in", certificate().string(), "-noout", "-enddate"});
    EXPECT_EQ(opensslDate(end) - opensslDate(start), 31'536'000);
    EXPECT_LE(std::abs(opensslDate(start) - std::time(nullptr)), 60);

    // The key is the certificate's, unencrypted PKCS#8.
    EXPECT_NE(readFile(key()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(runCommand({"openssl", "pkey", "-in", key().string(), "-pubout"}),
              runCommand({"openssl", "x509", "-in", certificate().string(), "-noout", "-pubkey"}));

    // The bundle holds both under the friendly name, behind the build's pass phrase.
    const std::string passphrase = developmentPassphrase();
    if (passphrase.empty())
        GTEST_SKIP() << "the build was given its own pass phrase";
    const std::string contents = readBundle(passphrase);
    EXPECT_NE(contents.find("friendlyName: xnod88jyhr"), std::string::npos) << contents;
    EXPECT_NE(contents.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(contents.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_THROW(readBundle(passphrase + "x"), std::runtime_error);
    EXPECT_EQ(run.log.find(passphrase), std::string::npos) << "the pass phrase is never logged";

    EXPECT_EQ(modeOf(key()), 0600u);
    EXPECT_EQ(modeOf(bundle()), 0600u);
    EXPECT_EQ(modeOf(certificate()) & 0600, 0600u);
}

TEST_F(OVx509CertGeneratorTest, ASecondRunOverwritesAndMakesOldFilesPrivate)
{
    ASSERT_EQ(generate("192.0.2.7", paths_).status, 0);
    const std::string firstKey = readFile(key());
    const std::string firstCertificate = readFile(certificate());
    ::chmod(key().c_str(), 0644);
    ::chmod(bundle().c_str(), 0666);
    // A longer old file leaves nothing of itself behind.
    std::ofstream(certificate(), std::ios::app) << std::string(10000, 'x');

    const GeneratorRun run = generate("198.51.100.3", paths_);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(readFile(key()), firstKey);
    EXPECT_NE(readFile(certificate()), firstCertificate);
    EXPECT_EQ(readFile(certificate()).find("xxxx"), std::string::npos);
    EXPECT_EQ(modeOf(key()), 0600u);
    EXPECT_EQ(modeOf(bundle()), 0600u);
    const std::string subject = runCommand({"openssl", "x509", "-in", certificate().string(), "-noout", "-subject"});
    EXPECT_NE(subject.find("CN = 198.51.100.3"), std::string::npos) << subject;
}

TEST_F(OVx509CertGeneratorTest, ALinkAtTheKeysNameIsNotFollowed)
{
    const fs::path elsewhere = root_.writeFile("elsewhere", "untouched");
    fs::create_symlink(elsewhere, key());
    const GeneratorRun run = generate("192.0.2.7", paths_);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.log.find("Unable to open " + key().string() + " for writing"), std::string::npos) << run.log;
    EXPECT_EQ(readFile(elsewhere), "untouched");
    EXPECT_FALSE(fs::exists(certificate())) << "the certificate is skipped after the key failed";
    EXPECT_TRUE(fs::exists(bundle())) << "the bundle is still written";
}

TEST_F(OVx509CertGeneratorTest, WithoutTheFolderTheBundleCannotBeOpened)
{
    fs::remove_all(folder());
    const GeneratorRun run = generate("192.0.2.7", paths_);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output, "Error cant open pkcs12 certificate file for writing.\n");
    EXPECT_NE(run.log.find("Unable to open"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder())) << "the folder is not created";
}

TEST_F(OVx509CertGeneratorTest, ThePassPhraseFileCountsOnlyWhenRootAloneHoldsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root owns the pass phrase file";
    const std::string built = developmentPassphrase();
    struct Case {
        const char* name;
        mode_t mode;
        const char* contents;
        bool counts;
    };
    const Case cases[] = {
        {"root's own 0600 file", 0600, "secretword\n", true},
        {"root's own 0400 file", 0400, "otherword\r\nsecond line", true},
        {"readable by others", 0644, "secretword\n", false},
        {"writable by the group", 0620, "secretword\n", false},
        {"an empty first line", 0600, "\nsecretword", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(passphraseFile());
        {
            std::ofstream(passphraseFile()) << c.contents;
        }
        ::chmod(passphraseFile().c_str(), c.mode);
        const std::string expected = c.counts ? std::string(c.contents).substr(0, std::string(c.contents).find_first_of("\r\n")) : built;
        testing::StandardErrorCapture log;
        EXPECT_EQ(OVx509CertGenerator::pkcs12Passphrase(paths_), expected);
        const std::string text = log.text();
        EXPECT_EQ(text.find("Ignoring the pass phrase file") == std::string::npos, c.counts) << text;
        EXPECT_EQ(text.find("secretword"), std::string::npos);
    }

    // Another user's file, and a link to root's, do not count.
    fs::remove(passphraseFile());
    std::ofstream(passphraseFile()) << "secretword\n";
    ::chmod(passphraseFile().c_str(), 0600);
    ASSERT_EQ(::chown(passphraseFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(OVx509CertGenerator::pkcs12Passphrase(paths_), built);
    const fs::path rootsOwn = root_.writeFile("roots-own", "secretword\n");
    ::chmod(rootsOwn.c_str(), 0600);
    fs::remove(passphraseFile());
    fs::create_symlink(rootsOwn, passphraseFile());
    EXPECT_EQ(OVx509CertGenerator::pkcs12Passphrase(paths_), built);
    fs::remove(passphraseFile());
    EXPECT_EQ(OVx509CertGenerator::pkcs12Passphrase(paths_), built) << "no file: the build's value";

    // The bundle is made with the file's pass phrase.
    std::ofstream(passphraseFile()) << "secretword\n";
    ::chmod(passphraseFile().c_str(), 0600);
    const GeneratorRun run = generate("192.0.2.7", paths_);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(readBundle("secretword").find("friendlyName: xnod88jyhr"), std::string::npos);
}

}  // namespace
}  // namespace ov::cli
