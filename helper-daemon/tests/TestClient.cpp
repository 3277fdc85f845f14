// A client of the helper daemon for its tests and benchmark, built under the executable names the
// daemon tells apart ("Quarn", "Orvanta", "Orvanta UI Helper", "Orvanta Diagnostics"). It
// connects, serves the call-backs by printing one line each to standard output, runs the actions
// named on its command line in order and then stays connected until it is killed.
//
// Like every client of the daemon it makes itself non-dumpable first thing, so no other process
// of its user may trace it or open its memory; --dumpable undoes that before it connects, and the
// action "dumpable" after, for the daemon's refusals of such a client.
//
//   <client> --socket PATH [--satellite yes|no|silent] [--dumpable] [ACTION...]
//   ACTION: version (prints "version <text>"), quit (sends quitHelperTool),
//           dumpable (makes the process dumpable again; prints "dumpable"),
//           wait-fifo:PATH (waits until a writer has opened the named pipe PATH and closed it
//           again; prints "waited"),
//           count:ID:PATH[,PATH...] (countFilesToBeScanned: with this process's authorization
//           form; prints "count ID <total> nil" or "count ID <total> <domain> <code>"),
//           auth:count|disableVigrel|uninstall:own|short|other (the command with this process's authorization
//           form, a 31-byte one, or the parent process's form; prints "auth <command> <form> granted"
//           or "auth <command> <form> <domain> <code>"),
//           get-settings:..., write-settings:..., toggle:... (the settings actions, see below),
//           scan:... (the scan actions, see below),
//           diagnostics:... (the diagnostics action, see below),
//           system-scan:CALLER (runSystemScanFromCallerApp: with CALLER; prints "sent system-scan"),
//           delete-system:ID (deleteSystemInfectionID:; prints "deleted ID nil" or
//           "deleted ID <domain> <code>"),
//           prune:DAYS (pruneLogEntriesOlderThan:; prints "pruned nil" or "pruned <domain> <code>"),
//           fork-send (on a second, raw connection: one call, then a fork whose child sends a call
//           on the same socket; the child prints "child answered" or "child ended" and exits)
//
// Lines: "asked satellite", "callback <selector> [values] t=<monotonic ns>", "version <text>",
// "error <reason>", "interrupted", "invalidated", and those of the actions.
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/FrameCodec.h"
#include "platform/xpc/PeerIdentity.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ov;
using namespace ov::protocols;

void printLine(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// A path or name as one field of a printed line: "%", "|" and the control characters (line
// breaks above all) become "%XX", which the tests turn back.
std::string field(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '%' || byte == '|' || byte < 0x20 || byte == 0x7F)
            out += fmt::format("%{:02X}", byte);
        else
            out.push_back(c);
    }
    return out;
}

void printCallback(std::string_view selector, const std::string& values = {})
{
    printLine(fmt::format("callback {}{}{} t={}", selector, values.empty() ? "" : " ", values, monotonicNanoseconds()));
}

class Client : public HelperRepliesProtocol {
public:
    std::string satellite = "no";

