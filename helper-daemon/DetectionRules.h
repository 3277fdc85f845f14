// The rules of detection handling that need no daemon: the quarantine decision and who is told,
// the enclosing-package climb, the state a detected item starts in, the e-mail folders left alone,
// and new item IDs. Pure functions on text and paths, except where a comment says the function
// looks at the file system. Any thread.
#pragma once

#include "scanning/FreedesktopTrash.h"
#include "scanning/OVInfectedItem.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// What becomes of a detection after it has been turned into an item.
enum class DetectionOutcomeKind {
    Move,                  // quarantine it; then the item is recorded, reported and told
    RecordAndTellUIHelper, // on-access, not restored, on-access quarantine disabled
    RecordOnly,            // on-access, an item the user restored from quarantine
    RecordAndTellMainApp,  // any other scan without QuarantineInfected
};

struct QuarantineDecisionInput {
    bool quarantineInfected = false;        // the scan target's QuarantineInfected
    bool onAccess = false;                  // the scan ID begins with "Vigrel"
    bool restored = false;                  // the restored-item test (on-access scans only)
    bool vigrelQuarantineDisabled = false;  // the global VigrelQuarantineDisabled
};

DetectionOutcomeKind quarantineDecision(const QuarantineDecisionInput& input);

// The scan ID of an on-access scan begins with "Vigrel".
bool isOnAccessScanID(std::string_view scanID);

// The first of the path, its parent, its parent's parent, … for which `isPackage` holds; the
// root folder and an empty path are never tested.
std::optional<std::filesystem::path> enclosingPackage(const std::filesystem::path& path,
                                                      const std::function<bool(const std::filesystem::path&)>& isPackage);

// Whether a folder has the bundle layout: a name ending ".app", ".bundle", ".framework" or
// ".plugin", and a regular file Contents/Info.plist (looked at without following links).
bool hasBundleLayout(const std::filesystem::path& folder);

// The state of a new item: Quarantined below the quarantine folder, MovedToTrash in a Trash
// folder (isInTrashFolder), AlreadyGone when nothing exists at the path, else NotActioned. `exists` looks.
OVInfectedItemState initialStateForPath(const std::filesystem::path& path, const std::filesystem::path& quarantine,
                                        bool exists);

// The e-mail detection handling leaves alone: what lies in a drafts, junk, trash, deleted-messages,
// spam or quarantine mailbox of a mail store, that is, the mailbox's own file (an mbox file) or
// anything below its folder (Maildir, MH and the mail clients' folders of subfolders). Only the
// path's components below `mailFolder` (the mail store that holds the path, from the path classes)
// count, each read as the stores name a mailbox (kIgnoredMailboxes), ignoring case.
// `quarantineMailboxName` is one more mailbox name.
inline constexpr std::string_view kQuarantineMailboxKey = "DEFAULT_EMAIL_QUARANTINE_LOCATION";
bool isIgnoredEmail(std::string_view path, std::string_view mailFolder, std::string_view quarantineMailboxName);

// A new random UUID in upper-case canonical form.
std::string newItemID();

}  // namespace ov
