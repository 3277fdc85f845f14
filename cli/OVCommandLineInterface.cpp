/*
 * Runs the command-line program: it connects to the daemon, walks the typed words, starts the
 * matching commands and turns their outcome into an exit status. Commands that need the daemon go
 * through runCommand and answer later, in reply blocks or call-backs, while the main loop runs.
 * finish records the status and stops that loop; exitWith queues the same step on the main queue.
 * In satellite mode, replies and call-backs do not end the program, and results of scans and
 * updates are passed on to the satellite client.
 */
#include "cli/OVCommandLineInterface.h"

#include "cli/ArgumentWords.h"
#include "cli/ListingDates.h"
#include "cli/LogListings.h"
#include "cli/LoginItems.h"
#include "cli/TerminalOutput.h"
#include "cli/ValueText.h"
#include "foundation/commands/Common.h"
#include "foundation/logstore/OVLogger.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/security/authorization/PolkitBusRightsDatabase.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

namespace ov::cli {
namespace {

using protocols::HelperToolProxy;

// The daemon's version text while a definitions update runs: the request was not taken.
constexpr std::string_view kUpdateBusyVersion = "XXX";

constexpr int kStatusOK = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusInterrupted = 2;
// Shares its number with an interrupted connection, so only the printed line tells the two apart.
constexpr int kStatusBadPath = 2;
constexpr int kStatusUnreachable = 4;
constexpr int kStatusUpdateFailed = 5;

// A programming error at start: say which condition failed and stop.
[[noreturn]] void fatal(std::string_view condition)
{
    const std::string text = fmt::format("Quarn: assertion failed: {}\n", condition);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
}

// A daemon error's code as an exit status: 1 to 255 as they are; any other (0, negative, or
// beyond what an exit status holds, where 256 would read as success) as 1.
int exitStatusOfCode(std::int64_t code)
{
    return code >= 1 && code <= 255 ? static_cast<int>(code) : kStatusFailed;
}

// Whole numbers print without a fraction; only a value with no integer form is printed as a
// double.
std::string numberText(const protocols::Number& number)
{
    if (auto integer = number.integerValue())
        return std::to_string(*integer);
    return fmt::format("{}", number.doubleValue());
}

// The outcome of a definitions update or container install that answered without an error.
void printDefinitionsOutcome(std::uint64_t result, const std::string& version)
{
    // Checked before the result, because the busy text means that the result number says nothing
    // about this request. A result other than 0 or 1 prints nothing.
    if (version == kUpdateBusyVersion)
        printLine("Ignoring defs update request - one is already in progress");
    else if (result == 1)
        printLine("Database updated successfully: {}", version);
    else if (result == 0)
        printLine("Database already up-to-date: {}", version);
}

// The last IPv4 address of the host's interfaces, in their order, that is not 127.0.0.1.
std::optional<std::string> certificateCommonName()
{
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose pointer is null, and entries
        // of other families, which the cast below would misread.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) && std::string_view(text) != "127.0.0.1")
            found = text;
    }
    ::freeifaddrs(addresses);
    return found;
}

}  // namespace

OVCommandLineInterface::OVCommandLineInterface(Options options) : options_(std::move(options)) {}

// ---- start-up and the walk ----

