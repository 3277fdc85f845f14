// One detected item: a file that a scan found infected, or a persistence item that the system
// scan found (a system infection). Every deliverable passes it around for a detection; it crosses
// the IPC layer as its coded form (encode/decode, the secure-coding keys). The main application
// also acts on it: quarantine, Trash (which deletes a system infection) and restore, through its
// delegate for the privileged and mail parts; the item records each outcome in its state.
//
// Paths are kept as text (PathText.h): a file name that is not UTF-8 is its file URL, so it
// survives the wire and the store and is turned back into the exact bytes before any file
// operation. Main queue only; replies that arrive on other queues are handed to the main queue,
// and a reply for an item that has gone is dropped. Held by shared_ptr so replies can find it.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "scanning/FreedesktopTrash.h"
#include "scanning/OVInfectionItemDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// The state of a detected item, in every deliverable and in the scan-log store.
enum class OVInfectedItemState : std::int64_t {
    NotActioned = 0,    // also after a restore
    Quarantined = 1,
    MovedToTrash = 2,   // also a mail message deleted through the mail program
    AlreadyGone = 3,    // the file was gone when it was detected
    Deleted = 4,        // a removed system infection
    ActionFailed = 5,   // the last action failed
    // The daemon is moving it into the quarantine: held by the store only, from before the move
    // begins until it ends, or until the daemon's next start settles a move that a crash cut short.
    Moving = 6,
};

// The keys of the coded form, in the order written.
inline constexpr std::string_view kSystemInfectionIDKey = "systemInfectionID";
inline constexpr std::string_view kInfectedItemIDKey = "infectedItemID";
inline constexpr std::string_view kCurrentStateKey = "currentState";
inline constexpr std::string_view kInfectionSeverityKey = "infectionSeverity";
inline constexpr std::string_view kInfectionNameKey = "infectionName";
inline constexpr std::string_view kOriginalPathKey = "originalPath";
inline constexpr std::string_view kCurrentPathKey = "currentPath";
inline constexpr std::string_view kDisplayNameKey = "displayName";

inline constexpr std::string_view kDeletedPath = "DELETED";
inline constexpr std::string_view kInfectedItemErrorDomain = "ov.infecteditem";

// What the actions need from their surroundings; tests point these at fixtures.
struct OVInfectedItemEnvironment {
    Paths paths = Paths::system();  // the quarantine folder
    // Whether a path lies in a mail folder; OVUtils' path classes when empty.
    std::function<bool(std::string_view)> looksLikeEmail;
    // The acting user's Trash; this process's user when unset.
    std::optional<TrashUser> trashUser;
};

class OVInfectedItem : public std::enable_shared_from_this<OVInfectedItem> {
public:
    // infectedItemWithPath:infectionName:andStatus: the item at `path` (text form) with its
    // display name (the last path component). Every other field is empty or 0.
    static std::shared_ptr<OVInfectedItem> infectedItemWithPath(std::string path, std::string infectionName,
                                                                OVInfectedItemState state);

    // The coded form: exactly the eight keys, systemInfectionID only when present. Decoding
    // reads the same keys (absent: empty or 0) and refuses entries of the wrong kind. A decoded
    // item has no delegate.
    Dictionary encode() const;
    [[nodiscard]] static Expected<std::shared_ptr<OVInfectedItem>> decode(const Dictionary& coded);

    // The actions; each returns at once, the outcome arrives in currentState and through the
    // delegate. A failed action sets ActionFailed and tells the delegate nothing.
    void moveToTrash();
    void moveToQuarantine();
    void restoreToOriginalLocation();
    // Something exists at the original path (asked before a restore).
    bool fileAlreadyExistsAtOriginalLocation() const;

    // ---- fields
    void setDelegate(std::weak_ptr<OVInfectionItemDelegate> delegate) { delegate_ = std::move(delegate); }
    void setEnvironment(OVInfectedItemEnvironment environment) { environment_ = std::move(environment); }
    const std::optional<std::string>& systemInfectionID() const { return systemInfectionID_; }
    void setSystemInfectionID(std::optional<std::string> id) { systemInfectionID_ = std::move(id); }
    const std::string& infectedItemID() const { return infectedItemID_; }
    void setInfectedItemID(std::string id) { infectedItemID_ = std::move(id); }
    OVInfectedItemState currentState() const { return currentState_; }
    void setCurrentState(OVInfectedItemState state) { currentState_ = state; }
    std::int64_t infectionSeverity() const { return infectionSeverity_; }
    void setInfectionSeverity(std::int64_t severity) { infectionSeverity_ = severity; }
    const std::string& infectionName() const { return infectionName_; }
    void setInfectionName(std::string name) { infectionName_ = std::move(name); }
    const std::string& originalPath() const { return originalPath_; }
    void setOriginalPath(std::string path) { originalPath_ = std::move(path); }
    const std::string& currentPath() const { return currentPath_; }
    void setCurrentPath(std::string path) { currentPath_ = std::move(path); }
    const std::string& displayName() const { return displayName_; }
    void setDisplayName(std::string name) { displayName_ = std::move(name); }

    // The fields compared, without the delegate and environment.
    friend bool operator==(const OVInfectedItem& a, const OVInfectedItem& b);

private:
    OVInfectedItem() = default;
    bool looksLikeEmail(std::string_view path) const;
    void trashFile();
    void deleteSystemInfectionItem();
    // An e-mail item goes to the mail program's part of the delegate (`act`), after this action
    // has returned, as the mail program's work does; the item then has no path and `state`.
    void actOnEmailLater(bool (OVInfectionItemDelegate::*act)(OVInfectedItem&), std::string_view failureText,
                         OVInfectedItemState state);
    // Hands a delegate's reply to the main queue, for this item if it still exists.
    OVInfectionItemDelegate::ErrorReply onMainQueue(std::move_only_function<void(OVInfectedItem&, std::optional<Error>)> then);
    void actionFailed(std::string_view logText, const std::optional<Error>& error);
    void recordMove(std::string newPath, OVInfectedItemState state);

    std::weak_ptr<OVInfectionItemDelegate> delegate_;
    OVInfectedItemEnvironment environment_;
    std::optional<std::string> systemInfectionID_;
    std::string infectedItemID_;
    OVInfectedItemState currentState_ = OVInfectedItemState::NotActioned;
    std::int64_t infectionSeverity_ = 0;
    std::string infectionName_;
    std::string originalPath_;
    std::string currentPath_;
    std::string displayName_;
};

// The first name in `folder` under which nothing exists: `name`, then "<name>.1", "<name>.2", …
std::filesystem::path freeNameInFolder(const std::filesystem::path& folder, const std::string& name);

}  // namespace ov
