#include "helper-daemon/DetectionRules.h"

#include "helper-daemon/FileServices.h"
#include "platform/files/RandomName.h"

#include <sys/stat.h>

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

bool isInTrashFolder(const fs::path& path)
{
    std::vector<std::string> components;
    for (const fs::path& component : path.lexically_normal())
        components.push_back(component.string());
    // The last component is the item itself: it must lie below the Trash folder.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& name = components[i];
        if (name == ".Trash")
            return true;
        if (name.starts_with(".Trash-") && name.size() > 7 &&
            name.find_first_not_of("0123456789", 7) == std::string::npos)
            return true;
        if (i >= 2 && name == "Trash" && components[i - 1] == "share" && components[i - 2] == ".local")
            return true;
    }
    return false;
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

bool isIgnoredEmail(std::string_view path, bool inMailFolder, std::string_view quarantineMailboxName)
{
    if (!inMailFolder || fs::path(path).extension() != ".emlx")
        return false;
    const std::array<std::string_view, 5> mailboxes = {"Drafts.mbox", "Junk.mbox", "Trash.mbox",
                                                       "Deleted Messages.mbox", "Spam.mbox"};
    for (std::string_view mailbox : mailboxes)
        if (path.find(mailbox) != std::string_view::npos)
            return true;
    return !quarantineMailboxName.empty() && path.find(quarantineMailboxName) != std::string_view::npos;
}

std::string newItemID()
{
    return randomUuidString();
}

}  // namespace ov