int OVCommandLineInterface::runWithArgCount(std::size_t count, std::vector<std::string> arguments)
{
    // Without this form the program cannot go on, so a failure aborts instead of giving an exit
    // status.
    auto form = authorization::makeExternalFormForThisProcess();
    if (!form)
        fatal("makeExternalFormForThisProcess() == errAuthorizationSuccess");
    authorization_ = *form;
    authorization::PolkitBusRightsDatabase rights;
    Common::setupAuthorizationRights(rights);

    // The count includes the program's own name, so 1 means that no words were typed. Usage then
    // counts as success, and no connection is made.
    if (count <= 1) {
        printUsage();
        return kStatusOK;
    }
    // The daemon asks whether this is the satellite as soon as it accepts the connection, before
    // the walk has reached the word.
    for (const std::string& word : lowercased(arguments))
        if (word == "--satellite")
            isSatellite_.store(true);

    // Both handlers go through exitWith, so the status is set on the main queue. If a command has
    // finished by then, its status stands, as finish keeps the first one.
    channel_ = std::make_unique<client::HelperToolConnection>(
        *this,
        client::HelperToolConnection::Handlers{
            .interrupted =
                [this] {
                    printLine("Connection interrupted");
                    exitWith(kStatusInterrupted);
                },
            .invalidated =
                [this] {
                    printLine("connection invalidated");
                    exitWith(kStatusFailed);
                }},
        options_.socket);
    // The block owns its copy of the words, as it may run after this method has given up its own.
    channel_->connectAndExecuteCommandBlock(
        [this, count, arguments = std::move(arguments)](xpc::Connection&) { continueProcessingArgc(count, arguments); });
    dispatch::runMainLoop();
    return exitStatus_.value_or(kStatusOK);
}

void OVCommandLineInterface::printUsage() const
{
    printLine("usage: {} [--version] [--update [remove-existing | --file database_file.QRNZ]] [--quick-scan] "
              "[--remove-loginitems] [--parse-logs updates|scans [start-date date] [end-date date]] "
              "[--prune-logs [number of days]]",
              mainInfoList().stringFor("CFBundleName").value_or("Quarn"));
}

// Walks the words from index 1, the program's name being at 0. Option words are compared in lower
// case, while paths, dates and numbers are taken from the typed list at the same index. Commands
// that get their answer later let the walk go on, so several can stand on one line; those that
// return here end it.
void OVCommandLineInterface::continueProcessingArgc(std::size_t count, const std::vector<std::string>& typed)
{
    const std::vector<std::string> lowered = lowercased(typed);
    // Keeps every index below count valid in both lists, whatever count the caller passed.
    count = std::min(count, typed.size());
    // A command that finishes at once sets the status and so ends the walk: after
    // --remove-loginitems no further word is read.
    for (std::size_t i = 1; i < count && !exitStatus_; ++i) {
        const std::string& word = lowered[i];
        if (word == "--version") {
            doGetVersion();
        } else if (word == "--update" || word == "-u") {
            // Searched for in the whole line, so it may stand before or after --update. It matters
            // only without --file, as a named database file takes precedence.
            const bool removeFirst = contains(lowered, "remove-existing");
            if (auto file = firstIndex(lowered, "--file")) {
                // The path is taken as typed, because lower-casing would change the name of a
                // file. The first test covers --file as the last word, which has nothing after it
                // to look at.
                if (*file + 1 >= count || !typed[*file + 1].starts_with("/")) {
                    printLine("Please supply a full/absolute path to the database file");
                    finish(kStatusBadPath);
                    return;
                }
                installDatabaseManually(typed[*file + 1]);
            } else {
                doUpdateDefsShouldRemoveExistingDB(removeFirst);
            }
        } else if (word == "remove-existing" || word == "--file" || word.starts_with("/")) {
            // Read by --update.
        } else if (word == "--quick-scan" || word == "-qs") {
            doQuickScan();
        } else if (word == "--remove-loginitems") {
            removeOldLoginItems();
        } else if (word == "--prune-logs") {
            // The word being handled is in the list, so the search cannot come back empty.
            const std::size_t at = *firstIndex(lowered, "--prune-logs");
            // Only a missing word gives the default. "--prune-logs 30d" reads as 30, and
            // "--prune-logs abc" reads as 0 and is refused below.
            const std::int64_t days =
                at + 1 < count ? integerValue(typed[at + 1]) : static_cast<std::int64_t>(kDefaultPruneDays);
            // This also makes the conversion to an unsigned number below sound: -1 would otherwise
            // become a huge day count.
            if (days < 1) {
                printLine("Please enter a number of days > 0");
                finish(kStatusFailed);
                return;
            }
            printLine("Pruning logs older than {} days", days);
            pruneLogEntriesOlderThan(static_cast<std::uint64_t>(days));
            // The words after the day count are not read: the prune's reply ends the program.
            return;
        } else if (word == "--parse-logs" || word == "-p") {
            walkLogListing(typed, lowered);
            return;
        } else if (word == "--satellite") {
            isSatellite_.store(true);
            // The client is owned by satelliteServer_ and published through the atomic pointer
            // only once it is complete, so a call-back that loads the pointer sees either null or
            // a finished object.
            satelliteServer_ = makeSatelliteClient(*this);
            satellite_.store(satelliteServer_.get());
            // The server runs on without an exit status; without this mark the check after the
            // loop would print the usage and end the program.
            dispatchedCommand_ = true;
            // Queued, so the server starts on the main queue, where a failure may call finish
            // directly.
            dispatch::mainQueue().async([this] {
                if (auto running = satelliteServer_->runSatelliteServer(); !running) {
                    printLine("Cannot run as a satellite: {}", running.error().reason);
                    finish(kStatusFailed);
                }
            });
            printLine("Not launching HTTPS server");
        } else if (word == "--generate-cert") {
            const auto commonName = certificateCommonName();
            if (!commonName) {
                printLine("No IPv4 address other than 127.0.0.1 to make the certificate for");
                finish(kStatusFailed);
                return;
            }
            printLine("IPv4 address: {}", *commonName);
            printLine("Generating HTTPS certs");
            // The generator's return value becomes the exit status as it is.
            finish(generateCertForCommonName(*commonName));
            return;
        } else {
            printLine("Unknown command {}", word);
            finish(kStatusFailed);
            return;
        }
    }
    // Words that only stand beside a command (a path, "remove-existing") and no command: nothing
    // would ever end the program.
    if (!exitStatus_ && !dispatchedCommand_) {
        printUsage();
        finish(kStatusFailed);
    }
}

