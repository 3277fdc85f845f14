#include "helper-daemon/DetectionService.h"

#include "foundation/downloads/OVDefinitionsFile.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/DetectionRules.h"
#include "helper-daemon/FileServices.h"
#include "helper-daemon/QuarantineReconciliation.h"
#include "helper-daemon/ScanRegistry.h"
#include "platform/session/UserIdentity.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/security/authorization/RightsDatabase.h"
#include "platform/testhook/TestHook.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "scanning/EngineOutput.h"
#include "scanning/PathText.h"
#include "xpc/HelperToolProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#ifndef OV_VENDOR_PREFIX
#error "OV_VENDOR_PREFIX (the build's ORVANTA_VENDOR_PREFIX) must be defined for the daemon library"
#endif

namespace ov {

namespace {

namespace fs = std::filesystem;
namespace commands = protocols::helper_tool;

// An engine scan (as opposed to the system scan), for the detection reports.
constexpr std::int64_t kEngineScanType = 1;

bool somethingAt(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool onDeviceOf(const fs::path& item, const fs::path& folder)
{
    struct stat itemInfo {}, folderInfo {};
    return ::lstat(item.c_str(), &itemInfo) == 0 && ::stat(folder.c_str(), &folderInfo) == 0 &&
           itemInfo.st_dev == folderInfo.st_dev;
}

std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether the user may write to (and search) an open folder: asked in a child process that has
// taken the user's identity, so the kernel decides, ACLs included.
bool userMayWriteFolder(const UserIdentity& user, int folder)
{
    const std::string path = "/proc/self/fd/" + std::to_string(folder);
    auto allowed = runAsUser(
        user, [&]() -> int { return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno; },
        "check the folder");
    return allowed.has_value();
}

// Whether the user, looking itself (without following a link), finds something at `path` that is
// not a folder.
bool userSeesNonFolder(const UserIdentity& user, const fs::path& path)
{
    const std::string text = path.string();
    auto looked = runAsUser(
        user,
        [&]() -> int {
            struct stat info {};
            return ::lstat(text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) ? ENOTDIR : 0;
        },
        "look at " + text);
    return !looked && looked.error().domain == kPosixErrorDomain && looked.error().code == ENOTDIR;
}

// Makes the missing folders of `folder` as the user (so that they are the user's own).
Expected<void> makeFoldersAsUser(const UserIdentity& user, const fs::path& folder)
{
    std::vector<std::string> missing;
    for (fs::path at = folder.lexically_normal(); at.has_relative_path() && !somethingAt(at); at = at.parent_path())
        missing.insert(missing.begin(), at.string());
    if (missing.empty())
        return {};
    return runAsUser(
        user,
        [&]() -> int {
            for (const std::string& each : missing)
                if (::mkdir(each.c_str(), 0755) != 0 && errno != EEXIST)
                    return errno;
            return 0;
        },
        "create " + folder.string());
}

}  // namespace

std::string DetectionService::itemIDAttributeName()
{
    return std::string(OV_VENDOR_PREFIX) + ".orvanta.iiid";
}

std::shared_ptr<DetectionService> makeDetectionService(const ServiceContext& context, DaemonCommandTable& table,
                                                       std::shared_ptr<ScanRegistry> registry, MalwareReport report)
{
    auto service = dispatch::makeMainQueueObject<DetectionService>(context, std::move(registry), std::move(report));
    using Service = DetectionService;
    // The file services act only within what their caller may do; the item records are the
    // clients' own.
    table.bind<commands::kTrashFile, &Service::trashFile>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kMoveFile, &Service::moveFile>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kEmptyQuarantineDir, &Service::emptyQuarantineDir>(service, CommandPolicy::codeRequirement());
    table.bind<commands::kLogInfectedItemForScanEvent, &Service::logInfectedItemForScanEvent>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kLogUpdateInfectedItemWithID, &Service::logUpdateInfectedItemWithID>(
        service, CommandPolicy::codeRequirement());
    // Pruning removes every user's records: root or an administrator only.
    table.bind<commands::kPruneLogEntriesOlderThan, &Service::pruneLogEntriesOlderThan>(
        service, CommandPolicy::codeRequirement().forAdministratorsOnly(
                     Error{std::string(authorization::kAuthorizationErrorDomain), authorization::kAuthorizationDenied,
                           "Only root or an administrator may prune the scan log"}));
    return service;
}

DetectionsHandledGate detectionsHandledGateOf(const std::shared_ptr<DetectionService>& detections)
{
    return [weak = std::weak_ptr<DetectionService>(detections)](const std::string& scanID,
                                                                std::move_only_function<void()> then) {
        // Without the detection service no detection is handled any more: nothing to wait for.
        if (auto service = weak.lock())
            service->whenDetectionsHandled(scanID, std::move(then));
        else
            then();
    };
}

DetectionHandler detectionHandlerOf(const std::shared_ptr<DetectionService>& detections)
{
    return [weak = std::weak_ptr<DetectionService>(detections)](const std::string& line, const std::string& scanID,
                                                                std::int64_t scanLogID) {
        if (auto service = weak.lock())
            service->infectionFound(line, scanID, scanLogID);
    };
}

std::function<void()> filterListReloaderOf(const std::shared_ptr<DetectionService>& detections)
{
    return [weak = std::weak_ptr<DetectionService>(detections)] {
        if (auto service = weak.lock())
            service->updateIgnoredSigsAndFPList();
    };
}

DetectionService::DetectionService(const ServiceContext& context, std::shared_ptr<ScanRegistry> registry,
                                   MalwareReport report)
    : paths_(context.paths),
      relay_(context.relay),
      authority_(context.authority),
      logger_(context.logger),
      registry_(std::move(registry)),
      report_(std::move(report)),
      factsQueue_(dispatch::SerialQueue::create("OrvantaHelperTool.DetectionFacts")),
      moveQueue_(dispatch::SerialQueue::create("OrvantaHelperTool.QuarantineMoves")),
      filterLists_(OVDefinitionsFile::builtIn(paths_))
{
    filterLists_.loadNow();
}

DetectionService::~DetectionService()
{
    OV_CHECK_ON_MAIN_QUEUE();
}

void reconcileQuarantineOf(DetectionService& detections)
{
    detections.reconcileQuarantine();
}

void DetectionService::reconcileQuarantine()
{
    OV_CHECK_ON_MAIN_QUEUE();
    const auto reader = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
    ov::reconcileQuarantine(paths_.quarantine(), itemIDAttributeName(), *reader, *logger_);
}

// ---- the ignore lists ----

void DetectionService::updateIgnoredSigsAndFPList()
{
    filterLists_.update();
}

// ---- detection handling ----

const OVPathClasses& DetectionService::pathClasses()
{
    if (!pathClasses_)
        pathClasses_.emplace(OVPathClasses::build(paths_));
    return *pathClasses_;
}

void DetectionService::infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID)
{
    if (dispatch::isMainThread()) {
        ++outstanding_[scanID].count;
        gatherFacts(line, scanID, scanLogID);
        return;
    }
    dispatch::mainQueue().async([weak = weak_from_this(), line, scanID, scanLogID] {
        if (auto service = weak.lock()) {
            ++service->outstanding_[scanID].count;
            service->gatherFacts(line, scanID, scanLogID);
        }
    });
}

void DetectionService::whenDetectionsHandled(const std::string& scanID, std::move_only_function<void()> then)
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto found = outstanding_.find(scanID);
    if (found == outstanding_.end()) {
        then();
        return;
    }
    found->second.waiting.push_back(std::move(then));
}