    void loggerDidSaveDBCalledFromHelperTool() override { printCallback("loggerDidSaveDBCalledFromHelperTool"); }
    void updateProgressWithPercentDone(std::int64_t percent, std::string scanID) override
    {
        printCallback("updateProgressWithPercentDone:forScan:", fmt::format("{} {}", percent, scanID));
    }
    void updateProgressForDefsUpdateWithPercentDone(Number percent, std::optional<std::string> message) override
    {
        printCallback("updateProgressForDefsUpdateWithPercentDone:andMessage:",
                      fmt::format("{} {}", percent.doubleValue(), message.value_or("(nil)")));
    }
    void defsUpdateFailed() override { printCallback("defsUpdateFailed"); }
    void defsUpdateFinishedWithResult(std::uint64_t result) override
    {
        printCallback("defsUpdateFinishedWithResult:", std::to_string(result));
    }
    void openReportsForDatabaseUpdate() override { printCallback("openReportsForDatabaseUpdate"); }
    // The scan call-backs.
    void filesFound(std::uint64_t count, std::string scanID) override
    {
        printCallback("filesFound:forScanID:", fmt::format("{} {}", count, scanID));
    }
    void scanStarted(std::string scanID) override { printCallback("scanStarted:", scanID); }
    // "(nil)", or the number of entries and the found system infection IDs ("3 7,9").
    void systemScanFinishedWithResults(std::optional<Dictionary> results) override
    {
        std::string found;
        if (const Dictionary* infections = results ? results->dictionaryFor("FoundInfections") : nullptr)
            for (const auto& [id, entry] : *infections)
                found += (found.empty() ? "" : ",") + id;
        printCallback("systemScanFinishedWithResults:",
                      results ? fmt::format("{} {}", results->size(), found.empty() ? "-" : found) : "(nil)");
    }
    void updateProgressForSystemScanWithPercentDone(double percent, std::string message) override
    {
        printCallback("updateProgressForSystemScanWithPercentDone:andMessage:", fmt::format("{} {}", percent, message));
    }
    void scanStartedWithPath(std::string scanID, std::optional<std::string> path) override
    {
        printCallback("scanStarted:withPath:", fmt::format("{} {}", scanID, path.value_or("(nil)")));
    }
    void scanFinishedWithStatus(std::string scanID, Number status) override
    {
        printCallback("scan:finishedWithStatus:", fmt::format("{} {}", scanID, status.integerValue().value_or(-999)));
    }
    void scanCrashed(std::string scanID, ov::Error error) override
    {
        printCallback("scan:crashed:", fmt::format("{} {}", scanID, error.code));
    }
    void updateProgressWithMessage(std::string message, std::string scanID) override
    {
        printCallback("updateProgressWithMessage:forScan:", fmt::format("{} {}", scanID, message));
    }
    void openReportsForScan(std::string scanID, std::optional<std::string> user) override
    {
        printCallback("openReportsForScan:forUser:", fmt::format("{} {}", scanID, user.value_or("(nil)")));
    }
    void reloadPreferencesCalledFromHelperTool(std::string user) override
    {
        printCallback("reloadPreferencesCalledFromHelperTool:", user);
    }
    // The detection call-backs: "<current path>|<original path>|<state>|<display name>|<signature>|<item ID>"
    // and "<signature>|<file>|<state>|<scan log ID>", "|"-separated since paths hold blanks, each
    // path and name as a field().
    void infectionFoundForScan(std::string, std::string scanID, std::int64_t scanLogID, std::string currentPath,
                               std::string originalPath, std::int64_t currentState, std::string displayName,
                               std::string infectionName, std::optional<std::string>, std::string itemID) override
    {
        printCallback("infectionFound:forScan:scanLogID:withCurrentPath:",
                      fmt::format("{} {} {}|{}|{}|{}|{}|{}", scanID, scanLogID, field(currentPath), field(originalPath),
                                  currentState, field(displayName), infectionName, itemID));
    }
    void infectionFoundInfectionName(std::string, std::string infectionName, std::string file, std::int64_t status,
                                     std::int64_t scanLogID) override
    {
        printCallback("infectionFound:infectionName:inFile:withStatus:andScanLogID:",
                      fmt::format("{}|{}|{}|{}", infectionName, field(file), status, scanLogID));
    }
    void determineIfSatellite(Reply<std::optional<ov::Error>, bool> reply) override
    {
        printLine("asked satellite");
        if (satellite == "silent") {
            parked_.push_back(std::move(reply));  // never answered while the client lives
            return;
        }
        reply.send(std::nullopt, satellite == "yes");
    }

private:
    std::deque<Reply<std::optional<ov::Error>, bool>> parked_;
};

// The authorization form an action sends.
std::optional<Data> formFor(std::string_view form)
{
    if (form == "short")
        return Data(31, 1);
    Expected<authorization::ExternalForm> made = std::unexpected(Error{"test", 0, "unknown form"});
    if (form == "own") {
        made = authorization::makeExternalFormForThisProcess();
    } else if (form == "other") {
        const pid_t parent = ::getppid();
        made = authorization::makeExternalForm({parent, xpc::processStartTime(parent).value_or(0), ::getuid()});
    }
    if (!made)
        return std::nullopt;
    return Data(made->begin(), made->end());
}