// Lists from the local store without a daemon request, and ends the program itself. Its words are
// searched for by name, so their order on the line does not matter; each value is the word right
// after its name.
void OVCommandLineInterface::walkLogListing(const std::vector<std::string>& typed,
                                            const std::vector<std::string>& lowered)
{
    std::unique_ptr<OVLogger> logger;
    // When both spellings are given, the long one wins.
    auto logfile = firstIndex(lowered, "--logfile");
    if (!logfile)
        logfile = firstIndex(lowered, "-l");
    if (logfile) {
        if (*logfile + 1 >= typed.size()) {
            printLine("Please supply the path of a log file after {}", lowered[*logfile]);
            finish(kStatusFailed);
            return;
        }
        printLine("Reading logfile from path {}", typed[*logfile + 1]);
        logger = OVLogger::sharedInstanceReadOnlyFromPath(typed[*logfile + 1]);
    } else {
        logger = OVLogger::sharedInstanceReadOnly();
    }

    // A failure in this step (a date word with nothing after it) ends it: the end date stays unset
    // and the start date keeps what it had reached.
    std::optional<Date> startDate;
    std::optional<Date> endDate;
    // Returns false only when the date word has nothing after it. An absent word is fine and
    // leaves the bound open; a date that cannot be read prints an error, leaves the bound open as
    // well, and the listing goes on.
    const auto readDate = [&](std::string_view word, std::string_view dayTime, std::string_view name,
                              std::optional<Date>& into) {
        const auto at = firstIndex(lowered, word);
        if (!at)
            return true;
        if (*at + 1 >= typed.size()) {
            printLine("Exception occurred when attempting to process start/end date {}",
                      fmt::format("{} is the last argument and has no date after it", word));
            return false;
        }
        const std::string& text = typed[*at + 1];
        into = parseListingDate(text, dayTime);
        if (!into)
            printLine("Error parsing {} {}. Should be formatted like {}", name, text, nowText());
        return true;
    };
    // The end date is read only if the first step returned true.
    if (readDate("start-date", kStartOfDay, "start-date", startDate))
        readDate("end-date", kEndOfDay, "end-date", endDate);

    // The listing words count in any position, in long or short form. With both kinds named,
    // updates are printed before scans; with neither, nothing is listed and the status is still
    // success.
    const bool verbose = contains(lowered, "--verbose");
    if (contains(lowered, "updates") || contains(lowered, "u"))
        parseLogfileForUpdatesVerbose(verbose, *logger, startDate, endDate);
    if (contains(lowered, "scans") || contains(lowered, "s"))
        parseLogfileForScansVerbose(verbose, *logger, startDate, endDate);
    finish(kStatusOK);
}

