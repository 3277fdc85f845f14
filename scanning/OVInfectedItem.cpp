/*
 * Turns a detected item into its coded dictionary and back, and moves the file behind it to the
 * Trash, the quarantine or its original place. Each action picks a route on the main queue (system
 * infection, mail message or plain file) and passes what it cannot do itself to the delegate.
 * Delegate replies come back through onMainQueue, which finds the item again through a weak
 * pointer. Outcomes end in actionFailed, in recordMove or, for a system infection, in the reply
 * handler of deleteSystemInfectionItem. The path and state fields therefore change only after the
 * work has been reported done, and a failure changes the state alone.
 */
#include "scanning/OVInfectedItem.h"

#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/plist/Utf8.h"
#include "scanning/PathText.h"

#include <cassert>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace ov {

namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a dangling symbolic link still counts as something that occupies
// the name. Any lstat failure reads as nothing there.
bool somethingAt(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The display name: the path's last component, as text that can be shown and sent (a name that is
// not UTF-8 shows its odd bytes as "\xNN"; the path itself keeps them losslessly).
std::string lastComponentText(std::string_view pathText)
{
    // The text form is turned back into bytes before the split, because a file URL's last
    // component would be its escaped spelling and not the real name.
    return displayableUtf8(fs::path(pathFromText(pathText)).filename().string());
}

// Gives one log line of domain, code and reason, for example "ov.infecteditem 2: No delegate."
// when an action finds no delegate.
std::string errorText(const std::optional<Error>& error)
{
    return error ? error->domain + " " + std::to_string(error->code) + ": " + error->reason : std::string("(none)");
}

// Within this error domain, code 1 means a coded entry of the wrong kind; the actions use code 2
// for a missing delegate.
std::unexpected<Error> decodeError(std::string_view key, std::string_view kind)
{
    return fail(std::string(kInfectedItemErrorDomain), 1,
                "The coded item's entry \"" + std::string(key) + "\" is not " + std::string(kind) + ".");
}

}  // namespace

// With "a.zip" and "a.zip.1" present, the loop tries both, then returns "a.zip.2". The suffix
// follows the whole name, extension included. The name is only looked up, not reserved, so the
// move that uses it must itself refuse to replace a file.
fs::path freeNameInFolder(const fs::path& folder, const std::string& name)
{
    fs::path candidate = folder / name;
    for (long n = 1; somethingAt(candidate); ++n)
        candidate = folder / (name + "." + std::to_string(n));
    return candidate;
}

std::shared_ptr<OVInfectedItem> OVInfectedItem::infectedItemWithPath(std::string path, std::string infectionName,
                                                                     OVInfectedItemState state)
{
    // The constructor is private, so std::make_shared cannot reach it. Ownership by shared_ptr
    // from the start is what makes weak_from_this work in the actions.
    auto item = std::shared_ptr<OVInfectedItem>(new OVInfectedItem());
    // Must come before the next line, which moves the path away.
    item->displayName_ = lastComponentText(path);
    item->currentPath_ = std::move(path);
    item->infectionName_ = std::move(infectionName);
    item->currentState_ = state;
    return item;
}

// An absent system infection ID differs from a present but empty one, since the optionals
// themselves are compared.
bool operator==(const OVInfectedItem& a, const OVInfectedItem& b)
{
    return a.systemInfectionID_ == b.systemInfectionID_ && a.infectedItemID_ == b.infectedItemID_ &&
           a.currentState_ == b.currentState_ && a.infectionSeverity_ == b.infectionSeverity_ &&
           a.infectionName_ == b.infectionName_ && a.originalPath_ == b.originalPath_ &&
           a.currentPath_ == b.currentPath_ && a.displayName_ == b.displayName_;
}