void DetectionService::detectionEnded(const std::string& scanID)
{
    // Its own unit on the main queue, queued when the handling has ended: what the handling queued
    // there before (the record's insertion and save) runs first.
    dispatch::mainQueue().async([weak = weak_from_this(), scanID] {
        const auto service = weak.lock();
        if (!service)
            return;
        auto found = service->outstanding_.find(scanID);
        if (found == service->outstanding_.end() || --found->second.count > 0)
            return;
        std::vector<std::move_only_function<void()>> waiting = std::move(found->second.waiting);
        service->outstanding_.erase(found);
        for (auto& then : waiting)
            then();
    });
}

void DetectionService::gatherFacts(const std::string& line, const std::string& scanID, std::int64_t scanLogID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The filter lists belong to the main queue: the detection takes them as they are now. One
    // serial queue, then the main queue, keeps the detections in their order of arrival. The
    // facts task holds the service for as long as it runs (it is still destroyed on the main
    // queue); the main queue's part holds it weakly.
    factsQueue_->async([weak = weak_from_this(), line, scanID, scanLogID, ignored = filterLists_.ignoredSigs(),
                        trusted = filterLists_.trustedIDs()] {
        const auto service = weak.lock();
        if (!service)
            return;
        std::optional<Facts> facts = service->factsOf(line, scanID, ignored, trusted);
        if (!facts) {
            service->detectionEnded(scanID);
            return;
        }
        dispatch::mainQueue().async([weak, line, scanID, scanLogID, facts = std::move(*facts)]() mutable {
            if (auto alive = weak.lock())
                alive->handleDetection(line, scanID, scanLogID, std::move(facts));
        });
    });
}