std::string authResult(std::string_view command, std::string_view form, const std::optional<ov::Error>& error)
{
    // Only the authorization layer's statuses are of this domain; the failures a command replies
    // once its right is granted are not.
    if (!error || error->domain != "NSOSStatusErrorDomain")
        return fmt::format("auth {} {} granted", command, form);
    return fmt::format("auth {} {} {} {}", command, form, error->domain, error->code);
}

int rawConnect(const std::string& socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // The daemon greets first; a client's first frame echoes the greeting. Exactly that frame
    // is read, so what follows it stays in the socket for awaitReply.
    std::vector<std::uint8_t> greeting(xpc::kFrameHeaderSize);
    if (::recv(fd, greeting.data(), greeting.size(), MSG_WAITALL) == static_cast<ssize_t>(greeting.size())) {
        auto length = xpc::frameBodyLength(std::span<const std::uint8_t, xpc::kFrameHeaderSize>(greeting.data(), 4), {});
        if (length) {
            greeting.resize(xpc::kFrameHeaderSize + *length);
            const bool read = ::recv(fd, greeting.data() + xpc::kFrameHeaderSize, *length, MSG_WAITALL) ==
                              static_cast<ssize_t>(*length);
            auto message = read ? xpc::decodeFrameBody(std::span(greeting).subspan(xpc::kFrameHeaderSize), {}, {})
                                : ov::Expected<xpc::Message>(std::unexpected(ov::Error{"test", 0, "short read"}));
            if (message && message->kind == xpc::MessageKind::Greeting &&
                ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size()))
                return fd;
        }
    }
    ::close(fd);
    return -1;
}

bool sendVersionCall(int fd, std::uint64_t id)
{
    auto frame = xpc::encodeFrame(xpc::Message{xpc::MessageKind::Call, id, "getVersionWithReply:", {}, {}}, {});
    return frame && ::send(fd, frame->bytes.data(), frame->bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(frame->bytes.size());
}

// Reads frames until a reply arrives (true) or the stream ends or breaks (false).
bool awaitReply(int fd)
{
    std::vector<std::uint8_t> buffer;
    while (true) {
        while (buffer.size() >= xpc::kFrameHeaderSize) {
            auto length = xpc::frameBodyLength(std::span<const std::uint8_t, xpc::kFrameHeaderSize>(buffer.data(), 4), {});
            if (!length)
                return false;
            if (buffer.size() < xpc::kFrameHeaderSize + *length)
                break;
            auto message = xpc::decodeFrameBody(std::span(buffer).subspan(xpc::kFrameHeaderSize, *length), {}, {});
            if (message && message->kind == xpc::MessageKind::Reply)
                return true;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(xpc::kFrameHeaderSize + *length));
        }
        std::uint8_t chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0)
            return false;
        buffer.insert(buffer.end(), chunk, chunk + count);
    }
}

void forkAndSend(const std::string& socket)
{
    const int fd = rawConnect(socket);
    if (fd < 0 || !sendVersionCall(fd, 1) || !awaitReply(fd)) {
        printLine("error the raw connection was not served");
        return;
    }
    printLine("raw answered");
    const pid_t child = ::fork();
    if (child == 0) {
        const bool answered = sendVersionCall(fd, 2) && awaitReply(fd);
        printLine(answered ? "child answered" : "child ended");
        ::_exit(0);
    }
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    ::close(fd);
}

// ---- the settings actions ----
//   get-settings:USER        prints "settings USER nil" or "settings USER <binary plist in hex>"
//   write-settings:USER:HEX  prints "wrote USER ok" or "wrote USER <domain> <code> <reason>"
//   toggle:community|analytics:on|off (with this process's authorization form)
//                            prints "toggle <which> ok" or "toggle <which> <domain> <code>"
// USER "-" is nil.

std::optional<std::string> userArgument(std::string_view text)
{
    return text == "-" ? std::nullopt : std::optional<std::string>(text);
}

Dictionary dictionaryFromHex(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    return parsePropertyListDictionary(bytes).value_or(Dictionary{});
}