Dictionary OVInfectedItem::encode() const
{
    Dictionary coded;
    // The key's presence carries the optional: decode treats a present key, even with empty text,
    // as a system infection.
    if (systemInfectionID_)
        coded.set(std::string(kSystemInfectionIDKey), *systemInfectionID_);
    coded.set(std::string(kInfectedItemIDKey), infectedItemID_);
    coded.set(std::string(kCurrentStateKey), static_cast<std::int64_t>(currentState_));
    coded.set(std::string(kInfectionSeverityKey), infectionSeverity_);
    coded.set(std::string(kInfectionNameKey), infectionName_);
    coded.set(std::string(kOriginalPathKey), originalPath_);
    coded.set(std::string(kCurrentPathKey), currentPath_);
    coded.set(std::string(kDisplayNameKey), displayName_);
    return coded;
}

Expected<std::shared_ptr<OVInfectedItem>> OVInfectedItem::decode(const Dictionary& coded)
{
    auto item = std::shared_ptr<OVInfectedItem>(new OVInfectedItem());
    // An absent key leaves the field at its default and succeeds; only a present entry of another
    // kind is an error. OV_TRY then returns that error from decode, and the half-filled item is
    // dropped.
    const auto text = [&](std::string_view key, std::string& into) -> Expected<void> {
        const Value* value = coded.find(key);
        if (value == nullptr)
            return {};
        const std::string* string = value->asString();
        if (string == nullptr)
            return decodeError(key, "a string");
        into = *string;
        return {};
    };
    const auto integer = [&](std::string_view key, std::int64_t& into) -> Expected<void> {
        const Value* value = coded.find(key);
        if (value == nullptr)
            return {};
        const auto number = value->integerValue();
        if (!number)
            return decodeError(key, "an integer");
        into = *number;
        return {};
    };
    // Presence is tested separately because the text helper reports success for an absent key too.
    // Without the test every decoded item would get an engaged, empty ID, and moveToTrash would
    // take it for a system infection.
    if (coded.find(kSystemInfectionIDKey) != nullptr) {
        std::string id;
        OV_TRY(text(kSystemInfectionIDKey, id));
        item->systemInfectionID_ = std::move(id);
    }
    OV_TRY(text(kInfectedItemIDKey, item->infectedItemID_));
    // Read through a local because the helper writes a std::int64_t, not the enum; an absent key
    // leaves 0, which is NotActioned.
    std::int64_t state = 0;
    OV_TRY(integer(kCurrentStateKey, state));
    item->currentState_ = static_cast<OVInfectedItemState>(state);
    OV_TRY(integer(kInfectionSeverityKey, item->infectionSeverity_));
    OV_TRY(text(kInfectionNameKey, item->infectionName_));
    OV_TRY(text(kOriginalPathKey, item->originalPath_));
    OV_TRY(text(kCurrentPathKey, item->currentPath_));
    OV_TRY(text(kDisplayNameKey, item->displayName_));
    return item;
}

bool OVInfectedItem::looksLikeEmail(std::string_view path) const
{
    if (environment_.looksLikeEmail)
        return environment_.looksLikeEmail(path);
    return OVUtils::sharedInstance().fileLooksLikeEmailAtPath(path);
}

// An item without a recorded original path answers false without touching the file system.
bool OVInfectedItem::fileAlreadyExistsAtOriginalLocation() const
{
    return !originalPath_.empty() && somethingAt(pathFromText(originalPath_));
}

// Wraps a handler in two steps: the delegate calls the outer function on whatever queue it likes,
// and the inner one runs later on the main queue. Only a weak pointer is held while waiting, so a
// pending reply does not keep the item alive.
OVInfectionItemDelegate::ErrorReply OVInfectedItem::onMainQueue(
    std::move_only_function<void(OVInfectedItem&, std::optional<Error>)> then)
{
    // Mutable because the handler is move-only and is moved out on the call, so the reply can be
    // used only once.
    return [item = weak_from_this(), then = std::move(then)](std::optional<Error> error) mutable {
        // Queued even when the reply arrives on the main queue already, so a handler does not run
        // inside the delegate call that started the action.
        dispatch::mainQueue().async([item, then = std::move(then), error = std::move(error)]() mutable {
            if (const auto alive = item.lock())
                then(*alive, std::move(error));
        });
    };
}

