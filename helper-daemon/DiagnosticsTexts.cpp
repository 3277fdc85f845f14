#include "helper-daemon/DiagnosticsTexts.h"

#include "platform/plist/Utf8.h"
#include "platform/security/authorization/Polkit.h"

#include <fmt/format.h>

#include <array>

namespace ov {
namespace {

// The header lines crontab writes above every table.
constexpr std::array<std::string_view, 3> kCronHeaderPrefixes = {"# DO NOT EDIT THIS", "# (/tmp/", "# (Cron version"};

// The names the crash-report folders have always been searched for.
constexpr std::array<std::string_view, 2> kCrashReportPrefixes = {"Orvanta", "panic-full"};

// The executable names of the product's programs.
constexpr std::array<std::string_view, 6> kProgramNames = {
    "OrvantaHelperTool", "OrvantaHelperToolUpdater", "Orvanta", "Orvanta UI Helper", "Quarn", "Orvanta Diagnostics"};

// The kernel keeps a process name of at most 15 bytes.
constexpr std::size_t kKernelNameLength = 15;

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

bool isDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An apport report "<executable path, / as _>.<uid>.crash" of one of the programs.
bool isApportReportOfProgram(std::string_view name)
{
    constexpr std::string_view kSuffix = ".crash";
    if (!name.ends_with(kSuffix))
        return false;
    name.remove_suffix(kSuffix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !isDigits(name.substr(dot + 1)))
        return false;
    const std::string_view executable = name.substr(0, dot);
    for (std::string_view program : kProgramNames) {
        if (executable.size() > program.size() && executable.ends_with(program) &&
            executable[executable.size() - program.size() - 1] == '_')
            return true;
    }
    return false;
}

// systemd-coredump's escape of a name in a file name: "\xNN" for backslashes, dots, slashes and
// bytes outside printable ASCII; `escapeBlanks` escapes blanks too (systemd releases differ).
std::string coredumpEscaped(std::string_view name, bool escapeBlanks)
{
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '.' || c == '/' || byte < 0x20 || byte >= 0x7f || (escapeBlanks && c == ' '))
            out += fmt::format("\\x{:02x}", byte);
        else
            out.push_back(c);
    }
    return out;
}

// A systemd-coredump file "core.<name>.<uid>.<boot id>.<pid>.<time>[.<compression>]" of one of
// the programs.
bool isCoredumpOfProgram(std::string_view name)
{
    for (std::string_view program : kProgramNames) {
        const std::string_view kernelName = program.substr(0, kKernelNameLength);
        for (bool escapeBlanks : {false, true}) {
            const std::string prefix = "core." + coredumpEscaped(kernelName, escapeBlanks) + ".";
            if (name.starts_with(prefix))
                return true;
        }
    }
    return false;
}

}  // namespace

std::string diagnosticsFolderName(std::string_view kind, std::uint64_t reference)
{
    return fmt::format("Orvanta3-{}-{}", kind, reference);
}

std::string diagnosticsReportName(std::uint64_t reference)
{
    return fmt::format("Orvanta Diagnostics {}.plist", reference);
}

std::vector<std::string> cronTableLines(std::string_view text)
{
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    std::vector<std::string> lines;
    while (true) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        bool header = false;
        for (std::string_view prefix : kCronHeaderPrefixes)
            header = header || line.starts_with(prefix);
        if (!header)
            lines.push_back(displayableUtf8(line));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

bool isProductCrashReport(std::string_view relativePath, std::string_view vendorPrefix)
{
    for (std::string_view prefix : kCrashReportPrefixes) {
        if (relativePath.starts_with(prefix))
            return true;
    }
    const std::string vendorOwn = std::string(vendorPrefix) + ".Orvanta.";
    if (relativePath.starts_with(vendorOwn))
        return true;
    const auto slash = relativePath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
    return isApportReportOfProgram(name) || isCoredumpOfProgram(name);
}

Dictionary polkitActionDescription(std::string_view pkactionOutput)
{
    Dictionary description;
    for (const auto& [key, value] : authorization::pkactionFields(pkactionOutput)) {
        if (key == "description" || key == "implicit any" || key == "implicit inactive" || key == "implicit active")
            description.set(key, Value(displayableUtf8(value)));
    }
    return description;
}

}  // namespace ov
