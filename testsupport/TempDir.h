// A private temporary folder for one test: made with mkdtemp (mode 0700) under /tmp with a short
// name, so Unix socket paths below it stay well under the 107-byte limit, and removed with
// everything in it when the object goes away. Not thread-safe; one per test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ov::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ovt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `contents` to the file `name` below the folder (parents made) and returns its path.
    std::filesystem::path writeFile(std::string_view name, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace ov::testing