// ---- exits ----

void OVCommandLineInterface::exitWith(int status)
{
    dispatch::mainQueue().async([this, status] { finish(status); });
}

// The first status wins and later calls do nothing. When a command succeeds and the connection
// then goes away, the handler's failure status cannot replace the 0. Expected to run on the main
// queue; from elsewhere use exitWith.
void OVCommandLineInterface::finish(int status)
{
    if (exitStatus_)
        return;
    exitStatus_ = status;
    // The agent is stopped while the loop still exists, before the request to end it.
    if (textAgent_)
        textAgent_->stop();
    dispatch::stopMainLoop();
}

// A satellite outlives its single commands, so their outcome must not end the process.
void OVCommandLineInterface::exitUnlessSatellite(int status)
{
    if (!isSatellite_.load())
        exitWith(status);
}

// For requests that got no proper answer. Only an unreachable daemon ends the program from here,
// with status 4; other kinds of failure are just printed. wasConnected is the state from before
// the request was sent.
void OVCommandLineInterface::proxyError(const Error& error, bool wasConnected)
{
    printLine("proxyError: {}", client::errorDescription(error));
    if (client::requestFailureKind(error, wasConnected) == client::RequestFailureKind::Unreachable)
        exitUnlessSatellite(kStatusUnreachable);
}

// Every daemon command passes through here. mayPrompt says that the command can need an
// authorization the user has to confirm, in which case a text agent is started first and the
// command is handed to it as its follow-up.
void OVCommandLineInterface::runCommand(bool mayPrompt, CommandBlock block)
{
    // Set before anything is sent, so the end of the walk knows that a reply or call-back is still
    // to end the program.
    dispatchedCommand_ = true;
    // Root is every right's administrator and is never asked; one agent serves every later command.
    if (!mayPrompt || isSatellite_.load() || ::getuid() == 0 || options_.textAgent.empty() || textAgent_ ||
        !PolkitTextAgent::canPrompt()) {
        channel_->connectAndExecuteCommandBlock(std::move(block));
        return;
    }
    // The block is moved on when the follow-up runs, so that follow-up can be used only once.
    textAgent_ = PolkitTextAgent::start(
        [this, block = std::move(block)]() mutable { channel_->connectAndExecuteCommandBlock(std::move(block)); },
        options_.textAgent);
}

// ---- the commands ----

void OVCommandLineInterface::doGetVersion()
{
    runCommand(false, [this](xpc::Connection& connection) {
        // Noted before the request, because by the time an error arrives the peer may be gone;
        // proxyError needs the earlier state to tell the kinds of failure apart. The other
        // commands do the same.
        const bool connected = connection.peer().has_value();
        HelperToolProxy(connection).getVersion([this, connected](Expected<std::tuple<std::string>> answer) {
            if (!answer) {
                proxyError(answer.error(), connected);
                return;
            }
            printLine("{}", std::get<0>(*answer));
            exitUnlessSatellite(kStatusOK);
        });
    });
}