bool DetectionService::isRestoredItem(const fs::path& path, const std::string& pathText) const
{
    const std::optional<std::string> id = OVUtils::getXattrStringForName(itemIDAttributeName(), path.string());
    if (!id)
        return false;
    const auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
    auto record = store->getInfectedItemWithID(*id);
    if (!record || !*record)
        return false;
    const OVLoggerInfectedItem& logged = **record;
    const bool sameOriginal = logged.originalPath && *logged.originalPath == pathText;
    const bool below = logged.currentPath && isPathAtOrBelow(pathFromText(*logged.currentPath), path);
    if (!sameOriginal && !below)
        return false;
    log::log("Looks like we already quarantined this item ({}) and the user restored it, so let's leave it be for now",
             log::loggable(*id));
    return true;
}

std::optional<DetectionService::Facts> DetectionService::factsOf(const std::string& line, const std::string& scanID,
                                                                 const std::vector<std::string>& ignored,
                                                                 const std::vector<std::string>& trusted)
{
    // The line holds the path's text form: back to the path's bytes once, here; every file
    // operation below uses the bytes, every record and message their text form again.
    const std::optional<EngineDetection> parsed = parseReportedDetectionLine(line);
    if (!parsed)
        return std::nullopt;
    Facts facts;
    facts.path = parsed->path;
    facts.signature = parsed->signature;
    const OVPathClasses& classes = pathClasses();
    facts.virtualMachineImage = classes.fileLooksLikeVirtualMachineImageAtPath(parsed->path);
    if (classes.fileIsFoundInBrowserCacheAtPath(parsed->path))
        return std::nullopt;
    const std::string& signature = facts.signature;
    if (std::find(ignored.begin(), ignored.end(), signature) != ignored.end()) {
        log::log("Ignoring detection in {} matching {}", log::loggable(facts.path.string()), log::loggable(signature));
        return std::nullopt;
    }
    const std::optional<fs::path> package = enclosingPackage(facts.path, hasBundleLayout);
    if (package)
        facts.path = *package;

    // The detected file (or its package folder) is opened once, without following a link and
    // without blocking, and only when it is still a file or a folder: its owner may have put a
    // named pipe or a link to another file in its place since the engine read it. The trust
    // check reads the file from this descriptor; a folder has no signature.
    struct stat seen {};
    const bool present = ::lstat(facts.path.c_str(), &seen) == 0;
    UniqueFd opened;
    struct stat info {};
    if (present && (S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode)))
        opened.reset(::open(facts.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const bool isFile = opened && ::fstat(opened.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                        info.st_dev == seen.st_dev && info.st_ino == seen.st_ino;
    if (isFile && !package)
        facts.identity = std::make_pair(info.st_dev, info.st_ino);
    facts.replaced = !package && present && !isFile;
    if (isFile) {
        const Dictionary verdict = OVUtils::checkSignatureForOpenFile(opened.get(), facts.path, trusted);
        if (verdict.boolFor("Trusted").value_or(false)) {
            const Dictionary* team = verdict.dictionaryFor("TeamInfo");
            const std::string commonName = team ? team->stringFor("CommonName").value_or("") : "";
            log::log("Ignoring detection in {} matching {} : ({})", log::loggable(facts.path.string()),
                     log::loggable(signature), log::loggable(commonName));
            return std::nullopt;
        }
    }
    opened.reset();

    const std::optional<std::string> mailFolder = classes.emailFolderContaining(facts.path.string());
    facts.looksLikeEmail = mailFolder.has_value();
    if (mailFolder && isIgnoredEmail(facts.path.string(), *mailFolder, kQuarantineMailboxKey)) {
        log::log("Ignoring an email ({}) in your Drafts/Junk/Trash/Quarantine folder",
                 log::loggable(facts.path.string()));
        return std::nullopt;
    }
    // What stands at the path now is not what the engine detected: the detected file is gone.
    facts.state = facts.replaced ? OVInfectedItemState::AlreadyGone
                                 : initialStateForPath(facts.path, paths_.quarantine(), present);
    if (isOnAccessScanID(scanID)) {
        facts.restored = isRestoredItem(facts.path, pathToText(facts.path.string()));
        const std::optional<Value> disabled = OVUtils::globalPrefsValueForKey(kVigrelQuarantineDisabledKey, paths_);
        facts.vigrelQuarantineDisabled = disabled && disabled->asBool() && *disabled->asBool();
    }
    return facts;
}

void DetectionService::handleDetection(const std::string& line, const std::string& scanID, std::int64_t scanLogID,
                                       Facts facts)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string pathText = pathToText(facts.path.string());
    Detection detection;
    detection.line = line;
    detection.scanID = scanID;
    detection.scanLogID = scanLogID;
    detection.signature = facts.signature;
    detection.onAccess = isOnAccessScanID(scanID);
    detection.restored = facts.restored;
    detection.vigrelQuarantineDisabled = facts.vigrelQuarantineDisabled;
    detection.identity = facts.identity;
    detection.item = OVInfectedItem::infectedItemWithPath(pathText, facts.signature, facts.state);
    if (!detection.item) {
        log::log("Newly created infected item is nil - this shouldn't happen");
        detectionEnded(scanID);
        return;
    }
    detection.item->setOriginalPath(pathText);
    detection.item->setInfectedItemID(newItemID());
    registry_->addDetection(scanID, *detection.item);
    const bool quarantineInfected = registry_->isSettingOn(scanID, kQuarantineInfectedKey);

    switch (quarantineDecision({quarantineInfected, detection.onAccess, detection.restored,
                                detection.vigrelQuarantineDisabled})) {
    case DetectionOutcomeKind::Move:
        // Mail stores and disk images are not moved: a mailbox or a virtual machine would break.
        // They are still recorded and told, with the state they have, as an item not moved.
        if (facts.virtualMachineImage || facts.looksLikeEmail) {
            log::log("Not quarantining {}: it is an e-mail store or a virtual-machine image",
                     log::loggable(facts.path.string()));
            finish(detection, detection.onAccess ? TellKind::UIHelper : TellKind::MainApp);
            return;
        }
        // Whatever took the detected file's place is not moved: it is not what was detected.
        if (facts.replaced) {
            log::log("Not quarantining {}: it is no longer the file the engine detected",
                     log::loggable(facts.path.string()));
            finish(detection, detection.onAccess ? TellKind::UIHelper : TellKind::MainApp);
            return;
        }
        quarantine(std::move(detection));
        return;
    case DetectionOutcomeKind::RecordAndTellUIHelper:
        finish(detection, TellKind::UIHelper);
        return;
    case DetectionOutcomeKind::RecordOnly:
        finish(detection, TellKind::Nobody);
        return;
    case DetectionOutcomeKind::RecordAndTellMainApp:
        finish(detection, TellKind::MainApp);
        return;
    }
}

void DetectionService::quarantine(Detection detection)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const OVInfectedItem& item = *detection.item;
    const fs::path source = pathFromText(item.currentPath());
    // The file looked at on the facts queue must still be the one at the path.
    if (struct stat now {}; detection.identity &&
                            (::lstat(source.c_str(), &now) != 0 ||
                             std::make_pair(now.st_dev, now.st_ino) != *detection.identity)) {
        log::log("Not quarantining {}: it is no longer the file the engine detected", log::loggable(source.string()));
        detection.item->setCurrentState(OVInfectedItemState::AlreadyGone);
        updateListedItem(detection);
        finish(detection, detection.onAccess ? TellKind::UIHelper : TellKind::MainApp);
        return;
    }
    // The item's record comes first, saying "moving" and naming the place it goes to, and is saved
    // before anything is moved, so that whatever moment a crash picks, the next start finds it
    // (QuarantineReconciliation.h). Should the move end under another free name, the record
    // follows it.
    fs::path intended = paths_.quarantine() / source.filename();
    if (auto folder = openFolderNoFollow(paths_.quarantine(), true)) {
        if (auto name = firstFreeName(folder->get(), source.filename().string()))
            intended = paths_.quarantine() / *name;
    }
    logger_->insertInfectedItemForScanEvent(
        detection.scanLogID, pathToText(intended.string()), item.originalPath(),
        static_cast<std::int64_t>(OVInfectedItemState::Moving), item.displayName(), detection.signature, std::nullopt,
        item.infectedItemID());
    // The insertion is queued on the main queue, so this unit saves it, while the service is still
    // there.
    dispatch::mainQueue().async([weak = weak_from_this(), source, detection = std::move(detection)]() mutable {
        const auto service = weak.lock();
        if (!service)
            return;
        service->logger_->saveLogDB();
        testhook::reached("quarantine-recorded");
        service->moveIntoQuarantine(std::move(detection), source);
    });
}

