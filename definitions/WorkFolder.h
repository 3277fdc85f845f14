// A private work folder of one update step: made with mkdtemp (mode 0700, a fresh name) beside the
// engine's database folder, so that it is on the same file system and every install from it is a
// rename, and removed with everything in it when the object goes away (links are removed, never
// followed). Move-only; one thread.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>

namespace ov {

class WorkFolder {
public:
    // "<parent of databaseFolder>/.Orvantadefs.XXXXXX".
    [[nodiscard]] static Expected<WorkFolder> create(const std::filesystem::path& databaseFolder);
    // The folder the work folder would be made in, for messages about a failure to make it.
    static std::filesystem::path parentFor(const std::filesystem::path& databaseFolder);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

}  // namespace ov
