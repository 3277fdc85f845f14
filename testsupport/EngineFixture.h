// The real scanning engine for tests: a small signature set built into the product's container
// format, an engine installation under a private temporary root, and a real engine daemon on that
// root's private socket.
//
// Signatures. A test signature makes the engine report `name` for every file that holds `marker`
// (an extended body signature, ".ndb", matching anywhere). buildSignatureContainer() packs one or
// more signature files into "<name>.cud" with the engine's own tool:
//   sigtool --build=<name>.cud --unsigned --cvd-version=N --no-cdiff --datadir=<empty folder>
// run in a folder that holds the signature files and a COPYING file, with the builder's name on
// standard input (the tool asks for it). The container is what the scanner's temporary database
// links, so a test that scans with image or PDF rules still sees these signatures; loose .ndb files
// would not be. Later fixtures (definitions updates, containers of several versions) call it with
// their own files and versions.
//
// Installation. EngineFixture makes a private root (mode 0700; or takes the caller's), has the caller lay the engine
// installation out under it (the product's layout code lives above this library, so it comes in
// as a function), and installs the default container as <databases>/Orvanta.cud.
//
// Engine daemon. startClamd() runs the installation's own sbin/clamd (the product's launcher,
// which passes etc/clamd.conf to the system's clamd) and returns once the daemon answers PING on
// the LocalSocket that clamd.conf names; stopClamd() (and the destructor) ends it and waits.
//
// Failures throw std::runtime_error, so a broken fixture fails the test loudly. Main thread only:
// waiting drives the main queue.
#pragma once

#include "testsupport/TempDir.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ov::process {
class Process;
}

namespace ov::testing {

struct TestSignature {
    std::string name;    // as the engine reports it, without ".UNOFFICIAL"
    std::string marker;  // bytes that make a file match
};

// The default set: kTestSignatureName / kTestMarker and a second, unrelated signature.
inline constexpr std::string_view kTestSignatureName = "Orvanta.Test.Marker";
inline constexpr std::string_view kTestMarker = "ORVANTA-TEST-MARKER-6b1f0c";
inline constexpr std::string_view kSecondSignatureName = "Orvanta.Test.Second";
inline constexpr std::string_view kSecondMarker = "ORVANTA-SECOND-MARKER-92ad4e";
std::vector<TestSignature> defaultTestSignatures();

// The ".ndb" text of signatures, one line each.
std::string ndbText(const std::vector<TestSignature>& signatures);

// `bytes` as lower-case hexadecimal digits, two a byte.
std::string hexOf(std::string_view bytes);

struct SignatureFile {
    std::string fileName;  // "Orvanta.ndb", "Orvanta.hdb", ...
    std::string contents;
};

struct ContainerSpec {
    std::string name = "Orvanta";  // the container is <name>.cud
    std::vector<SignatureFile> files;
    int version = 1;
    std::string builder = "Orvanta tests";
};

// Builds <outputFolder>/<name>.cud and returns its path.
std::filesystem::path buildSignatureContainer(const std::filesystem::path& outputFolder, const ContainerSpec& spec);

class EngineFixture {
public:
    // Lays an engine installation out under the root given.
    using InstallationBuilder = std::function<void(const std::filesystem::path& root)>;

    // Lays out the installation and installs a container of `signatures` as Orvanta.cud.
    explicit EngineFixture(InstallationBuilder layOut,
                           std::vector<TestSignature> signatures = defaultTestSignatures());
    // The same under `root`, which the caller owns (the private root of a daemon under test).
    EngineFixture(std::filesystem::path root, InstallationBuilder layOut,
                  std::vector<TestSignature> signatures = defaultTestSignatures());
    ~EngineFixture();
    EngineFixture(const EngineFixture&) = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path engine() const;      // <root>/usr/local/Orvanta3
    std::filesystem::path databases() const;   // <engine>/share/clamav
    std::filesystem::path clamdSocket() const; // the LocalSocket of <engine>/etc/clamd.conf

    void startClamd();
    void stopClamd();
    bool isClamdRunning() const;
    pid_t clamdPid() const;

private:
    std::unique_ptr<TempDir> ownRoot_;
    std::filesystem::path root_;
    std::unique_ptr<process::Process> clamd_;
    std::shared_ptr<bool> clamdExited_;
};

// Whether an engine daemon answers PING on `socket`.
bool clamdAnswers(const std::filesystem::path& socket);

}  // namespace ov::testing