std::string hexOf(const Dictionary& dictionary)
{
    auto bytes = serializePropertyList(Value(dictionary), PropertyListFormat::Binary);
    std::string hex;
    for (std::uint8_t byte : bytes.value_or(Data{}))
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// Runs `action` when it is a settings action, then `next`; false for any other action.
bool runSettingsAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    const auto firstColon = action.find(':');
    const std::string verb = action.substr(0, firstColon);
    const std::string rest = firstColon == std::string::npos ? "" : action.substr(firstColon + 1);
    if (verb == "get-settings") {
        daemon.getSettingsForUser(userArgument(rest), [rest, next](Expected<std::tuple<std::optional<Dictionary>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else
                printLine(fmt::format("settings {} {}", rest, std::get<0>(*answer) ? hexOf(*std::get<0>(*answer)) : "nil"));
            next();
        });
        return true;
    }
    if (verb == "write-settings") {
        const std::string user = rest.substr(0, rest.find(':'));
        const std::string hex = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
        daemon.writeSettings(dictionaryFromHex(hex), userArgument(user), [user, next](Expected<std::tuple<std::optional<Error>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<0>(*answer))
                printLine(fmt::format("wrote {} {} {} {}", user, failure->domain, failure->code, failure->reason));
            else
                printLine(fmt::format("wrote {} ok", user));
            next();
        });
        return true;
    }
    if (verb == "toggle") {
        const std::string which = rest.substr(0, rest.find(':'));
        const bool on = rest.ends_with(":on");
        auto form = authorization::makeExternalFormForThisProcess();
        const std::optional<Data> blob = form ? std::optional<Data>(Data(form->begin(), form->end())) : std::nullopt;
        auto done = [which, next](Expected<std::tuple<std::optional<Error>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<0>(*answer))
                printLine(fmt::format("toggle {} {} {}", which, failure->domain, failure->code));
            else
                printLine(fmt::format("toggle {} ok", which));
            next();
        };
        if (which == "community")
            daemon.toggleCommunityDefs(on, blob, std::move(done));
        else
            daemon.toggleMalwareAnalytics(on, blob, std::move(done));
        return true;
    }
    return false;
}

// "a,b" as {"a", "b"}; "" as {""}.
std::vector<std::string> commaSeparated(const std::string& list)
{
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

// ---- the scan actions ----
//   scan:ID:USER:PATH[,PATH...]  runScan: with this process's authorization form; USER "-" is the
//                                caller; prints "scan ID ok" or "scan ID <domain> <code>"
//   scan-with:ID|LOG|ARG;ARG...|PATH[,PATH...]
//                                the caller's own scan with the scan log LOG and the additional
//                                arguments (none when empty); prints "scan-with ID sent t=<ns>", then
//                                "scan ID ok t=<ns>" or "scan ID <domain> <code> t=<ns>"

std::vector<std::string> splitAt(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

bool runScanWithAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    const std::vector<std::string> fields = splitAt(action.substr(std::string_view("scan-with:").size()), '|');
    if (fields.size() != 4) {
        printLine("error scan-with needs ID|LOG|ARGS|PATHS");
        next();
        return true;
    }
    const std::string scanID = fields[0];
    const std::optional<std::string> log = fields[1].empty() ? std::nullopt : std::optional<std::string>(fields[1]);
    const std::vector<std::string> arguments = splitAt(fields[2], ';');
    printLine(fmt::format("scan-with {} sent t={}", scanID, monotonicNanoseconds()));
    daemon.runScan(scanID, "", splitAt(fields[3], ','), false, {}, {}, false, log, false, true, false,
                   arguments.empty() ? std::nullopt : std::optional<std::vector<std::string>>(arguments), "tests",
                   formFor("own"), [scanID, next](Expected<std::tuple<std::optional<Error>>> answer) {
                       if (!answer)
                           printLine("error " + answer.error().reason);
                       else if (const auto& failure = std::get<0>(*answer))
                           printLine(fmt::format("scan {} {} {} t={}", scanID, failure->domain, failure->code,
                                                 monotonicNanoseconds()));
                       else
                           printLine(fmt::format("scan {} ok t={}", scanID, monotonicNanoseconds()));
                       next();
                   });
    return true;
}

// Runs `action` when it is a scan action, then `next`; false for any other action.
bool runScanAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    if (action.starts_with("scan-with:"))
        return runScanWithAction(daemon, action, next);
    if (!action.starts_with("scan:"))
        return false;
    std::string rest = action.substr(5);
    const std::string scanID = rest.substr(0, rest.find(':'));
    rest = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    const std::string user = rest.substr(0, rest.find(':'));
    const std::string list = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    std::vector<std::string> paths = commaSeparated(list);
    daemon.runScan(scanID, user == "-" ? "" : user, std::move(paths), false, {}, {}, false, std::nullopt, false, true,
                   false, std::nullopt, "tests", formFor("own"), [scanID, next](Expected<std::tuple<std::optional<Error>>> answer) {
                       if (!answer)
                           printLine("error " + answer.error().reason);
                       else if (const auto& failure = std::get<0>(*answer))
                           printLine(fmt::format("scan {} {} {}", scanID, failure->domain, failure->code));
                       else
                           printLine(fmt::format("scan {} ok", scanID));
                       next();
                   });
    return true;
}

