/*
 * Builds signature containers with sigtool and runs a real clamd on them below a test's root. A
 * constructor lays out the installation and puts the container into databases(); startClamd() then
 * launches the daemon and drives the main queue until it answers a PING or exits. The exit
 * callback and the waits share the flag clamdExited_, which can change only while the main queue
 * runs. stopClamd() asks the daemon to end and drops the handle in either outcome.
 */
#include "testsupport/EngineFixture.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/Process.h"
#include "testsupport/BenchCleanup.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ov::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

std::string hexOf(std::string_view bytes)
{
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        // The high digit goes first: 'O' is 0x4F and gives "4f".
        text.push_back(kDigits[static_cast<unsigned char>(byte) >> 4]);
        text.push_back(kDigits[static_cast<unsigned char>(byte) & 0xF]);
    }
    return text;
}

std::vector<TestSignature> defaultTestSignatures()
{
    return {{std::string(kTestSignatureName), std::string(kTestMarker)},
            {std::string(kSecondSignatureName), std::string(kSecondMarker)}};
}

// Fields are name, target type (0 is any file), offset (* is anywhere) and the body in hex. A
// marker "ORV" named "A" becomes "A:0:*:4f5256". Nothing is escaped, so a name must hold no colon
// or line break.
std::string ndbText(const std::vector<TestSignature>& signatures)
{
    std::string text;
    for (const TestSignature& signature : signatures)
        text += signature.name + ":0:*:" + hexOf(signature.marker) + "\n";
    return text;
}

fs::path buildSignatureContainer(const fs::path& outputFolder, const ContainerSpec& spec)
{
    TempDir work("ovsig");
    const fs::path source = work / "source";
    const fs::path emptyData = work / "empty";
    fs::create_directories(source);
    fs::create_directories(emptyData);
    work.writeFile("source/COPYING", "Test signatures of Orvanta; no rights reserved.\n");
    for (const SignatureFile& file : spec.files)
        work.writeFile("source/" + file.fileName, file.contents);

    process::LaunchSpec launch;
    launch.program = "/usr/bin/sigtool";
    launch.arguments = {"--build=" + spec.name + ".cud", "--unsigned", "--cvd-version=" + std::to_string(spec.version),
                        "--no-cdiff", "--datadir=" + emptyData.string()};
    launch.environment = {"PATH=/usr/bin:/bin"};
    launch.workingDirectory = source;
    // The answer to the builder prompt is supplied up front with its line end, so the build needs
    // no terminal.
    launch.standardInput = spec.builder + "\n";
    launch.timeLimit = 60s;
    auto result = process::run(std::move(launch));
    if (!result)
        throw std::runtime_error("sigtool cannot run: " + result.error().reason);
    const fs::path built = source / (spec.name + ".cud");
    // A normal exit with code 0 is not enough: the container must also exist before it is copied
    // out of the temporary folder.
    if (!result->termination.exited || result->termination.exitCode != 0 || !fs::exists(built))
        throw std::runtime_error("sigtool --build failed: " + result->standardOutput + result->standardError);

    fs::create_directories(outputFolder);
    const fs::path target = outputFolder / (spec.name + ".cud");
    // An earlier container of the same name is replaced, so a rebuild into the same folder works.
    // The mode is then set outright, whatever the umask or sigtool chose.
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0644));
    return target;
}

// ownRoot_ is declared before root_, so it is already set when its path is read here. It is also
// destroyed after the daemon's handle, which keeps the root in place until that handle is gone.
EngineFixture::EngineFixture(InstallationBuilder layOut, std::vector<TestSignature> signatures)
    : ownRoot_(std::make_unique<TempDir>("ove")), root_(ownRoot_->path())
{
    layOut(root_);
    // The spec's defaults stand, so the result is version 1 of Orvanta.cud.
    ContainerSpec spec;
    spec.files = {{"Orvanta.ndb", ndbText(signatures)}};
    buildSignatureContainer(databases(), spec);
}

// ownRoot_ stays null here, so destroying the fixture leaves the caller's root alone.
EngineFixture::EngineFixture(std::filesystem::path root, InstallationBuilder layOut, std::vector<TestSignature> signatures)
    : root_(std::move(root))
{
    layOut(root_);
    ContainerSpec spec;
    spec.files = {{"Orvanta.ndb", ndbText(signatures)}};
    buildSignatureContainer(databases(), spec);
}

