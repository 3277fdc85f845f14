// Sends this process's standard error to a file while the object lives, so a test can read what
// was logged. One at a time per process; not thread-safe.
#pragma once

#include "testsupport/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace ov::testing {

class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        file_ = dir_ / "stderr";
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far, while the capture goes on.
    std::string peek() const { return readFile(file_); }

    // Restores standard error and returns everything written to it meanwhile.
    std::string text()
    {
        restore();
        return readFile(file_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace ov::testing
