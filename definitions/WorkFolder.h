// A private work folder of the definitions updates: made with mkdtemp (mode 0700, a fresh name)
// beside the engine's database folder, so that it is on the same file system and every install
// from it is a rename, and removed with everything in it when the object goes away (links are
// removed, never followed). While the object lives it holds an exclusive flock on the folder: that
// lock is what marks the folder as owned by a run, so that a folder left by a killed process (whose
// lock the kernel dropped) can be told from one in use and removed (removeAbandoned). Move-only;
// one thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace ov {

class WorkFolder {
public:
    // The name of every work folder begins with this (mkdtemp adds the rest).
    static constexpr std::string_view kNamePrefix = ".Orvantadefs.";

    // "<parent of databaseFolder>/.Orvantadefs.XXXXXX".
    [[nodiscard]] static Expected<WorkFolder> create(const std::filesystem::path& databaseFolder);
    // The folder the work folder would be made in, for messages about a failure to make it.
    static std::filesystem::path parentFor(const std::filesystem::path& databaseFolder);
    // Removes every work folder beside `databaseFolder` that no live object owns (one whose lock can
    // be taken), with everything in it; returns the paths removed. A link or a file of that name is
    // left alone.
    static std::vector<std::filesystem::path> removeAbandoned(const std::filesystem::path& databaseFolder);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The folder's own descriptor (the one holding the lock).
    int descriptor() const { return lock_.get(); }

private:
    WorkFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    void remove();

    std::filesystem::path path_;
    UniqueFd lock_;
};

}  // namespace ov