EngineFixture::~EngineFixture()
{
    // stopClamd() throws when the daemon outlasts its limit, and an exception leaving a destructor
    // would end the test program.
    try {
        stopClamd();
    } catch (const std::exception&) {
        // A daemon that did not end is killed with its Process handle below.
    }
}

fs::path EngineFixture::engine() const
{
    return root_ / "usr/local/Orvanta3";
}

fs::path EngineFixture::databases() const
{
    return engine() / "share/clamav";
}

fs::path EngineFixture::clamdSocket() const
{
    const std::string configuration = readFile(engine() / "etc/clamd.conf");
    // The trailing space is part of the key, so "LocalSocketMode 660" does not match, nor does a
    // line that starts with '#'. The first match wins.
    constexpr std::string_view kKey = "LocalSocket ";
    std::size_t at = 0;
    while (at < configuration.size()) {
        // A last line without a line break makes find() return npos, which is cut to the text's
        // size. With "A\nLocalSocket /x" (16 characters) the lines end at 1 and 16, and the second
        // yields "/x".
        const std::size_t end = std::min(configuration.find('\n', at), configuration.size());
        const std::string_view line(configuration.data() + at, end - at);
        if (line.starts_with(kKey))
            return fs::path(std::string(line.substr(kKey.size())));
        at = end + 1;
    }
    throw std::runtime_error("clamd.conf names no LocalSocket");
}

void EngineFixture::startClamd()
{
    if (clamd_)
        return;
    const fs::path socket = clamdSocket();
    fs::create_directories(socket.parent_path());

    process::LaunchSpec launch;
    launch.program = engine() / "sbin/clamd";
    launch.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Each start gets a new flag, and the callback holds its own reference instead of the fixture.
    // A late exit report therefore neither touches a destroyed fixture nor marks a newer daemon as
    // ended.
    clamdExited_ = std::make_shared<bool>(false);
    process::ProcessCallbacks callbacks;
    callbacks.onExit = [exited = clamdExited_](process::Termination) { *exited = true; };
    auto launched = process::Process::launch(std::move(launch), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::mainQueue());
    if (!launched)
        throw std::runtime_error("clamd cannot start: " + launched.error().reason);
    clamd_ = std::move(*launched);
    BenchCleanup::killAtEnd(clamd_->pid());  // a benchmark's engine daemon goes even when it fails
    // An exit also ends the wait, so a daemon that fails on its configuration is reported at once
    // and not after 60 seconds.
    const bool ready = dispatch::runMainUntil(
        [&] { return *clamdExited_ || clamdAnswers(socket); }, 60s);
    if (!ready || *clamdExited_) {
        // Dropping the handle leaves the fixture as if never started, so startClamd() may be
        // called again.
        clamd_.reset();
        throw std::runtime_error("clamd did not come up on " + socket.string());
    }
}

void EngineFixture::stopClamd()
{
    if (!clamd_)
        return;
    clamd_->terminate();
    const bool ended = dispatch::runMainUntil([&] { return *clamdExited_; }, 30s);
    clamd_.reset();  // kills it if it is still there
    if (!ended)
        throw std::runtime_error("clamd did not end after SIGTERM");
}

bool EngineFixture::isClamdRunning() const
{
    return clamd_ && clamd_->isRunning();
}

pid_t EngineFixture::clamdPid() const
{
    return clamd_ ? clamd_->pid() : -1;
}

// Each failure along the way, from a missing socket to a short reply, counts as "no answer", which
// lets startClamd() use this as a plain condition while the daemon is still loading.
bool clamdAnswers(const fs::path& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Bounds the wait for a reply, so a daemon that accepts the connection but stays silent cannot
    // block the caller for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // The 'z' prefix announces a command ended by a zero byte. sizeof counts that zero, so 6
        // bytes are sent.
        constexpr char kPing[] = "zPING";
        if (::send(fd, kPing, sizeof kPing, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kPing)) {
            char reply[16] = {};
            const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
            answered = got >= 4 && std::string_view(reply, 4) == "PONG";
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace ov::testing
