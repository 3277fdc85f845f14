#include "helper-daemon/DetectionRules.h"

#include "helper-daemon/FileServices.h"
#include "platform/random/Random.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ov {

namespace fs = std::filesystem;

DetectionOutcomeKind quarantineDecision(const QuarantineDecisionInput& input)
{
    if (input.quarantineInfected)
        return DetectionOutcomeKind::Move;
    if (!input.onAccess)
        return DetectionOutcomeKind::RecordAndTellMainApp;
    if (input.restored)
        return DetectionOutcomeKind::RecordOnly;
    return input.vigrelQuarantineDisabled ? DetectionOutcomeKind::RecordAndTellUIHelper : DetectionOutcomeKind::Move;
}

bool isOnAccessScanID(std::string_view scanID)
{
    return scanID.starts_with("Vigrel");
}

std::optional<fs::path> enclosingPackage(const fs::path& path, const std::function<bool(const fs::path&)>& isPackage)
{
    fs::path candidate = path;
    while (!candidate.empty() && candidate != candidate.root_path()) {
        if (isPackage(candidate))
            return candidate;
        fs::path parent = candidate.parent_path();
        if (parent == candidate)
            break;
        candidate = std::move(parent);
    }
    return std::nullopt;
}

bool hasBundleLayout(const fs::path& folder)
{
    const std::string name = folder.filename().string();
    constexpr std::array<std::string_view, 4> suffixes = {".app", ".bundle", ".framework", ".plugin"};
    bool named = false;
    for (std::string_view suffix : suffixes)
        named = named || (name.size() > suffix.size() && name.ends_with(suffix));
    if (!named)
        return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const fs::path contents = folder / "Contents";
    if (::lstat(contents.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const fs::path infoList = contents / "Info.plist";
    return ::lstat(infoList.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

OVInfectedItemState initialStateForPath(const fs::path& path, const fs::path& quarantine, bool exists)
{
    if (isPathAtOrBelow(path, quarantine))
        return OVInfectedItemState::Quarantined;
    if (isInTrashFolder(path))
        return OVInfectedItemState::MovedToTrash;
    if (!exists)
        return OVInfectedItemState::AlreadyGone;
    return OVInfectedItemState::NotActioned;
}

namespace {

// The mailboxes whose e-mail is left alone, by the names the Linux mail clients give them (KMail
// writes "drafts" and "trash", Claws Mail "draft" and "trash"; names are compared ignoring case).
constexpr std::array<std::string_view, 6> kIgnoredMailboxes = {"Drafts", "Draft", "Junk", "Trash",
                                                               "Deleted Messages", "Spam"};

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The mailbox names one path component of a mail store stands for:
//   "<name>"              an mbox file (Thunderbird, mutt), a Maildir, MH or Thunderbird maildir folder
//   "<name>.sbd"          Thunderbird's folder of the subfolders of <name>
//   ".<name>.directory"   KMail's folder of the subfolders of <name>
//   ".<a>.<b>…"           a Maildir++ folder (Dovecot, Evolution's local store), nested by points:
//                         each of <a>, <b>, … is a mailbox it lies in
std::vector<std::string_view> mailboxNamesOf(std::string_view component)
{
    if (component.ends_with(".sbd") && component.size() > 4)
        return {component.substr(0, component.size() - 4)};
    if (!component.starts_with('.'))
        return {component};
    component.remove_prefix(1);
    if (component.ends_with(".directory"))
        return {component.substr(0, component.size() - 10)};
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at <= component.size();) {
        const std::size_t point = std::min(component.find('.', at), component.size());
        names.push_back(component.substr(at, point - at));
        at = point + 1;
    }
    return names;
}

}  // namespace

bool isIgnoredEmail(std::string_view path, std::string_view mailFolder, std::string_view quarantineMailboxName)
{
    if (mailFolder.empty() || !path.starts_with(mailFolder) ||
        (path.size() > mailFolder.size() && path[mailFolder.size()] != '/'))
        return false;
    for (const fs::path& component : fs::path(path.substr(mailFolder.size())).relative_path()) {
        const std::string text = component.string();
        for (const std::string_view name : mailboxNamesOf(text)) {
            if (!quarantineMailboxName.empty() && equalIgnoringCase(name, quarantineMailboxName))
                return true;
            for (const std::string_view ignored : kIgnoredMailboxes)
                if (equalIgnoringCase(name, ignored))
                    return true;
        }
    }
    return false;
}

std::string newItemID()
{
    return randomUuidString();
}

}  // namespace ov