// Leaves currentPath_ alone: after a failed move it still names the place the file was in before.
void OVInfectedItem::actionFailed(std::string_view logText, const std::optional<Error>& error)
{
    if (error)
        log::log("{} {}", logText, errorText(error));
    else
        log::logLine(logText);
    currentState_ = OVInfectedItemState::ActionFailed;
}

void OVInfectedItem::recordMove(std::string newPath, OVInfectedItemState state)
{
    // The fields are set before the delegate is told, and the call below passes currentPath_
    // because newPath has been moved from. Without a delegate the item still records the move.
    currentPath_ = std::move(newPath);
    currentState_ = state;
    if (const auto delegate = delegate_.lock())
        delegate->helperUpdatedInfectedItem(infectedItemID_, currentPath_, static_cast<std::int64_t>(state));
}

void OVInfectedItem::moveToTrash()
{
    assert(dispatch::isMainThread() && "OVInfectedItem is used on the main queue only");
    // The ID is checked before the path, so a system infection is removed by its ID even if its
    // path would look like mail or a plain file.
    if (systemInfectionID_) {
        deleteSystemInfectionItem();
        return;
    }
    if (looksLikeEmail(pathFromText(currentPath_))) {
        actOnEmailLater(&OVInfectionItemDelegate::deleteInfectedEmailItem, "An error occurred deleting the email",
                        OVInfectedItemState::MovedToTrash);
        return;
    }
    trashFile();
}

// The member pointer selects the delegate's delete or quarantine call, so both mail actions share
// one course. A missing delegate and a false result count as the same failure, logged without an
// Error.
void OVInfectedItem::actOnEmailLater(bool (OVInfectionItemDelegate::*act)(OVInfectedItem&),
                                     std::string_view failureText, OVInfectedItemState state)
{
    // The failure text is copied into a string, since the view's characters need not outlive this
    // call. The block locks the item before calling the delegate, which keeps it alive while the
    // delegate works on the reference.
    dispatch::mainQueue().async([item = weak_from_this(), act, failureText = std::string(failureText), state] {
        const auto self = item.lock();
        if (!self)
            return;
        const auto delegate = self->delegate_.lock();
        if (!delegate || !((*delegate).*act)(*self)) {
            self->actionFailed(failureText, std::nullopt);
            return;
        }
        // The empty path goes to the delegate as well, since recordMove reports currentPath_.
        self->recordMove(std::string(), state);
    });
}

// Requires systemInfectionID_ to be set, as it is dereferenced unchecked; moveToTrash tests it
// first.
void OVInfectedItem::deleteSystemInfectionItem()
{
    log::log("Delete system infection....");
    const auto delegate = delegate_.lock();
    if (!delegate) {
        actionFailed("An error occurred moving the file", Error{std::string(kInfectedItemErrorDomain), 2, "No delegate."});
        return;
    }
    // Copied so that the reply reports the ID that was asked for, even if the item's field changes
    // meanwhile.
    const std::string id = *systemInfectionID_;
    delegate->deleteSystemInfection(id, onMainQueue([id](OVInfectedItem& item, std::optional<Error> error) {
        if (error) {
            item.actionFailed("An error occurred moving the file", error);
            return;
        }
        // The marker "DELETED" takes the place of a path. recordMove is not used because it would
        // report by infectedItemID_, while this record goes by the system infection ID.
        item.currentPath_ = std::string(kDeletedPath);
        item.currentState_ = OVInfectedItemState::Deleted;
        if (const auto delegate = item.delegate_.lock())
            delegate->helperDeletedSystemInfection(id, std::string(kDeletedPath),
                                                   static_cast<std::int64_t>(OVInfectedItemState::Deleted));
    }));
}

