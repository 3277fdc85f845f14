// The offline run: installing the definitions from a password-protected container file.
#include "definitions/OVDefsUpdater.h"

#include "definitions/OfflineContainer.h"
#include "platform/log/Log.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ov {
namespace {

// Every name the import uses, each with its signature; anything else in a container is left in it.
constexpr std::array<std::string_view, 8> kContainerMembers = {
    "Orvanta.cud",  "Orvanta.cud.signature",  "Orvanta.database",     "Orvanta.database.signature",
    "daily.cvd",    "daily.cvd.signature",    "bytecode.cvd",         "bytecode.cvd.signature",
};

}  // namespace

void OVDefsUpdater::updateVirusDefsFromFile(const std::filesystem::path& container, Reply reply)
{
    const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    // A container that cannot be opened takes the road of one that cannot be extracted.
    updateVirusDefsFromFileDescriptor(fd, container.string(), std::move(reply));
    if (fd >= 0)
        ::close(fd);
}

void OVDefsUpdater::updateVirusDefsFromFileDescriptor(int fd, std::string displayName, Reply reply)
{
    auto run = openRun();
    runOffline(fd, std::move(displayName), run, std::move(reply));
}

int OVDefsUpdater::extractFilesFromQRNZFile(int fd, const std::filesystem::path& workFolder)
{
    const std::string password = delegate_ ? delegate_->archivePassword() : settings_.defaultArchivePassword;
    Expected<ContainerExtraction> extraction =
        fail(std::string(kContainerErrorDomain), static_cast<std::int64_t>(ContainerErrorKind::CannotOpen),
             "the container cannot be opened");
    if (fd >= 0)
        extraction = extractContainer(fd, password, workFolder, kContainerMembers);
    if (!extraction) {
        log::log("Couldn't unpack Orvanta.QRNZ to extract the database files");
        log::log("{}", extraction.error().reason);
        return 1;
    }
    for (const auto& skipped : extraction->skipped)
        writeToLog("Not extracted from the container: {}", skipped);
    std::error_code error;
    const auto status = std::filesystem::symlink_status(workFolder / kProductDatabaseName, error);
    return status.type() == std::filesystem::file_type::regular ? 0 : -1;
}