// ---- the definitions update actions ----
//   update, update-remove-first    updateVirusDefsRemoveOldDefsFirst: with NO / YES
//   update-from-file:PATH          updateDatabaseManuallyFromFile: with PATH
//   stop-update                    stopUpdatingVirusDefs (prints "sent stop-update")
// The three requests print "<action> nil|<domain> <code> <status> <version>" when answered.
bool runDefsUpdateAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    auto done = [action, next](Expected<std::tuple<std::optional<Error>, std::uint64_t, std::string>> answer) {
        if (!answer) {
            printLine("error " + answer.error().reason);
        } else {
            const auto& [failure, status, version] = *answer;
            const std::string name = action.substr(0, action.find(':'));
            printLine(fmt::format("{} {} {} {}", name,
                                  failure ? fmt::format("{} {}", failure->domain, failure->code) : std::string("nil"),
                                  status, version));
        }
        next();
    };
    if (action == "update" || action == "update-remove-first") {
        daemon.updateVirusDefsRemoveOldDefsFirst(action == "update-remove-first", std::move(done));
        return true;
    }
    if (action.starts_with("update-from-file:")) {
        daemon.updateDatabaseManuallyFromFile(action.substr(action.find(':') + 1), std::move(done));
        return true;
    }
    if (action == "stop-update") {
        auto sent = daemon.stopUpdatingVirusDefs();
        printLine(sent ? "sent stop-update" : "error " + sent.error().reason);
        next();
        return true;
    }
    return false;
}

// ---- the file-service actions ----
//   trash:PATH          prints "trashed <path in the Trash>" or "trash failed <domain> <code>"
//   move:SOURCE=>DEST   prints "moved ok" or "move failed <domain> <code>"
//   empty:FOLDER        prints "emptied ok" or "empty failed <domain> <code>"
bool runFileServiceAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : action.substr(colon + 1);
    const auto errorDone = [next](std::string what) {
        return [what, next](Expected<std::tuple<std::optional<Error>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<0>(*answer))
                printLine(fmt::format("{} failed {} {}", what, failure->domain, failure->code));
            else
                printLine(what == "move" ? "moved ok" : "emptied ok");
            next();
        };
    };
    if (verb == "trash") {
        daemon.trashFile(rest, [next](Expected<std::tuple<std::optional<std::filesystem::path>, std::optional<Error>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<1>(*answer))
                printLine(fmt::format("trash failed {} {}", failure->domain, failure->code));
            else
                printLine("trashed " + std::get<0>(*answer).value_or("(nil)").string());
            next();
        });
        return true;
    }
    if (verb == "move") {
        const auto arrow = rest.find("=>");
        daemon.moveFile(rest.substr(0, arrow), arrow == std::string::npos ? "" : rest.substr(arrow + 2),
                        errorDone("move"));
        return true;
    }
    if (verb == "empty") {
        daemon.emptyQuarantineDir(rest, errorDone("empty"));
        return true;
    }
    return false;
}

