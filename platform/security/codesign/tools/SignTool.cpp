// ov-sign: writes the detached code signature of one executable.
//
//   ov-sign --key KEY.pem --certificate LEAF.pem [--chain INTERMEDIATES.pem] [--output FILE.sig] EXECUTABLE
//
// The signature goes to "<EXECUTABLE>.sig" unless --output names another file. Exit status 0 on
// success, 1 on a failure (with one line on standard error), 2 on a usage error.
#include "platform/security/codesign/CodeSigner.h"

#include <cstdio>
#include <fmt/format.h>
#include <string_view>

int main(int argc, char** argv)
{
    ov::codesign::SigningIdentityFiles identity;
    std::filesystem::path output;
    std::filesystem::path executable;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* next = nullptr;
        if (argument == "--key" && (next = value()))
            identity.privateKey = next;
        else if (argument == "--certificate" && (next = value()))
            identity.certificate = next;
        else if (argument == "--chain" && (next = value()))
            identity.chain = next;
        else if (argument == "--output" && (next = value()))
            output = next;
        else if (!argument.starts_with("--") && executable.empty())
            executable = argument;
        else {
            fmt::print(stderr, "usage: ov-sign --key KEY --certificate CERT [--chain CHAIN] [--output SIG] FILE\n");
            return 2;
        }
    }
    if (identity.privateKey.empty() || identity.certificate.empty() || executable.empty()) {
        fmt::print(stderr, "usage: ov-sign --key KEY --certificate CERT [--chain CHAIN] [--output SIG] FILE\n");
        return 2;
    }
    auto written = ov::codesign::writeSignature(executable, identity, output);
    if (!written) {
        fmt::print(stderr, "ov-sign: {}: {}\n", executable.string(), written.error().reason);
        return 1;
    }
    return 0;
}
