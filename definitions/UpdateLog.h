// The update log ("Orvanta-update.log" in the product's Logs folder): a plain text file the run
// appends its lines to. Opened without following a link at its name and created with mode 0644
// when missing. When it cannot be opened the run goes on without it. Move-only; one thread.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <string_view>

namespace ov {

class UpdateLog {
public:
    UpdateLog() = default;
    UpdateLog(UpdateLog&& other) noexcept;
    UpdateLog& operator=(UpdateLog&& other) noexcept;
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;
    ~UpdateLog();

    // Creates the file (and its folder) when it does not exist; an existing file is not touched.
    [[nodiscard]] static Expected<void> createIfMissing(const std::filesystem::path& file);
    [[nodiscard]] Expected<void> openForAppending(const std::filesystem::path& file);
    bool isOpen() const { return fd_ >= 0; }
    // Appends the bytes in one write.
    [[nodiscard]] Expected<void> append(std::string_view bytes);
    void close();

private:
    int fd_ = -1;
};

}  // namespace ov
