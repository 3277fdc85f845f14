/*
 * Makes what the code-signing tests work on: certificate chains and signatures through openssl and
 * the sign tool, copies of signed programs, and child processes to examine. A ChildProcess owns
 * its child and, if there is one, the read end of the child's output pipe; destroying it kills and
 * reaps the child. One way of starting waits for the ready line, the other leaves the child
 * stopped under trace at its exec. Setup errors found here are thrown, which keeps them apart from
 * the verdicts under test.
 */
#include "platform/security/codesign/tests/CodesignTestSupport.h"

#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ov::testing {
namespace {

void writeText(const std::filesystem::path& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

}  // namespace

std::filesystem::path codesignProbePath()
{
    return OV_CODESIGN_PROBE_PATH;
}

std::filesystem::path preloadLibraryPath()
{
    return OV_CODESIGN_PRELOAD_PATH;
}

std::filesystem::path signToolPath()
{
    return OV_SIGN_TOOL_PATH;
}

std::filesystem::path productProgramPath()
{
    return OV_PRODUCT_PROGRAM_PATH;
}

// Parsed once, also when several threads call first; if the lambda throws, the static stays unset
// and the next call tries again.
const codesign::TrustAnchor& testSigningAnchor()
{
    static const codesign::TrustAnchor* anchor = [] {
        auto parsed = codesign::TrustAnchor::fromPEM(readFile(OV_TEST_SIGNING_ANCHOR_FILE));
        if (!parsed)
            throw std::runtime_error("the test signing anchor does not parse: " + parsed.error().reason);
        return new codesign::TrustAnchor(std::move(*parsed));  // kept until the process ends
    }();
    return *anchor;
}

std::string testTeamIdentifier()
{
    return OV_TEST_TEAM_IDENTIFIER;
}

// Makes a root that signs itself and a leaf that the root issues, both valid for 30 days. The root
// key stays in the folder as root-key.pem, so makeLeafIssuedBy can issue further leaves with it.
TestSigningChain makeSigningChain(const std::filesystem::path& folder, const std::string& team,
                                  const std::string& commonName)
{
    std::filesystem::create_directories(folder);
    TestSigningChain chain;
    auto rootKey = folder / "root-key.pem";
    chain.rootCertificate = folder / "root.pem";
    chain.identity.privateKey = folder / "leaf-key.pem";
    chain.identity.certificate = folder / "leaf.pem";
    auto caExtensions = folder / "ca.ext";
    auto leafExtensions = folder / "leaf.ext";
    // openssl x509 -req does not take extensions from the request by default, so they come from
    // these files. The root needs CA:TRUE and keyCertSign to issue certificates.
    writeText(caExtensions, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    writeText(leafExtensions, "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=critical,codeSigning\n");
    for (const auto& key : {rootKey, chain.identity.privateKey})
        runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
    runCommand({"openssl", "req", "-new", "-key", rootKey, "-subj", "/O=Test/CN=Test Root " + team,
                "-out", folder / "root.csr"});
    runCommand({"openssl", "x509", "-req", "-in", folder / "root.csr", "-signkey", rootKey, "-days", "30",
                "-extfile", caExtensions, "-out", chain.rootCertificate});
    // Team "T1" and name "Signer" give /O=Test/OU=T1/CN=Signer; an empty team leaves out the OU
    // part. A slash in either value would start a new part.
    std::string subject = "/O=Test" + (team.empty() ? std::string() : "/OU=" + team) + "/CN=" + commonName;
    runCommand({"openssl", "req", "-new", "-key", chain.identity.privateKey, "-subj", subject,
                "-out", folder / "leaf.csr"});
    runCommand({"openssl", "x509", "-req", "-in", folder / "leaf.csr", "-CA", chain.rootCertificate, "-CAkey",
                rootKey, "-set_serial", "7", "-days", "30", "-extfile", leafExtensions,
                "-out", chain.identity.certificate});
    return chain;
}

// Issues one more leaf under an existing issuer. Its files are named other*, so the folder may be
// one that makeSigningChain filled, and its serial 99 differs from the 7 used there, since an
// issuer must not give one serial twice.
codesign::SigningIdentityFiles makeLeafIssuedBy(const std::filesystem::path& folder,
                                                const std::filesystem::path& issuerCertificate,
                                                const std::filesystem::path& issuerKey, const std::string& team,
                                                const std::string& commonName)
{
    std::filesystem::create_directories(folder);
    codesign::SigningIdentityFiles identity{folder / "other-key.pem", folder / "other.pem", issuerCertificate};
    const auto extensions = folder / "other.ext";
    writeText(extensions, "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=critical,codeSigning\n");
    runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                identity.privateKey});
    runCommand({"openssl", "req", "-new", "-key", identity.privateKey, "-subj",
                "/O=Other/OU=" + team + "/CN=" + commonName, "-out", folder / "other.csr"});
    runCommand({"openssl", "x509", "-req", "-in", folder / "other.csr", "-CA", issuerCertificate, "-CAkey", issuerKey,
                "-set_serial", "99", "-days", "30", "-extfile", extensions, "-out", identity.certificate});
    return identity;
}

