// Builds offline definitions containers for tests with libzip: members enciphered with the ZIP
// format's traditional password encryption, optionally a link member, and names that libzip
// itself would refuse (a duplicate) patched in afterwards. Throws std::runtime_error on failure.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ov::testing {

struct ContainerMember {
    std::string name;
    std::string contents;  // for a link member: its target
    bool isLink = false;
};

void writeContainer(const std::filesystem::path& file, const std::vector<ContainerMember>& members,
                    const std::string& password);

// Replaces every occurrence of `from` in the file's bytes by `to` (of the same length).
void patchBytes(const std::filesystem::path& file, const std::string& from, const std::string& to);

}  // namespace ov::testing
