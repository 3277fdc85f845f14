#include "testsupport/TempDir.h"

#include "testsupport/BenchCleanup.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ov::testing {

TempDir::TempDir(std::string_view prefix)
{
    std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);  // test fixture: fail loudly
    path_ = buffer.data();
    BenchCleanup::removeAtEnd(path_);  // a benchmark's folders go even when it fails
}

TempDir::~TempDir()
{
    std::error_code ignored;  // a test that left an unremovable file must not crash the runner
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::writeFile(std::string_view name, std::string_view contents) const
{
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ov::testing