// Only removing the existing database can ask the user for authorization; a plain update passes
// false and is sent straight away.
void OVCommandLineInterface::doUpdateDefsShouldRemoveExistingDB(bool removeExistingDB)
{
    runCommand(removeExistingDB, [this, removeExistingDB](xpc::Connection& connection) {
        const bool connected = connection.peer().has_value();
        HelperToolProxy(connection).updateVirusDefsRemoveOldDefsFirst(
            removeExistingDB,
            [this, connected](Expected<std::tuple<std::optional<Error>, std::uint64_t, std::string>> answer) {
                if (!answer) {
                    proxyError(answer.error(), connected);
                    return;
                }
                // Two layers of failure: an empty answer above means that the request itself
                // failed, while an error inside the answer is the daemon's report about the
                // update. The latter comes with the current version and gives status 5.
                const auto& [error, result, version] = *answer;
                if (error) {
                    printLine("Error updating virus defs {}. Current version string: {}",
                              client::errorDescription(*error), version);
                    exitUnlessSatellite(kStatusUpdateFailed);
                    return;
                }
                printDefinitionsOutcome(result, version);
                exitUnlessSatellite(kStatusOK);
            });
    });
}

void OVCommandLineInterface::installDatabaseManually(std::string containerPath)
{
    runCommand(false, [this, containerPath = std::move(containerPath)](xpc::Connection& connection) mutable {
        const bool connected = connection.peer().has_value();
        // The path is moved out of the block, which therefore has to be mutable and can run only
        // once.
        HelperToolProxy(connection).updateDatabaseManuallyFromFile(
            std::move(containerPath),
            [this, connected](Expected<std::tuple<std::optional<Error>, std::uint64_t, std::string>> answer) {
                if (!answer) {
                    proxyError(answer.error(), connected);
                    return;
                }
                const auto& [error, result, version] = *answer;
                if (error) {
                    // Here the daemon's error code becomes the exit status, unlike the fixed 5 of
                    // an update: code 3 exits with 3, code 256 with 1. No text is printed for it.
                    exitUnlessSatellite(exitStatusOfCode(error->code));
                    return;
                }
                printDefinitionsOutcome(result, version);
                exitUnlessSatellite(kStatusOK);
            });
    });
}

void OVCommandLineInterface::doQuickScan()
{
    // The command line needs nothing from this reply: it prints from the scan's call-backs, and
    // systemScanFinishedWithResults ends the program.
    doQuickScanWithReply([](std::optional<Error>, bool) {});
}

void OVCommandLineInterface::doQuickScanWithReply(QuickScanReply reply)
{
    runCommand(false, [this, reply = std::move(reply)](xpc::Connection& connection) {
        const bool connected = connection.peer().has_value();
        auto sent = HelperToolProxy(connection).runSystemScanFromCallerApp(std::string(kCommandLineCallerApp));
        // The request has no reply of its own: the scan's course and end come as call-backs.
        reply(std::nullopt, true);
        if (!sent) {
            proxyError(sent.error(), connected);
            if (isSatellite_.load())
                reply(sent.error(), false);
        }
    });
}

// Deleting log entries can need authorization, so the user may be prompted. The walk has already
// made sure that days is at least 1.
void OVCommandLineInterface::pruneLogEntriesOlderThan(std::uint64_t days)
{
    runCommand(true, [this, days](xpc::Connection& connection) {
        const bool connected = connection.peer().has_value();
        HelperToolProxy(connection).pruneLogEntriesOlderThan(
            days, [this, connected](Expected<std::tuple<std::optional<Error>>> answer) {
                if (!answer) {
                    proxyError(answer.error(), connected);
                    return;
                }
                // The answer carries nothing but an optional error, so an empty one means success.
                if (const auto& error = std::get<0>(*answer)) {
                    printLine("{}", client::errorLogText(*error));
                    exitUnlessSatellite(kStatusFailed);
                    return;
                }
                printLine("Pruning complete.");
                exitUnlessSatellite(kStatusOK);
            });
    });
}