// ---- the diagnostics action ----
//   diagnostics:LOGS:REFERENCE:FORM:PATHS  collectDiagnostics: with the report {"Client": "test client"},
//                                         LOGS yes|no, REFERENCE a number ("." makes it a real),
//                                         FORM own|short|other, PATHS ","-separated (may be empty);
//                                         prints "diagnostics REFERENCE ok <archive path>" or
//                                         "diagnostics REFERENCE <domain> <code> <reason>"
bool runDiagnosticsAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    if (!action.starts_with("diagnostics:"))
        return false;
    std::string rest = action.substr(action.find(':') + 1);
    std::vector<std::string> fields;
    for (int field = 0; field < 3; ++field) {
        const std::size_t colon = rest.find(':');
        fields.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    fields.push_back(rest);
    const std::string reference = fields[1];
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < fields[3].size();) {
        const std::size_t comma = std::min(fields[3].find(',', at), fields[3].size());
        paths.push_back(fields[3].substr(at, comma - at));
        at = comma + 1;
    }
    const Number number = reference.find('.') != std::string::npos ? Number::real(std::stod(reference))
                                                                    : Number::integer(std::stoll(reference));
    daemon.collectDiagnostics(
        Dictionary{{"Client", Value("test client")}}, std::move(paths), fields[0] == "yes", number, formFor(fields[2]),
        [reference, next](Expected<std::tuple<std::optional<Error>, std::optional<std::string>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<0>(*answer))
                printLine(fmt::format("diagnostics {} {} {} {}", reference, failure->domain, failure->code, failure->reason));
            else
                printLine(fmt::format("diagnostics {} ok {}", reference, std::get<1>(*answer).value_or("(nil)")));
            next();
        });
    return true;
}

// ---- the system scan actions (see the top) ----
bool runSystemScanAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : action.substr(colon + 1);
    const auto printed = [next](std::string what) {
        return [what, next](Expected<std::tuple<std::optional<Error>>> answer) {
            if (!answer)
                printLine("error " + answer.error().reason);
            else if (const auto& failure = std::get<0>(*answer))
                printLine(fmt::format("{} {} {}", what, failure->domain, failure->code));
            else
                printLine(what + " nil");
            next();
        };
    };
    if (verb == "system-scan") {
        auto sent = daemon.runSystemScanFromCallerApp(rest);
        printLine(sent ? "sent system-scan" : "error " + sent.error().reason);
        next();
        return true;
    }
    if (verb == "delete-system") {
        daemon.deleteSystemInfectionID(std::stoll(rest), printed("deleted " + rest));
        return true;
    }
    if (verb == "prune") {
        daemon.pruneLogEntriesOlderThan(std::stoull(rest), printed("pruned"));
        return true;
    }
    return false;
}