// Reserves a place in the Trash, tries a rename by this process, then asks the delegate for the
// same move. If neither can do it, the reservation is released.
void OVInfectedItem::trashFile()
{
    const fs::path file = pathFromText(currentPath_);
    const TrashUser user = environment_.trashUser ? *environment_.trashUser : currentTrashUser();
    auto slot = reserveTrashSlot(file, user, Date::now());
    if (!slot) {
        actionFailed("An error occurred moving the file", slot.error());
        return;
    }
    // This process's own move first: it works for the user's own files.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, slot->destination.c_str(), RENAME_NOREPLACE) == 0) {
        // RENAME_NOREPLACE makes the rename fail if the destination exists, so nothing already in
        // the Trash is overwritten. Whatever the reason for a failed rename, the delegate is tried
        // next.
        log::log("Sent {} to trash as {}", displayableUtf8(file.filename().string()),
                 displayableUtf8(slot->destination.string()));
        recordMove(pathToText(slot->destination.string()), OVInfectedItemState::MovedToTrash);
        return;
    }
    // The privileged move, into the same reserved place. A failure gives the name back.
    const auto delegate = delegate_.lock();
    if (!delegate) {
        releaseTrashSlot(*slot);
        actionFailed("An error occurred moving the file", Error::posix(errno, "move " + file.string()));
        return;
    }
    // The slot is captured by value because the local one is gone by the time the reply arrives,
    // and the handler needs it to release the name or record the destination.
    delegate->moveFile(file, slot->destination,
                       onMainQueue([slot = *slot](OVInfectedItem& item, std::optional<Error> error) {
                           if (error) {
                               releaseTrashSlot(slot);
                               item.actionFailed("An error occurred moving the file", error);
                               return;
                           }
                           item.recordMove(pathToText(slot.destination.string()), OVInfectedItemState::MovedToTrash);
                       }));
}

// Goes by path alone and does not look at systemInfectionID_. originalPath_ is left untouched, so
// a later restore depends on it having been set elsewhere.
void OVInfectedItem::moveToQuarantine()
{
    assert(dispatch::isMainThread() && "OVInfectedItem is used on the main queue only");
    if (looksLikeEmail(pathFromText(currentPath_))) {
        actOnEmailLater(&OVInfectionItemDelegate::quarantineInfectedEmailItem,
                        "An error occurred quarantining the email", OVInfectedItemState::Quarantined);
        return;
    }
    const fs::path source = pathFromText(currentPath_);
    // Files of the same name from different folders can share the quarantine: a second "a.zip"
    // becomes "a.zip.1".
    const fs::path destination = freeNameInFolder(environment_.paths.quarantine(), source.filename().string());
    const auto delegate = delegate_.lock();
    if (!delegate) {
        actionFailed("An error occurred moving the file", Error{std::string(kInfectedItemErrorDomain), 2, "No delegate."});
        return;
    }
    delegate->moveFile(source, destination,
                       onMainQueue([destination](OVInfectedItem& item, std::optional<Error> error) {
                           if (error) {
                               item.actionFailed("An error occurred moving the file", error);
                               return;
                           }
                           item.recordMove(pathToText(destination.string()), OVInfectedItemState::Quarantined);
                       }));
}

// Asks for the move without looking at the destination first; callers can ask
// fileAlreadyExistsAtOriginalLocation beforehand. Both paths are converted from text to exact
// bytes for the delegate.
void OVInfectedItem::restoreToOriginalLocation()
{
    assert(dispatch::isMainThread() && "OVInfectedItem is used on the main queue only");
    const auto delegate = delegate_.lock();
    if (!delegate) {
        actionFailed("An error occurred moving the file", Error{std::string(kInfectedItemErrorDomain), 2, "No delegate."});
        return;
    }
    delegate->moveFile(pathFromText(currentPath_), pathFromText(originalPath_),
                       onMainQueue([](OVInfectedItem& item, std::optional<Error> error) {
                           if (error) {
                               item.actionFailed("An error occurred moving the file", error);
                               return;
                           }
                           // recordMove takes its path by value, so originalPath_ is copied and
                           // stays set; afterwards both path fields name the same place.
                           item.recordMove(item.originalPath_, OVInfectedItemState::NotActioned);
                       }));
}

}  // namespace ov