void OVDefsUpdater::runOffline(int fd, std::string displayName, RunStart run, Reply reply)
{
    defsError_.reset();
    setTimeOfLastAttemptedDefsUpdate(Date::fromTimePoint(now()));
    log::log("Loading database from file {}", displayName);
    messages_ += fmt::format("Loading database from file {}\n", displayName);

    const bool community = includeCommunityDB();
    totalFilesToDownload_ = community ? 4 : 2;
    filesDownloaded_ = 0;
    // Without the community definitions their files go (below, before the run ends), unless the
    // container is refused as older than the installed set, which then changes nothing.
    bool refusedAsOlder = false;
    messages_ += fmt::format("Total files to install {}\n", totalFilesToDownload_);
    log::log("Total files to install {}", totalFilesToDownload_);

    if (!cancelled_.load()) {
        if (auto work = makeWorkFolder()) {
            updateProgressWithPercentDone(25, "Extracting archive");
            if (extractFilesFromQRNZFile(fd, work->path()) != 0) {
                const auto text =
                    fmt::format("Error extracting file {}", std::filesystem::path(displayName).filename().string());
                writeLineToLog(text);
                updateProgressWithPercentDone(100, text);
                recordError(DefsUpdaterErrorKind::Failed, text);
            } else if (refusesOlderSet(work->path())) {
                refusedAsOlder = true;
            } else {
                if (removeOldDatabaseFilesFirst()) {
                    // The old files go only once the whole import has succeeded (see endRun).
                    writeToLog("Removing old database files");
                    removingFirstThisRun_ = true;
                }
                updateProgressWithPercentDone(50, "Extracted archive");

                std::vector<std::string_view> expected = {"Orvanta.cud", "Orvanta.database"};
                if (includeCommunityDB()) {
                    expected.push_back("daily.cvd");
                    expected.push_back("bytecode.cvd");
                }
                // Every member is checked before any installed file is replaced; a member that fails
                // keeps its installed counterpart while the good ones go in.
                std::vector<std::string_view> verified;
                auto checker = makeDownloader(false, true);
                for (std::size_t index = 0; index < expected.size(); ++index) {
                    const std::string name(expected[index]);
                    const auto position = filesDownloaded_ + verified.size();
                    reportProgress(75, fmt::format("Verifying {}", name), position);
                    auto signature = work->path() / name;
                    signature += ".signature";
                    if (!checker->verifyFile(work->path() / name, signature)) {
                        const auto text = fmt::format("Failed to verify {}", name);
                        writeLineToLog(text);
                        reportProgress(100, text, position);
                        recordError(DefsUpdaterErrorKind::Failed, text);
                        continue;
                    }
                    reportProgress(100, fmt::format("Installing {}", name), position);
                    writeToLog("{} installed", name);
                    verified.push_back(expected[index]);
                }
                for (std::string_view name : verified) {
                    const auto extracted = work->path() / name;
                    auto extractedSignature = extracted;
                    extractedSignature += ".signature";
                    const std::string signatureName = std::string(name) + ".signature";
                    if (auto moved = installIntoDatabaseFolder(extracted, name); !moved) {
                        writeToLog("File ({}) couldn't be moved", extracted.string());
                        recordError(DefsUpdaterErrorKind::FileMove,
                                    fmt::format("File ({}) couldn't be moved {}", name, moved.error().reason));
                        continue;
                    }
                    if (auto moved = installIntoDatabaseFolder(extractedSignature, signatureName); !moved) {
                        writeToLog("File ({}) couldn't be moved", extractedSignature.string());
                        recordError(DefsUpdaterErrorKind::SignatureMove,
                                    fmt::format("File ({}) couldn't be moved {}",
                                                (databaseFolder() / signatureName).string(), moved.error().reason));
                        continue;
                    }
                    ++filesDownloaded_;
                }
            }
            if (!defsError_)
                extractAndCopyFilesFromCudExtractingCudFileFirst(true, work->path());
        }
    }
    if (!community && !refusedAsOlder) {
        for (std::string_view name : {"daily.cvd", "daily.cld", "bytecode.cvd", "bytecode.cld"})
            (void)removeFromDatabaseFolder(name);
    }
    completeStage();
    auto [storeResult, delegateResult, error, status] = decideOutcome();
    endRun(run, storeResult, delegateResult, std::move(reply), std::move(error), status);
}

bool OVDefsUpdater::refusesOlderSet(const std::filesystem::path& workFolder)
{
    std::vector<std::string> older;
    std::vector<std::string_view> names = {kProductDatabaseName, kPlistDatabaseName};
    if (includeCommunityDB()) {
        names.push_back("daily.cvd");
        names.push_back("bytecode.cvd");
    }
    for (std::string_view name : names) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(workFolder / name, error))
            continue;  // a missing member fails its check later
        const std::int64_t installed = localDatabaseVersion(name);
        // A file whose version cannot be read (its plist's signature fails, or it is no database)
        // fails its own check later and is never installed.
        const std::int64_t offered = databaseVersionOfFile(name, workFolder / name);
        if (offered > 0 && offered < installed)
            older.push_back(fmt::format("{} of the container (version {}) is older than the installed one (version {})",
                                        name, offered, installed));
    }
    if (older.empty())
        return false;
    for (const std::string& line : older)
        writeLineToLog(line);
    if (mayInstallOlderSet_ && mayInstallOlderSet_()) {
        writeToLog("Installing an older set of definitions at an administrator's request");
        return false;
    }
    const std::string text = "Refused an older set of definitions: only an administrator may install one";
    writeLineToLog(text);
    updateProgressWithPercentDone(100, text);
    recordError(DefsUpdaterErrorKind::Failed, text);
    return true;
}

}  // namespace ov
