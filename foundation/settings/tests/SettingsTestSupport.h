// Fixtures of the settings tests: a settings folder under a temporary root, standard error
// captured into a file, and the daemon's two settings commands served from the real store under
// that root (the daemon itself is not part of this library), with replies that a test may hold back
// and release in any order.
#pragma once

#include "foundation/settings/OVSettingsCommands.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace ov::testing {

// A temporary root with the settings folder and its Users subfolder made.
struct SettingsRoot {
    SettingsRoot() : paths(dir.path())
    {
        std::filesystem::create_directories(paths.settingsUsers());
    }

    std::filesystem::path forcedFile() const { return paths.settings() / "override.plist"; }
    std::filesystem::path globalFile() const { return paths.settings() / "global.plist"; }
    std::filesystem::path userFile(std::string_view user) const
    {
        return paths.settingsUsers() / (std::string(user) + ".plist");
    }

    // Every path below the root, for checking that nothing was created.
    std::set<std::filesystem::path> tree() const
    {
        std::set<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            entries.insert(entry.path());
        return entries;
    }

    TempDir dir;
    Paths paths;
};

inline void writeSettingsFile(const std::filesystem::path& file, const Dictionary& settings,
                              PropertyListFormat format = PropertyListFormat::Xml)
{
    ASSERT_TRUE(writePropertyListFile(file, Value(settings), format));
}

inline void writeRawFile(const std::filesystem::path& file, std::string_view bytes)
{
    std::filesystem::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

inline std::optional<Dictionary> readSettingsFile(const std::filesystem::path& file)
{
    auto value = readPropertyListFile(file);
    if (!value || !value->asDictionary())
        return std::nullopt;
    return *value->asDictionary();
}

inline std::size_t countOccurrences(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The two settings commands answered from the store under `paths`, as the daemon answers them:
// a nil user reads the forced settings. Each answer is read (or written) when the command comes
// and delivered on a background thread, at once or, while holdReplies is set, when released.
// Commands come on the main queue, so the counters and held replies belong to it.
class StoreCommands final : public OVSettingsCommands {
public:
    explicit StoreCommands(Paths paths) : paths_(std::move(paths)) {}

    void getSettingsForUser(const std::optional<std::string>& user, GetReply reply) override
    {
        ++gets;
        if (failure) {
            deliver([reply = std::move(reply), failure = *failure]() mutable { reply(std::unexpected(failure)); });
            return;
        }
        auto answer = user ? OVUtils::settingsForUser(*user, paths_) : OVUtils::settingsForForcedOverride(paths_);
        deliver([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    }

    void writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply) override
    {
        written.push_back(settings);
        if (failure) {
            deliver([reply = std::move(reply), failure = *failure]() mutable { reply(std::unexpected(failure)); });
            return;
        }
        auto result = OVUtils::writeSettings(settings, user, paths_);
        std::optional<Error> error = result ? std::nullopt : std::optional<Error>(result.error());
        deliver([reply = std::move(reply), error = std::move(error)]() mutable { reply(std::move(error)); });
    }

    // Delivers the held reply at `index` (in the order the commands came).
    void release(std::size_t index = 0)
    {
        ASSERT_LT(index, held.size());
        auto task = std::move(held[index]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        post(std::move(task));
    }

    int deliveredCount() const { return delivered_->load(); }

    bool holdReplies = false;
    std::optional<Failure> failure;  // every command fails so while set
    std::vector<dispatch::Task> held;
    int gets = 0;
    std::vector<Dictionary> written;

private:
    void deliver(dispatch::Task task)
    {
        if (holdReplies)
            held.push_back(std::move(task));
        else
            post(std::move(task));
    }
    void post(dispatch::Task task)
    {
        dispatch::globalQueue().async([delivered = delivered_, task = std::move(task)]() mutable {
            task();
            ++*delivered;
        });
    }

    Paths paths_;
    std::shared_ptr<std::atomic<int>> delivered_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace ov::testing