// ---- the count action ----
//   count:ID:PATH[,PATH...]   prints "count ID <total> nil" or "count ID <total> <domain> <code>"
bool runCountAction(HelperToolProxy& daemon, const std::string& action, const std::function<void()>& next)
{
    if (!action.starts_with("count:"))
        return false;
    const std::string rest = action.substr(6);
    const std::string scanID = rest.substr(0, rest.find(':'));
    const std::string list = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    std::vector<std::string> paths = commaSeparated(list);
    daemon.countFilesToBeScanned(std::move(paths), std::nullopt, scanID, formFor("own"),
                                 [scanID, next](Expected<std::tuple<std::uint64_t, std::optional<Error>>> answer) {
                                     if (!answer)
                                         printLine("error " + answer.error().reason);
                                     else if (const auto& failure = std::get<1>(*answer))
                                         printLine(fmt::format("count {} {} {} {}", scanID, std::get<0>(*answer),
                                                               failure->domain, failure->code));
                                     else
                                         printLine(fmt::format("count {} {} nil", scanID, std::get<0>(*answer)));
                                     next();
                                 });
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything else: from here on only root may trace this process or read its memory.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    std::string socket;
    Client client;
    std::deque<std::string> actions;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--socket" && i + 1 < argc)
            socket = argv[++i];
        else if (argument == "--satellite" && i + 1 < argc)
            client.satellite = argv[++i];
        else if (argument == "--dumpable")
            (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        else
            actions.emplace_back(argument);
    }
    if (socket.empty()) {
        std::fputs("usage: client --socket PATH [--satellite yes|no|silent] [--dumpable] [version|quit]...\n", stderr);
        return 2;
    }

    xpc::ConnectionOptions options;
    options.queue = &dispatch::mainQueue();
    auto connection = xpc::Connection::connect(socket, options);
    connection->setExports(exportHelperRepliesProtocol(client));
    connection->setInterruptionHandler([] { printLine("interrupted"); });
    connection->setInvalidationHandler([] { printLine("invalidated"); });
    connection->resume();
    HelperToolProxy daemon(*connection);

    // Runs the actions one after the other, each after the previous one's answer.
    std::function<void()> next = [&] {
        if (actions.empty())
            return;
        const std::string action = actions.front();
        actions.pop_front();
        if (action == "version") {
            daemon.getVersion([&](Expected<std::tuple<std::string>> version) {
                printLine(version ? "version " + std::get<0>(*version) : "error " + version.error().reason);
                next();
            });
        } else if (action == "quit") {
            auto sent = daemon.quitHelperTool();
            printLine(sent ? "sent quit" : "error " + sent.error().reason);
            next();
        } else if (action.starts_with("auth:")) {
            const std::string spec = action.substr(5);
            const std::string command = spec.substr(0, spec.find(':'));
            const std::string form = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
            const std::optional<Data> blob = formFor(form);
            auto done = [command, form, &next](std::optional<ov::Error> error) {
                printLine(authResult(command, form, error));
                next();
            };
            if (command == "count") {
                daemon.countFilesToBeScanned({"/nonexistent"}, std::nullopt, "S", blob, [done, &next](auto answer) {
                    if (!answer) {
                        printLine("error " + answer.error().reason);
                        next();
                        return;
                    }
                    done(std::get<1>(*answer));
                });
            } else if (command == "uninstall") {
                // Kept settings: a granted form would remove the product under the daemon's root.
                daemon.uninstallRemoveSettings(false, blob, [done, &next](auto answer) {
                    if (!answer) {
                        printLine("error " + answer.error().reason);
                        next();
                        return;
                    }
                    done(std::get<0>(*answer));
                });
            } else {
                daemon.disableVigrelAuthorization(blob, [done, &next](auto answer) {
                    if (!answer) {
                        printLine("error " + answer.error().reason);
                        next();
                        return;
                    }
                    done(std::get<0>(*answer));
                });
            }
        } else if (action == "vigrel-pause") {
            // Prints "vigrel-pause ok" or "vigrel-pause <domain> <code>".
            daemon.pauseVigrel([&next](Expected<std::tuple<std::optional<Error>>> answer) {
                if (!answer)
                    printLine("error " + answer.error().reason);
                else if (const auto& failure = std::get<0>(*answer))
                    printLine(fmt::format("vigrel-pause {} {}", failure->domain, failure->code));
                else
                    printLine("vigrel-pause ok");
                next();
            });
        } else if (action.starts_with("fda:")) {
            // Prints "fda yes" or "fda no <domain> <code> <reason>".
            daemon.checkFullDiskAccessForPath(action.substr(4), [&next](Expected<std::tuple<bool, std::optional<Error>>> answer) {
                if (!answer)
                    printLine("error " + answer.error().reason);
                else if (std::get<0>(*answer))
                    printLine("fda yes");
                else if (const auto& failure = std::get<1>(*answer))
                    printLine(fmt::format("fda no {} {} {}", failure->domain, failure->code, failure->reason));
                else
                    printLine("fda no");
                next();
            });
        } else if (runSettingsAction(daemon, action, next)) {
        } else if (runDefsUpdateAction(daemon, action, next)) {
        } else if (runScanAction(daemon, action, next)) {
        } else if (runFileServiceAction(daemon, action, next)) {
        } else if (runDiagnosticsAction(daemon, action, next)) {
        } else if (runSystemScanAction(daemon, action, next)) {
        } else if (action == "dumpable") {
            (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            printLine("dumpable");
            next();
        } else if (action.starts_with("wait-fifo:")) {
            // Blocks this client, which has nothing else to do, until the test opens the pipe.
            const int fd = ::open(action.substr(10).c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            while (fd >= 0 && ::read(fd, &byte, 1) > 0) {
            }
            if (fd >= 0)
                ::close(fd);
            printLine(fd >= 0 ? "waited" : "error cannot open " + action.substr(10));
            next();
        } else if (runCountAction(daemon, action, next)) {
        } else if (action == "fork-send") {
            forkAndSend(socket);
            next();
        } else {
            printLine("error unknown action " + action);
            next();
        }
    };
    dispatch::mainQueue().async([&] { next(); });
    dispatch::runMainLoop();
    return 0;
}
