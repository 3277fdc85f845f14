// Fixtures for the scan-log store tests: driving the main queue, capturing the process's log
// lines, and editing a store file behind the logger's back.
#pragma once

#include "foundation/data/SqliteDatabase.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ov::testing {

// Runs the main queue until every task queued before the call has run.
inline void settleMainQueue()
{
    bool done = false;
    dispatch::mainQueue().async([&] { done = true; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(20)));
}

// Sends standard error (where the log lines go) to a file while it lives.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& file)
        : file_(file)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~LogCapture() { stop(); }

    // The lines written so far; standard error goes back to where it was.
    std::string stop()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::FILE* in = std::fopen(file_.c_str(), "rb");
        std::string text;
        if (!in)
            return text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
        return text;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// Runs fixed SQL on a store file with a connection of its own (keeping the WAL files, as the
// store does).
inline void editStore(const std::filesystem::path& file, std::string_view sql)
{
    auto database = SqliteDatabase::open(file, SqliteDatabase::OpenMode::ReadWrite, true);
    ASSERT_TRUE(database) << database.error().reason;
    ASSERT_TRUE((*database)->setPersistentWal(true));
    auto done = (*database)->execute(sql);
    ASSERT_TRUE(done) << done.error().reason;
}

}  // namespace ov::testing
