// The next state of the engine's database folder, made complete beside it and then made current
// in one step that no reader and no crash can see half done.
//
// create() makes a work folder beside the database folder (same file system) holding "set": a
// folder with the database folder's owner and mode and a hard link of every file in it (links as
// links, folders likewise), so that the staged set starts as the installed one at the cost of a
// few directory entries. A run then installs, replaces and removes files in the staged folder
// only, telling it each name (noteInstalled, noteRemoved). makeCurrent() syncs every file put in,
// then the folder, and swaps the staged folder with the database folder by one
// renameat2(RENAME_EXCHANGE): before it the old set is in force, after it the new one, whole. The
// old set then lies in the work folder and goes with it. A process killed before the swap leaves
// only its work folder, which the next start of the daemon removes (WorkFolder::removeAbandoned);
// one killed after it, the new set and the same.
//
// A file system that cannot rename-exchange gets the changed files renamed in one by one. One
// thread; never follows a link in the database folder.
#pragma once

#include "definitions/WorkFolder.h"
#include "platform/error/Error.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace ov {

class StagedDatabaseFolder {
public:
    // The name of the staged folder inside its work folder.
    static constexpr std::string_view kStagedFolderName = "set";

    // Fails when the database folder is missing, is not a folder, or lies on another file system
    // than its parent (a mount point), where no folder can be swapped for it.
    [[nodiscard]] static Expected<StagedDatabaseFolder> create(const std::filesystem::path& databaseFolder);

    StagedDatabaseFolder(StagedDatabaseFolder&&) noexcept = default;
    StagedDatabaseFolder& operator=(StagedDatabaseFolder&&) noexcept = default;

    // The staged folder: where the run reads and writes the database files.
    const std::filesystem::path& path() const { return staged_; }
    // The run's own work folder (holds the staged folder; steps may work inside it).
    const WorkFolder& workFolder() const { return work_; }

    // `name` (a file directly in the staged folder) was put there or replaced.
    void noteInstalled(std::string_view name);
    // `name` was removed from the staged folder.
    void noteRemoved(std::string_view name);
    bool hasChanges() const { return !installed_.empty() || !removed_.empty(); }

    // Makes the staged set the installed one (nothing happens without changes). Afterwards path()
    // names the previous set until the object goes.
    [[nodiscard]] Expected<void> makeCurrent();

private:
    StagedDatabaseFolder(WorkFolder work, std::filesystem::path live, std::filesystem::path staged)
        : work_(std::move(work)), live_(std::move(live)), staged_(std::move(staged))
    {
    }
    [[nodiscard]] Expected<void> renameEachInPlace();

    WorkFolder work_;
    std::filesystem::path live_;
    std::filesystem::path staged_;
    std::set<std::string, std::less<>> installed_;
    std::set<std::string, std::less<>> removed_;
};

}  // namespace ov