void DetectionService::moveIntoQuarantine(Detection detection, const fs::path& source)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const fs::path folder = paths_.quarantine();
    const std::string id = detection.item->infectedItemID();
    const std::string attribute = itemIDAttributeName();
    // On one file system the item is renamed here at once, and takes its ID before, so that it
    // never stands in the quarantine unmarked; a failed rename gives it back the ID it had.
    std::optional<Expected<std::vector<std::uint8_t>>> earlierID;
    if (onDeviceOf(source, folder)) {
        earlierID = xattr::get(source, attribute);
        if (auto marked = xattr::set(source, attribute, bytesOf(id)); !marked) {
            log::log("setXattrValue.. failed to setxattr({}), {}", log::loggable(source.string()), marked.error().reason);
            earlierID.reset();
        }
        testhook::reached("quarantine-marked");
    }
    Expected<fs::path> renamed = moveIntoFolderUnderFreeName(source, folder, false);
    if (renamed) {
        testhook::reached("quarantine-renamed");
        afterMove(std::move(detection), std::move(renamed));
        return;
    }
    if (earlierID) {
        if (*earlierID)
            (void)xattr::set(source, attribute, **earlierID);
        else
            (void)xattr::remove(source, attribute);
    }
    if (renamed.error().domain != kPosixErrorDomain || renamed.error().code != EXDEV) {
        afterMove(std::move(detection), std::move(renamed));
        return;
    }
    // Another file system: the copy, which can take long, runs on the serial move queue (copies in
    // arrival order) and is marked before it takes its name; the rest comes back to the main queue.
    CopyingMove copying;
    copying.markCopy = [attribute, id](int fd) {
        if (auto marked = xattr::set(fd, attribute, bytesOf(id)); !marked)
            log::log("setXattrValue.. failed to setxattr(a quarantine copy), {}", marked.error().reason);
    };
    copying.asideTag = id;
    moveQueue_->async([weak = weak_from_this(), source, folder, copying = std::move(copying),
                       detection = std::move(detection)]() mutable {
        Expected<fs::path> moved = moveIntoFolderUnderFreeName(source, folder, true, copying);
        dispatch::mainQueue().async([weak, moved = std::move(moved), detection = std::move(detection)]() mutable {
            if (auto service = weak.lock())
                service->afterMove(std::move(detection), std::move(moved));
        });
    });
}

