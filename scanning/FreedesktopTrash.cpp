/*
 * Finds the Trash folder on a file's own file system and claims a free name in it; nothing here
 * moves the file itself. reserveTrashSlot prefers the Trash in the user's data folder and
 * otherwise uses one at the top of the file's mount. The info file is the claim: it is created
 * before the slot is handed out, and a caller that does not use the slot gives it back with
 * releaseTrashSlot. isInTrashFolder stands apart and judges a path by its text alone.
 */
#include "scanning/FreedesktopTrash.h"

#include "platform/session/UserDatabase.h"
#include "scanning/PathText.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxNameTries = 100000;

std::unexpected<Error> trashError(TrashErrorCode code, std::string reason)
{
    return fail(std::string(kTrashErrorDomain), code, std::move(reason));
}

// The device of a path, or of its nearest existing ancestor when it does not exist yet.
std::optional<dev_t> deviceOf(fs::path path)
{
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            return info.st_dev;
        // Only a missing entry sends the search one level up; any other error, such as a denied
        // folder, gives no device. The search ends at the root, or when a relative path is used
        // up.
        if (errno != ENOENT || !path.has_relative_path())
            return std::nullopt;
        path = path.parent_path();
    }
}

// Makes `folder` when missing (mode 0700) and checks that it is the user's own real folder.
[[nodiscard]] Expected<void> ensurePrivateFolder(const fs::path& folder, uid_t uid)
{
    // An existing folder is fine at this point, since the check below applies to old and new
    // folders alike. Its mode is left as it is.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return failPosix("create " + folder.string());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return failPosix("look at " + folder.string());
    // lstat does not follow links, so a symbolic link put in the folder's place is no directory
    // here and is refused, wherever it leads.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid)
        return trashError(kUnsafeTrashFolder, "The Trash folder " + folder.string() +
                                                  " is not a folder of its own user.");
    return {};
}

[[nodiscard]] Expected<void> ensureTrash(const fs::path& trash, uid_t uid, bool makeParents)
{
    if (makeParents) {
        std::error_code error;
        fs::create_directories(trash.parent_path(), error);
        if (error)
            return failPosix(error.value(), "create " + trash.parent_path().string());
    }
    // The Trash itself comes first: mkdir makes one level only, and its owner is checked before
    // anything is created inside.
    OV_TRY(ensurePrivateFolder(trash, uid));
    OV_TRY(ensurePrivateFolder(trash / "files", uid));
    OV_TRY(ensurePrivateFolder(trash / "info", uid));
    return {};
}


}  // namespace

// Climbs from the file's folder for as long as the parent lies on `device`. For
// "/media/usb/a/b.txt" it goes from "/media/usb/a" to "/media/usb" and stops there, because
// "/media" is on another device.
fs::path topDirectoryOf(const fs::path& file, dev_t device)
{
    fs::path top = file.parent_path();
    while (top.has_relative_path()) {
        struct stat info {};
        const fs::path up = top.parent_path();
        if (::stat(up.c_str(), &info) != 0 || info.st_dev != device)
            break;
        top = up;
    }
    return top;
}

TrashUser currentTrashUser()
{
    TrashUser user;
    user.uid = ::getuid();
    // A relative value is passed over as if it were not set, here and for HOME below.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        user.dataHome = data;
        return user;
    }
    fs::path home;
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
        home = value;
    } else {
        if (const auto account = session::userWithUid(user.uid))
            home = account->home;
    }
    // With no home from either source, `dataHome` stays empty, and reserveTrashSlot then goes
    // straight to the Trash of the file's mount.
    if (!home.empty())
        user.dataHome = home / ".local/share";
    return user;
}

std::string trashInfoText(std::string_view pathInTrash, const Date& deletionDate)
{
    const auto seconds = static_cast<std::time_t>(deletionDate.unixTime());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    // The time is local and carries no zone. With a four-digit year it takes 19 characters, well
    // within the buffer.
    const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + percentEscaped(pathInTrash) + "\nDeletionDate=" + std::string(date, length) + "\n";
}

