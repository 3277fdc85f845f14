// For tests that mount a real volume: run in a forked child as root, they move into a mount
// namespace of their own (so no other process sees their mounts) and attach an ext4 image file to
// a loop device. A child that cannot do either exits with kLoopUnavailableExit, which the parent
// turns into a skipped test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ov::testing {

inline constexpr int kLoopUnavailableExit = 77;

// Moves the calling process into a mount namespace whose mounts are all private; exits with
// kLoopUnavailableExit (after a message) when that is refused.
void enterPrivateMountNamespaceOrExit();

// Makes an 8 MiB ext4 file system in the new file `image` with the UUID (and the label, when one
// is given) and attaches it to a free loop device, whose path it returns; exits with
// kLoopUnavailableExit (after a message) when mkfs or losetup cannot do that here.
std::string attachExt4ImageOrExit(const std::filesystem::path& image, std::string_view uuid,
                                  std::string_view label = {});

// Detaches the loop device; a failure is ignored (the device goes when its image is removed).
void detachLoopDevice(const std::string& device);

}  // namespace ov::testing