void OVCommandLineInterface::removeOldLoginItems()
{
    // The qualifier is needed: inside the class the plain name means this method, which takes no
    // argument. The work is done when the call returns, without the daemon, so finish is called
    // directly, and with success even if an entry could not be removed.
    cli::removeOldLoginItems(Paths::ownAutostartFolder());
    finish(kStatusOK);
}

// ---- call-backs ----

void OVCommandLineInterface::scanStarted(std::string scanID)
{
    // The system scan is announced by its own progress and result lines, so only other scans get a
    // start line. Its finish line is printed like any other.
    if (scanID != "System")
        printLine("Started Scan {}", scanID);
}

void OVCommandLineInterface::scanStartedWithPath(std::string scanID, std::optional<std::string> path)
{
    if (scanID != "System")
        printLine("Started Scan {} for path {}", scanID, path.value_or("(null)"));
}

void OVCommandLineInterface::scanFinishedWithStatus(std::string scanID, protocols::Number status)
{
    printLine("Finished Scan {} with status {}", scanID, numberText(status));
}

void OVCommandLineInterface::scanCrashed(std::string scanID, Error error)
{
    printLine("Scan {} crashed. Error: {}", scanID, client::errorDescription(error));
}

void OVCommandLineInterface::updateProgressForSystemScanWithPercentDone(double percentDone, std::string message)
{
    // The percentage is cut, not rounded, so 99.9 shows as 99. It is padded to three places, which
    // keeps the bracket's width steady from 0 to 100.
    printProgress("{} [{:>3}%]", message, static_cast<long>(percentDone));
}

void OVCommandLineInterface::systemScanFinishedWithResults(std::optional<Dictionary> relayed)
{
    // No results (the definitions could not be read) count as no findings.
    const Dictionary results = std::move(relayed).value_or(Dictionary{});
    // Findings are the dictionary's entries; an empty one is a clean scan.
    const bool found = !results.empty();
    if (found)
        printLine("Quick Scan results {}", valueText(Value(results)));
    else
        printLine("Quick Scan clean");
    // A satellite hands the results on and keeps running. If the flag is set before the client
    // exists, control falls through, and exitUnlessSatellite then does nothing.
    if (SatelliteClient* satellite = isSatellite_.load() ? satellite_.load() : nullptr) {
        satellite->systemScanFinishedWithResults(results);
        return;
    }
    // Findings exit with 1 and a clean scan with 0, so a script can act on the status alone.
    exitUnlessSatellite(found ? kStatusFailed : kStatusOK);
}

void OVCommandLineInterface::updateProgressForDefsUpdateWithPercentDone(protocols::Number percentDone,
                                                                        std::optional<std::string> message)
{
    // A satellite passes progress on instead of printing it, and drops it while there is no client
    // yet.
    if (isSatellite_.load()) {
        if (SatelliteClient* satellite = satellite_.load())
            satellite->updateProgressForDefsUpdateWithPercentDone(percentDone, message);
        return;
    }
    printProgress("{} [{:>3}%]", message.value_or("(null)"), static_cast<long>(percentDone.doubleValue()));
}

void OVCommandLineInterface::defsUpdateFinishedWithResult(std::uint64_t result)
{
    // On the command line the reply to the update request prints the outcome and sets the status,
    // so this call-back matters only to a satellite.
    if (!isSatellite_.load())
        return;
    if (SatelliteClient* satellite = satellite_.load())
        satellite->defsUpdateFinishedWithResult(result);
}

void OVCommandLineInterface::defsUpdateFailed()
{
    // Prints only; the exit status comes with the reply to the request.
    printLine("Database Update Failed");
}

void OVCommandLineInterface::determineIfSatellite(protocols::Reply<std::optional<Error>, bool> reply)
{
    // The flag was set from the typed words before the connection was made, so the answer is right
    // even if the walk has not started. The error slot is always empty.
    reply.send(std::nullopt, isSatellite_.load());
}

}  // namespace ov::cli