Expected<TrashSlot> reserveTrashSlot(const fs::path& file, const TrashUser& user, const Date& deletionDate)
{
    struct stat info {};
    // lstat, so that a symbolic link is handled as an item of its own: its device counts, not its
    // target's, and a dangling link is accepted.
    if (::lstat(file.c_str(), &info) != 0)
        return failPosix("look at " + file.string());
    if (!file.is_absolute() || !file.has_filename())
        return failPosix(EINVAL, "trash " + file.string());

    fs::path trash;
    std::string pathInTrash;
    const auto homeDevice = user.dataHome.empty() ? std::nullopt : deviceOf(user.dataHome);
    // The devices must match because a rename cannot cross file systems. deviceOf also answers for
    // a data folder that does not exist yet.
    if (homeDevice && *homeDevice == info.st_dev) {
        trash = user.dataHome / "Trash";
        OV_TRY(ensureTrash(trash, user.uid, true));
        // The home Trash records the absolute path; the Trash of a mount records it relative to
        // the mount's top, so the entry stays right when the volume is mounted elsewhere.
        pathInTrash = file.string();
    } else {
        const fs::path top = topDirectoryOf(file, info.st_dev);
        trash = top / (".Trash-" + std::to_string(user.uid));
        // No parents to make: `top` is a folder the file already lies under. Whatever the cause,
        // the caller sees kNoTrashForFile with the reason in its text.
        if (auto made = ensureTrash(trash, user.uid, false); !made)
            return trashError(kNoTrashForFile, "No Trash can take " + file.string() + ": " + made.error().reason);
        pathInTrash = file.lexically_relative(top).string();
    }

    const std::string name = file.filename().string();
    const std::string text = trashInfoText(pathInTrash, deletionDate);
    for (int n = 0; n < kMaxNameTries; ++n) {
        // "a.txt" is tried first, then "a.txt.1", "a.txt.2" and so on up to "a.txt.99999".
        const std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
        TrashSlot slot{trash, trash / "files" / candidate, trash / "info" / (candidate + ".trashinfo")};
        // O_EXCL makes creating the file and claiming the name one step: of two processes that try
        // the same name, one gets EEXIST and moves on to the next number.
        const int fd = ::open(slot.infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return failPosix("create " + slot.infoFile.string());
        }
        struct stat taken {};
        // lstat also sees a dangling link, which a plain stat would report as missing.
        if (::lstat(slot.destination.c_str(), &taken) == 0) {
            // A file without its info file: leave it, try the next name.
            ::close(fd);
            ::unlink(slot.infoFile.c_str());
            continue;
        }
        // A short write counts as a failure, so no slot goes out with half an info file. The
        // descriptor is closed in either case.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            // Kept before the unlink, which may change errno.
            const int error = errno;
            ::unlink(slot.infoFile.c_str());
            return failPosix(error, "write " + slot.infoFile.string());
        }
        return slot;
    }
    return trashError(kNoFreeName, "The Trash has no free name for " + file.filename().string() + ".");
}

void releaseTrashSlot(const TrashSlot& slot)
{
    ::unlink(slot.infoFile.c_str());
}

bool isInTrashFolder(const std::filesystem::path& path)
{
    std::vector<std::string> components;
    // "." and ".." are resolved in the text only: the path need not exist, and links are not
    // followed.
    for (const std::filesystem::path& component : path.lexically_normal())
        components.push_back(component.string());
    // The last component is the item itself: it must lie below the Trash folder.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string& name = components[i];
        if (name == ".Trash")
            return true;
        // ".Trash-" has 7 characters, so at least one digit must follow and nothing but digits:
        // ".Trash-1000" counts, ".Trash-" and ".Trash-old" do not.
        if (name.starts_with(".Trash-") && name.size() > 7 &&
            name.find_first_not_of("0123456789", 7) == std::string::npos)
            return true;
        // The name "Trash" is common, so it counts only below ".local/share". Testing i >= 2 first
        // keeps both look-backs inside the list.
        if (i >= 2 && name == "Trash" && components[i - 1] == "share" && components[i - 2] == ".local")
            return true;
    }
    return false;
}

}  // namespace ov
