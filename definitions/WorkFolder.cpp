#include "definitions/WorkFolder.h"

#include "platform/files/TempFolder.h"

#include <system_error>

namespace ov {

std::filesystem::path WorkFolder::parentFor(const std::filesystem::path& databaseFolder)
{
    const auto folder = databaseFolder.has_filename() ? databaseFolder : databaseFolder.parent_path();
    return folder.parent_path();
}

Expected<WorkFolder> WorkFolder::create(const std::filesystem::path& databaseFolder)
{
    OV_TRY_ASSIGN(path, makePrivateTempFolder(".Orvantadefs", parentFor(databaseFolder)));
    return WorkFolder(std::move(path));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_))
{
    other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

WorkFolder::~WorkFolder()
{
    remove();
}

void WorkFolder::remove()
{
    if (path_.empty())
        return;
    std::error_code ignored;  // a folder that cannot be removed is left; nothing else depends on it
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace ov
