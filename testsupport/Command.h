// Runs a command-line tool (openssl, python3) for a test fixture: an argument vector, never a
// shell line; stdin from /dev/null; stdout captured; stderr kept aside and shown only when the tool
// fails. Waits for the exit. Throws std::runtime_error when the tool cannot be started or exits
// with a status other than 0, so a broken fixture fails the test loudly.
#pragma once

#include <string>
#include <vector>

namespace ov::testing {

// argv[0] is looked up in PATH. Returns the tool's standard output.
std::string runCommand(const std::vector<std::string>& argv);

}  // namespace ov::testing
