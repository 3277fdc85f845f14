/*
 * Builds the engine's folder tree and fills it with files. The paths that go into the
 * configuration text are checked first, then the folders are made, and the launcher and its
 * signature are read into memory before any program is written. After the copies come the
 * freshclam stub, the configuration and, last, the version file. The first failing step ends the
 * run with its error and leaves the earlier steps in place, so a later run starts again from the
 * top and writes over them.
 */
#include "scanning/EngineInstallation.h"

#include "platform/fd/UniqueFd.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/session/UserDatabase.h"
#include "scanning/EngineCommandLine.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

namespace {

constexpr std::size_t kMaxLauncherSize = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignatureSize = 1024 * 1024;
// Beside every signed program: its detached signature, "<program>.sig".
constexpr std::string_view kSignatureSuffix = ".sig";

// Appends to the file name itself: "bin/clamd" becomes "bin/clamd.sig", where the "/" operator
// would give "bin/clamd/.sig".
std::filesystem::path signatureBeside(const std::filesystem::path& program)
{
    std::filesystem::path signature = program;
    signature += kSignatureSuffix;
    return signature;
}

// A folder that already exists is no error and still gets `mode`. Parents that create_directories
// makes on the way keep the default mode, so a folder whose mode matters needs a call of its own.
[[nodiscard]] Expected<void> makeFolder(const std::filesystem::path& folder, mode_t mode = 0755)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return failPosix(error.value(), "create " + folder.string());
    // Set explicitly because the process's umask takes bits away from the mode of a newly made
    // folder.
    if (::chmod(folder.c_str(), mode) != 0)
        return failPosix("chmod " + folder.string());
    return {};
}

// Writes the freshclam stub, given to the engine account when `toEngineAccount`.
[[nodiscard]] Expected<void> writeFreshclamStub(const std::filesystem::path& program, bool toEngineAccount)
{
    // Asked before the write, so that a missing account leaves the file already at `program`
    // untouched.
    if (toEngineAccount && !session::userNamed(std::string(kEngineAccountName)))
        return failPosix(ENOENT, "the engine account " + std::string(kEngineAccountName) + " does not exist");
    OV_TRY(writeFileAtomically(program, kFreshclamStubText, 0755));
    if (toEngineAccount)
        OV_TRY(giveFreshclamToEngineAccount(program));
    // A launcher copy stood here before: its signature has nothing left to sign.
    std::error_code ignored;
    // A signature that is not there is the normal case on a fresh layout, so the result does not
    // count.
    std::filesystem::remove(signatureBeside(program), ignored);
    return {};
}

}  // namespace

// The set-user-ID bit comes after the change of owner, which would clear it, through a descriptor
// of the file itself.
Expected<void> giveFreshclamToEngineAccount(const std::filesystem::path& program)
{
    const auto account = session::userNamed(std::string(kEngineAccountName));
    if (!account)
        return failPosix(ENOENT, "the engine account " + std::string(kEngineAccountName) + " does not exist");
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
    // keeps a FIFO at this path from holding the call until a writer comes. Reading access is
    // enough for the fchown and fchmod below.
    const UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return failPosix("open " + program.string());
    struct stat info {};
    // Looks at the opened file, not at the path again, so the file tested here is the very one
    // whose owner and mode change. A failed fstat is reported as EINVAL too.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failPosix(EINVAL, program.string() + ": not a regular file");
    if (::fchown(fd.get(), account->uid, 0) != 0)
        return failPosix("chown " + program.string());
    if (::fchmod(fd.get(), 04755) != 0)
        return failPosix("chmod " + program.string());
    return {};
}

// Only builds the text, one directive to a line. The paths go in unquoted and unchecked:
// layOutEngineInstallation refuses control characters in them before it calls this.
std::string EngineInstallation::clamdConfigurationText() const
{
    std::string text;
    text += "# The engine daemon of Orvanta. The block after the marker line belongs to the helper daemon.\n";
    text += "LocalSocket " + clamdSocket().string() + "\n";
    text += "FixStaleSocket yes\n";
    text += "DatabaseDirectory " + databases().string() + "\n";
    text += "TemporaryDirectory " + temporaryFolder().string() + "\n";
    text += "Foreground yes\n";
    text += "LogTime yes\n";
    text += "MaxDirectoryRecursion " + std::to_string(kClamdMaxDirectoryRecursion) + "\n";
    text += "ExcludePath " + std::string(kControlCharacterExpression) + "\n";
    // Has to stay the last line: a directive added after it would fall into the block that the
    // helper daemon rewrites.
    text += std::string(kClamdExcludeMarker) + "\n";
    return text;
}

Expected<void> layOutEngineInstallation(const EngineInstallation& installation, const EngineLayoutOptions& options)
{
    const Paths& paths = installation.paths();
    // The configuration is line-based: a path with a control character would end its line early.
    for (const auto& path : {installation.clamdSocket(), installation.databases(), installation.temporaryFolder()}) {
        // The cast matters where char is signed: the byte 0xC3 of a UTF-8 name would be -61 there,
        // below 0x20, and an ordinary accented path would be refused. As unsigned it is 195 and
        // passes.
        for (const char c : path.string()) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return failPosix(EINVAL, "engine installation path " + path.string() + " holds a control character");
        }
    }
    // Each folder is listed, even one that making another would create, because makeFolder sets
    // the mode of the named folder only.
    for (const auto& folder : {paths.engine(), paths.engineBin(), paths.engine() / "sbin", paths.engineDatabases()})
        OV_TRY(makeFolder(folder));
    OV_TRY(makeFolder(paths.engineEtc(), 0775));
    OV_TRY(makeFolder(installation.temporaryFolder(), 0700));

    // The signature covers the program's bytes only, so every copy verifies with a copy of it.
    OV_TRY_ASSIGN(launcher, readWholeFile(options.launcher, kMaxLauncherSize));
    // A launcher without its signature fails here, when the folders exist but no program has been
    // replaced yet.
    OV_TRY_ASSIGN(signature, readWholeFile(signatureBeside(options.launcher), kMaxSignatureSize));
    std::vector<std::filesystem::path> programs;
    for (const std::string_view name : kEngineBinPrograms)
        programs.push_back(paths.engineBin() / name);
    for (const std::string_view name : kEngineSbinPrograms)
        programs.push_back(paths.engine() / "sbin" / name);
    for (const auto& program : programs) {
        OV_TRY(writeFileAtomically(program, launcher, 0755));
        OV_TRY(writeFileAtomically(signatureBeside(program), signature, 0644));
    }

    // The stub's name is in neither program list, so the loop above has not put a launcher at this
    // path.
    OV_TRY(writeFreshclamStub(installation.freshclam(), options.engineAccountOwnsFreshclam));

    // The whole file is written anew, so an exclusion block that stood after the marker is gone
    // after this step.
    OV_TRY(writeFileAtomically(installation.clamdConfiguration(), installation.clamdConfigurationText(), 0664));
    // Written last, so the file names the new version only once every other part is in place. The
    // line break ends the first line, the part engineVersionFromText reads.
    OV_TRY(writeFileAtomically(installation.versionFile(), options.engineVersion + "\n", 0644));
    return {};
}

}  // namespace ov