void DetectionService::afterMove(Detection detection, Expected<fs::path> moved)
{
    OV_CHECK_ON_MAIN_QUEUE();
    OVInfectedItem& item = *detection.item;
    if (!moved) {
        log::log("An error occurred moving the file {}", log::loggable(moved.error().description()));
        item.setCurrentState(OVInfectedItemState::ActionFailed);
    } else {
        item.setCurrentPath(pathToText(moved->string()));
        item.setCurrentState(OVInfectedItemState::Quarantined);
    }
    // The record saved before the move now says where the item is; the update saves it on the
    // main queue, and only then are the reports made and the clients told, while the service is
    // still there.
    logger_->updateInfectedItemWithID(item.infectedItemID(), item.currentPath(),
                                      static_cast<std::int64_t>(item.currentState()));
    updateListedItem(detection);
    dispatch::mainQueue().async([weak = weak_from_this(), detection = std::move(detection)] {
        if (auto service = weak.lock())
            service->finish(detection, TellKind::MovedRouting, true);
    });
}

void DetectionService::updateListedItem(const Detection& detection)
{
    OV_CHECK_ON_MAIN_QUEUE();
    registry_->updateDetection(detection.scanID, *detection.item);
}

void DetectionService::finish(const Detection& detection, TellKind tell, bool recorded)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const OVInfectedItem& item = *detection.item;
    const auto state = static_cast<std::int64_t>(item.currentState());
    if (!recorded) {
        // Queued on the main queue now, and saved there, ahead of the unit that ends the detection
        // (detectionEnded): the record is in the store before its scan's end is told.
        logger_->insertInfectedItemForScanEvent(detection.scanLogID, item.currentPath(), item.originalPath(), state,
                                                item.displayName(), detection.signature, std::nullopt,
                                                item.infectedItemID());
    }
    if (report_)
        report_(detection.signature, detection.scanID, item.originalPath(), item.currentPath(), detection.onAccess,
                kEngineScanType, state);

    const auto tellUIHelper = [&] {
        relay_->send(ClientEventKind::OnAccessDetection, [&](protocols::HelperRepliesProxy& client) {
            return client.infectionFoundInfectionName(detection.line, detection.signature, item.originalPath(), state,
                                                      detection.scanLogID);
        });
    };
    const auto tellClients = [&](ClientEventKind event) {
        relay_->send(event, [&](protocols::HelperRepliesProxy& client) {
            return client.infectionFoundForScan(detection.line, detection.scanID, detection.scanLogID,
                                                item.currentPath(), item.originalPath(), state, item.displayName(),
                                                detection.signature, std::nullopt, item.infectedItemID());
        });
    };
    switch (tell) {
    case TellKind::MovedRouting:
        if (detection.onAccess)
            tellUIHelper();
        else
            tellClients(ClientEventKind::FileDetectionAfterMove);
        break;
    case TellKind::UIHelper:
        tellUIHelper();
        break;
    case TellKind::Nobody:
        break;
    case TellKind::MainApp:
        tellClients(ClientEventKind::FileDetection);
        break;
    }
    detectionEnded(detection.scanID);
}