void signWithTool(const std::filesystem::path& file, const codesign::SigningIdentityFiles& identity)
{
    std::vector<std::string> argv = {signToolPath(), "--key", identity.privateKey, "--certificate",
                                     identity.certificate};
    if (!identity.chain.empty()) {
        argv.push_back("--chain");
        argv.push_back(identity.chain);
    }
    argv.push_back(file);
    runCommand(argv);
}

// The signature path is the whole file name with .sig added: app.bin has app.bin.sig, not app.sig.
// Without withSignature, a .sig already beside the target stays, so an unsigned copy needs a fresh
// name.
void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to, bool withSignature)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::status(from).permissions());
    if (withSignature) {
        auto fromSignature = from;
        fromSignature += ".sig";
        auto toSignature = to;
        toSignature += ".sig";
        std::filesystem::copy_file(fromSignature, toSignature, std::filesystem::copy_options::overwrite_existing);
    }
}

ChildProcess ChildProcess::startAndWaitUntilReady(const std::filesystem::path& program,
                                                  const std::vector<std::string>& environment,
                                                  const std::vector<std::string>& arguments)
{
    int pipeFds[2];
    // Both ends close at exec, and the child keeps just the copies that adddup2 makes as its
    // standard output and error.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // The given variables replace this process's of the same name.
    std::vector<std::string> variables = environment;
    // An inherited PATH=/bin has the name PATH and is dropped when a given variable starts with
    // "PATH=". The added = keeps a given PATHS=x from replacing it.
    for (char** entry = environ; *entry; ++entry) {
        std::string_view inherited = *entry;
        std::string_view name = inherited.substr(0, inherited.find('='));
        bool replaced = false;
        for (const auto& given : environment)
            replaced = replaced || given.starts_with(std::string(name) + "=");
        if (!replaced)
            variables.emplace_back(inherited);
    }
    // The pointers refer into the strings of variables, which must not change before the spawn.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program;
    std::vector<std::string> words = arguments;
    std::vector<char*> argv = {path.data()};
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // This process closes its write end next; while that stayed open, the read below could not
    // report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(error));
    }
    // Made before the wait, so the exceptions below kill and reap the child and close the pipe.
    ChildProcess child(pid, pipeFds[0]);
    // Reads until "ready" arrives or the child ends; a time limit fails the fixture.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line may arrive in pieces, so the text so far is searched as a whole. The time left is
    // worked out anew each round, so a child that keeps writing gets no extra time. Text that
    // comes in the same read after the line is dropped and does not show up in output().
    while (seen.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd poller{child.outputFd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&poller, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error(path + " did not get ready in time");
        char buffer[4096];
        ssize_t n = ::read(child.outputFd_, buffer, sizeof buffer);
        if (n <= 0)
            throw std::runtime_error(path + " ended before it was ready: " + seen);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return child;
}

// PTRACE_TRACEME makes the caller the tracer, and a successful exec then stops the child with
// SIGTRAP before the program's first instruction. The child stays stopped and traced; it has no
// pipe, so output() is empty.
ChildProcess ChildProcess::startTraced(const std::filesystem::path& program)
{
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    // A failed execv ends the child with exit code 127, which is an exit and not a stop, so that
    // case throws as well.
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("the traced child did not stop at its exec");
    }
    return ChildProcess(pid, -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), outputFd_(std::exchange(other.outputFd_, -1))
{
}

ChildProcess::~ChildProcess()
{
    // A moved-from object holds -1, and kill(-1, SIGKILL) would reach every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reaping here means the process is gone once the destructor returns, which the test of a
        // handle on an ended process needs.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (outputFd_ >= 0)
        ::close(outputFd_);
}

// Takes what is in the pipe now, without waiting, and removes it: a second call returns only newer
// text.
std::string ChildProcess::output() const
{
    std::string text;
    if (outputFd_ < 0)
        return text;
    char buffer[4096];
    pollfd poller{outputFd_, POLLIN, 0};
    while (::poll(&poller, 1, 0) > 0) {
        ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        // Once the child has ended, poll keeps reporting the pipe and read returns 0; without this
        // break the loop would not end.
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace ov::testing
