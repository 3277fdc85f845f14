// Fixtures of the code-signing tests, also used by the foundation's: signing identities of a
// test's own (made with the openssl command), copies of signed programs, and signed programs run
// as child processes (plainly, with extra environment, or stopped under ptrace at their start).
// Failures of a fixture throw std::runtime_error, so a broken fixture fails the test loudly.
#pragma once

#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/CodeSigner.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ov::testing {

// The signed probe program (it writes "ready", then waits to be killed), the library the tests
// preload into it, and the build's signing tool. Like every test program, the probe is signed by
// the build's test chain, never by the product's identity.
std::filesystem::path codesignProbePath();
std::filesystem::path preloadLibraryPath();
std::filesystem::path signToolPath();
// A program of the product itself (the engine launcher), signed by the build's identity.
std::filesystem::path productProgramPath();
// The root of the test chain, and the team identifier its leaf carries.
const codesign::TrustAnchor& testSigningAnchor();
std::string testTeamIdentifier();

// A certificate chain made for one test: a self-signed root and a leaf it issued, allowed to sign
// code, whose subject is "/O=Test/OU=<team>/CN=<commonName>" (no OU when `team` is empty).
struct TestSigningChain {
    std::filesystem::path rootCertificate;
    codesign::SigningIdentityFiles identity;
};
TestSigningChain makeSigningChain(const std::filesystem::path& folder, const std::string& team,
                                  const std::string& commonName);

// A leaf issued by the certificate authority `issuerCertificate` (with `issuerKey`), allowed to
// sign code, whose subject is "/O=Other/OU=<team>/CN=<commonName>"; its identity's chain is the
// issuer. So a signature that chains to a trusted anchor can carry another team.
codesign::SigningIdentityFiles makeLeafIssuedBy(const std::filesystem::path& folder,
                                                const std::filesystem::path& issuerCertificate,
                                                const std::filesystem::path& issuerKey, const std::string& team,
                                                const std::string& commonName);

// Runs the build's signing tool (a real process) on `file` with `identity`.
void signWithTool(const std::filesystem::path& file, const codesign::SigningIdentityFiles& identity);

// Copies a file with its mode; with `withSignature` its "<file>.sig" too.
void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to, bool withSignature);

// A child process, killed and reaped when the object goes away.
class ChildProcess {
public:
    // Starts `program` with `environment` added to this process's and waits until it writes
    // "ready" on its standard output (the probe does this first thing).
    static ChildProcess startAndWaitUntilReady(const std::filesystem::path& program,
                                               const std::vector<std::string>& environment = {},
                                               const std::vector<std::string>& arguments = {});
    // Starts `program` traced by this process (PTRACE_TRACEME) and waits for the stop at its exec:
    // the process runs `program` and has not run any of its own code.
    static ChildProcess startTraced(const std::filesystem::path& program);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Everything the child wrote to standard output and standard error so far (after a failed
    // start, why).
    std::string output() const;

private:
    ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
    pid_t pid_ = -1;
    int outputFd_ = -1;
};

}  // namespace ov::testing