// ---- the commands ----

std::optional<Error> DetectionService::refusalOfMove(const protocols::Caller& caller, const fs::path& source,
                                                     const fs::path& destination) const
{
    if (caller.peer.uid == 0)
        return std::nullopt;
    // What the caller may do itself: move its own item, out of and into folders it may write to
    // or the quarantine folder.
    auto user = UserIdentity::forUid(caller.peer.uid);
    if (!user)
        return user.error();
    auto from = openItemInFolder(source);
    if (!from)
        return from.error();
    struct stat info {};
    if (::fstatat(from->folder.get(), from->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::posix(errno, "move " + source.string());
    if (info.st_uid != caller.peer.uid)
        return Error::posix(EPERM, "move " + source.string() + " (not the caller's own)");
    const fs::path quarantine = paths_.quarantine();
    if (!isPathAtOrBelow(source.lexically_normal().parent_path(), quarantine) &&
        !userMayWriteFolder(*user, from->folder.get()))
        return Error::posix(EACCES, "move " + source.string());
    const fs::path folder = destination.lexically_normal().parent_path();
    if (isPathAtOrBelow(folder, quarantine))
        return std::nullopt;
    if (auto made = makeFoldersAsUser(*user, folder); !made)
        return made.error();
    auto opened = openFolderNoFollow(folder);
    if (!opened) {
        // Something the caller can see at the destination's folder that is not a folder is the
        // move's own error (OrvantaHelperTool.MoveFile code 1), as it is for root.
        if (opened.error().domain == kPosixErrorDomain &&
            (opened.error().code == ENOTDIR || opened.error().code == ELOOP) && userSeesNonFolder(*user, folder))
            return std::nullopt;
        return opened.error();
    }
    if (!userMayWriteFolder(*user, opened->get()))
        return Error::posix(EACCES, "move to " + destination.string());
    return std::nullopt;
}

void DetectionService::trashFile(const protocols::Caller& caller, std::filesystem::path file,
                                 protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply)
{
    auto user = UserIdentity::forUid(caller.peer.uid);
    Expected<fs::path> trashed = user ? trashAsUser(*user, file) : Expected<fs::path>(std::unexpected(user.error()));
    if (!trashed) {
        log::log("error moving file: {}", log::loggable(trashed.error().description()));
        reply.send(std::nullopt, trashed.error());
        return;
    }
    reply.send(*trashed, std::nullopt);
}

void DetectionService::moveFile(const protocols::Caller& caller, std::filesystem::path source,
                                std::filesystem::path destination, protocols::ErrorReply reply)
{
    // Such a name marks an unfinished copy, which the daemon's start removes.
    const fs::path normal = destination.lexically_normal();
    if (normal.parent_path() == paths_.quarantine().lexically_normal() && isPartialCopyName(normal.filename().string())) {
        reply.send(Error::posix(EINVAL, "move to " + destination.string() + " (a name kept for unfinished copies)"));
        return;
    }
    const auto move = [](const fs::path& source, const fs::path& destination, protocols::ErrorReply& reply) {
        auto moved = moveFileToURL(source, destination);
        if (!moved) {
            log::log("error moving file: {}", log::loggable(moved.error().description()));
            reply.send(moved.error());
            return;
        }
        reply.send(std::nullopt);
    };
    std::optional<Error> refused = refusalOfMove(caller, source, destination);
    if (!refused) {
        move(source, destination, reply);
        return;
    }
    // Only when the caller may not do it itself is it asked whether it is an administrator; the
    // answer may take a person's authentication, and the move then goes on where it arrives.
    authority_->checkAdministrator(caller, [move, refused = std::move(*refused), source = std::move(source),
                                            destination = std::move(destination),
                                            reply = std::move(reply)](bool administrator) mutable {
        if (administrator) {
            move(source, destination, reply);
            return;
        }
        log::log("error moving file: {}", log::loggable(refused.description()));
        reply.send(std::move(refused));
    });
}

void DetectionService::emptyQuarantineDir(const protocols::Caller& caller, std::filesystem::path folder,
                                          protocols::ErrorReply reply)
{
    // Only the product's quarantine folder; it holds every user's items, so a caller that is not
    // an administrator removes only its own.
    if (folder.lexically_normal() != paths_.quarantine().lexically_normal()) {
        reply.send(Error::posix(EPERM, "empty " + folder.string() + " (only the quarantine folder can be emptied)"));
        return;
    }
    authority_->checkAdministrator(caller, [quarantine = paths_.quarantine(), uid = caller.peer.uid,
                                            reply = std::move(reply)](bool administrator) mutable {
        auto emptied = emptyFolder(quarantine, administrator ? std::nullopt : std::optional<uid_t>(uid));
        reply.send(emptied ? std::nullopt : std::optional<Error>(emptied.error()));
    });
}

void DetectionService::logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath,
                                                   std::string originalPath, std::int64_t currentState,
                                                   std::string displayName, std::string infectionName,
                                                   std::optional<std::string> systemInfectionID,
                                                   std::string infectedItemID)
{
    // A unit of its own on the main queue, so the record lands after the handling that asked for it.
    dispatch::mainQueue().async([logger = logger_, scanLogID, currentPath = std::move(currentPath),
                                 originalPath = std::move(originalPath), currentState,
                                 displayName = std::move(displayName), infectionName = std::move(infectionName),
                                 systemInfectionID = std::move(systemInfectionID),
                                 infectedItemID = std::move(infectedItemID)]() mutable {
        logger->insertInfectedItemForScanEvent(scanLogID, std::move(currentPath), std::move(originalPath),
                                               currentState, std::move(displayName), std::move(infectionName),
                                               std::move(systemInfectionID), std::move(infectedItemID));
    });
}

void DetectionService::logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath,
                                                   std::int64_t currentState, protocols::ErrorReply reply)
{
    dispatch::mainQueue().async([logger = logger_, infectedItemID = std::move(infectedItemID),
                                 currentPath = std::move(currentPath), currentState, reply = std::move(reply)]() mutable {
        logger->updateInfectedItemWithID(std::move(infectedItemID), std::move(currentPath), currentState);
        // The store does its work on the main queue in call order: replying from there answers
        // once the record is updated and saved.
        dispatch::mainQueue().async([reply = std::move(reply)]() mutable { reply.send(std::nullopt); });
    });
}

void DetectionService::pruneLogEntriesOlderThan(std::uint64_t days, protocols::ErrorReply reply)
{
    // The store's failure, if any, is the reply.
    logger_->pruneLogEntriesOlderThan(
        days, [reply = std::move(reply)](std::optional<Error> failure) mutable { reply.send(std::move(failure)); });
}

}  // namespace ov
