/*
 * Puts a caller's agent program and its login job file into place for the machine's users, and can
 * tell afterwards whether the program is there. The installation copies the program with the
 * caller's identity, compares the copy's certificates with the daemon's own, and holds the job
 * file against a list of allowed keys. Those checks all come before the first change to what is
 * installed, so a refused request stops no agent. A failure after that point can leave the machine
 * with no job file until a later installation succeeds.
 */
#include "helper-daemon/UIHelperInstaller.h"

#include "foundation/OVUtils.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderWalk.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/install/StagedExecutable.h"
#include "platform/log/Log.h"
#include "platform/session/UserIdentity.h"
#include "scanning/EngineVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace ov {
namespace {

// Group and others may execute but not read: every user's session can start the program, while
// only its owner's permissions cover reading and writing.
constexpr mode_t kAgentMode = 0711;
// Readable by all, because each user's own manager or session loads the job file with that user's
// rights.
constexpr mode_t kJobFileMode = 0644;

// Code 10 is used for a program that can't be found and 11 for every other failure here, so only
// the reason text tells the latter apart.
Error installerError(std::int64_t code, std::string reason)
{
    return Error{std::string(kUIHelperInstallerErrorDomain), code, std::move(reason)};
}

// One key of a group and the groups (sections) it may stand in.
struct AllowedKey {
    std::string_view group;
    std::string_view key;
};

// The keys of a user unit that start nothing but its ExecStart: what it is, when it starts and how
// it restarts. Exec lines, environments, working folders and the like are not among them.
constexpr std::array kUnitKeys = {
    AllowedKey{"Unit", "Description"},      AllowedKey{"Unit", "Documentation"},
    AllowedKey{"Unit", "After"},            AllowedKey{"Unit", "Before"},
    AllowedKey{"Unit", "Wants"},            AllowedKey{"Unit", "PartOf"},
    AllowedKey{"Unit", "StartLimitIntervalSec"}, AllowedKey{"Unit", "StartLimitBurst"},
    AllowedKey{"Service", "Type"},          AllowedKey{"Service", "ExecStart"},
    AllowedKey{"Service", "Restart"},       AllowedKey{"Service", "RestartSec"},
    AllowedKey{"Service", "TimeoutStopSec"}, AllowedKey{"Install", "WantedBy"},
};

// The keys of an application's login item; a localized form ("Name[de]") counts as its key.
constexpr std::array kDesktopEntryKeys = {
    AllowedKey{"Desktop Entry", "Type"},        AllowedKey{"Desktop Entry", "Version"},
    AllowedKey{"Desktop Entry", "Name"},        AllowedKey{"Desktop Entry", "GenericName"},
    AllowedKey{"Desktop Entry", "Comment"},     AllowedKey{"Desktop Entry", "Icon"},
    AllowedKey{"Desktop Entry", "Exec"},        AllowedKey{"Desktop Entry", "TryExec"},
    AllowedKey{"Desktop Entry", "Terminal"},    AllowedKey{"Desktop Entry", "NoDisplay"},
    AllowedKey{"Desktop Entry", "Hidden"},      AllowedKey{"Desktop Entry", "OnlyShowIn"},
    AllowedKey{"Desktop Entry", "NotShowIn"},   AllowedKey{"Desktop Entry", "Categories"},
    AllowedKey{"Desktop Entry", "X-GNOME-Autostart-enabled"},
};

// Group and key must both match exactly, case included: ExecStart passes in [Service] but not in
// [Unit].
template <std::size_t N>
bool isAllowed(const std::array<AllowedKey, N>& keys, std::string_view group, std::string_view key)
{
    return std::any_of(keys.begin(), keys.end(),
                       [&](const AllowedKey& allowed) { return allowed.group == group && allowed.key == key; });
}

}  // namespace

// Returns the first reason for refusing the text, or nothing if it is acceptable. It reads line by
// line, remembering the current group, and refuses whatever it doesn't recognise, so a directive
// unknown to this check is turned down instead of being installed.
std::optional<std::string> agentJobFileProblem(std::string_view text, AgentJobKind kind,
                                               const std::filesystem::path& agent)
{
    const bool isUnit = kind == AgentJobKind::UserUnit;
    // The program's name holds spaces, so the quotes are part of the one accepted value. An added
    // argument, a prefix such as "-" or the unquoted path makes a different string and is refused.
    const std::string command = "\"" + agent.string() + "\"";
    const std::string_view commandKey = isUnit ? "ExecStart" : "Exec";
    std::string_view group;
    int commands = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without a newline has to empty the text here: npos + 1 wraps to 0, and the
        // same line would be read for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        const std::string_view line = trimmedBlanks(raw);
        // A semicolon opens a comment in unit files only; in a login item such a line goes on to
        // the checks below.
        if (line.empty() || line.front() == '#' || (isUnit && line.front() == ';'))
            continue;
        if (line.find('\0') != std::string_view::npos)
            return "a line holds a NUL";
        // systemd joins such a line with the one after it, so the lines it acts on would differ
        // from those checked here.
        if (isUnit && line.back() == '\\')
            return "a line is continued on the next";
        if (line.front() == '[') {
            // This also refuses a lone "[", so the header has at least two characters and size() -
            // 2 below can't wrap.
            if (line.back() != ']')
                return "a group header is not closed";
            group = line.substr(1, line.size() - 2);
            const bool known = isUnit ? (group == "Unit" || group == "Service" || group == "Install")
                                      : group == "Desktop Entry";
            if (!known)
                return "the group [" + std::string(group) + "] is not allowed";
            continue;
        }
        if (group.empty())
            return "a key stands before the first group";
        // Only the first equals sign splits the line: "Description=a=b" gives the key Description
        // and the value "a=b".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return "a line is neither a group nor a key";
        std::string_view key = trimmedBlanks(line.substr(0, equals));
        const std::string_view value = trimmedBlanks(line.substr(equals + 1));
        if (!isUnit) {
            // "Name[de]" is looked up as Name. "Exec[de]" likewise becomes Exec, so it must name
            // the agent and counts as a command too.
            if (const auto bracket = key.find('['); bracket != std::string_view::npos && key.back() == ']')
                key = key.substr(0, bracket);
        }
        const bool allowed = isUnit ? isAllowed(kUnitKeys, group, key) : isAllowed(kDesktopEntryKeys, group, key);
        if (!allowed)
            return "the key " + std::string(key) + " is not allowed in [" + std::string(group) + "]";
        if (key == commandKey) {
            ++commands;
            // An empty "ExecStart=", which systemd takes as a reset of the commands before it,
            // fails this comparison as well.
            if (value != command)
                return std::string(commandKey) + " is not exactly the agent";
        }
        // TryExec takes a bare path, so it is compared without the quotes that Exec needs.
        if (!isUnit && key == "TryExec" && value != agent.string())
            return "TryExec is not the agent";
        // A unit's Type has values of its own, such as "simple", hence the limit to login items.
        if (!isUnit && key == "Type" && value != "Application")
            return "the entry is not an application's";
    }
    // Two correct ExecStart lines give 2 and are refused like a file with none.
    if (commands != 1)
        return std::string(commandKey) + " is given " + std::to_string(commands) + " times, not once";
    return std::nullopt;
}

UIHelperInstaller::UIHelperInstaller(Paths paths, std::vector<TrustedSigner> codeSigners)
    : paths_(std::move(paths)), codeSigners_(std::move(codeSigners))
{
}

// Returns nothing on success. The caller gets a general error while the exact cause goes to the
// log. It must run where blocking is allowed, since stopping the agents waits for systemctl.
std::optional<Error> UIHelperInstaller::install(const protocols::Caller& caller,
                                                const std::filesystem::path& application,
                                                const std::filesystem::path& jobFile) const
{
    const Error notSigned = installerError(11, "New UI Helper app is not signed properly");
    const Error notCopied = installerError(11, "Couldn't copy UI Helper into place");
    const Error jobFileNotCopied = installerError(11, "Couldn't copy UI Helper LaunchAgent into place");
    auto user = UserIdentity::forUid(caller.peer.uid);
    if (!user) {
        log::log("Couldn't copy UI Helper into place - no user {}: {}", caller.peer.uid, user.error().reason);
        return notCopied;
    }
    const std::filesystem::path bin = paths_.engineBin();
    if (auto folder = openFolderNoFollow(bin, true); !folder) {
        log::log("Couldn't copy UI Helper into place - {}: {}", log::loggable(bin.string()), folder.error().reason);
        return notCopied;
    }
    // What is checked and installed is the copy: the caller's own file may change at any time.
    auto staged = install::StagedExecutable::stage(*user, application, bin);
    if (!staged) {
        const Error& why = staged.error();
        log::log("Copying {} as its caller: {}", log::loggable(application.string()), why.reason);
        // The domain is tested first because the same number means something else in another
        // domain. EACCES counts as missing: a program its caller can't reach is reported as not
        // found.
        const bool missing =
            why.domain == kPosixErrorDomain && (why.code == ENOENT || why.code == ENOTDIR || why.code == EACCES);
        if (missing)
            return installerError(10, "Can't find UI Helper app " + application.string());
        return notCopied;
    }

    // The same signer as the daemon: both chains, leaf to anchor, equal under one trusted anchor.
    bool sameSigner = false;
    // The first signer that has an anchor and yields the daemon's own certificates decides; no
    // later one is tried, even if the agent's chain differs. If none gets that far, sameSigner
    // stays false and the installation is refused.
    for (const TrustedSigner& signer : codeSigners_) {
        if (!signer.anchor)
            continue;
        const auto daemonCerts = OVUtils::getCodesigningCertsForAppWithPID(::getpid(), *signer.anchor);
        if (!daemonCerts)
            continue;
        const auto agentCerts = OVUtils::getCodesigningCertsForItemAtURL(staged->program(), *signer.anchor);
        log::log("daemonCerts ({} certificates)", daemonCerts->size());
        log::log("bundledUIHelperCerts ({} certificates)", agentCerts ? agentCerts->size() : 0);
        sameSigner = agentCerts && *agentCerts == *daemonCerts;
        break;
    }
    if (!sameSigner) {
        log::log("New UI Helper app is not signed properly: {}", log::loggable(application.string()));
        return notSigned;
    }

    // The job file, read as its caller, must start the installed agent and nothing else.
    auto jobFd = openRegularFileAsUser(*user, jobFile, O_RDONLY | O_NOFOLLOW);
    if (!jobFd) {
        log::log("Couldn't copy UI Helper LaunchAgent into place - {}: {}", log::loggable(jobFile.string()),
                 jobFd.error().reason);
        return jobFileNotCopied;
    }
    // Read once: these same bytes are checked and later written, so a change to the caller's file
    // in between has no effect.
    auto jobBytes = readRegularFileFromDescriptor(jobFd->get(), kMaxAgentJobFileBytes, jobFile.string());
    if (!jobBytes) {
        log::log("Couldn't copy UI Helper LaunchAgent into place - {}", jobBytes.error().reason);
        return jobFileNotCopied;
    }
    // A view into jobBytes, which must outlive it.
    const std::string_view jobText(reinterpret_cast<const char*>(jobBytes->data()), jobBytes->size());
    // The kind follows from the machine, not from the file offered: where systemd doesn't run, a
    // unit is refused at its [Unit] header.
    const AgentJobKind kind = agentJobKindFor(paths_);
    const std::filesystem::path agent = uiHelperAgentProgram(paths_);
    if (auto problem = agentJobFileProblem(jobText, kind, agent)) {
        log::log("Couldn't copy UI Helper LaunchAgent into place - {}: {}", log::loggable(jobFile.string()),
                 *problem);
        return jobFileNotCopied;
    }

    services::DirectBackendOptions direct;
    direct.stateFolder = paths_.runFolder();
    const auto manager = services::makeServiceManager(std::move(direct));
    // An old job file that can't be removed doesn't end the installation; the one of the current
    // kind is replaced by the write below.
    stopUIHelperAgentsAndRemoveJobFile(*manager, paths_);

    // The program goes before the job file, so a session that finds the new job file finds the new
    // program as well.
    if (auto placed = staged->install(kUIHelperAgentName, kAgentMode); !placed) {
        log::log("Couldn't copy UI Helper into place - {}", placed.error().reason);
        return notCopied;
    }
    const std::filesystem::path target = uiHelperAgentJobFile(paths_);
    auto folder = openFolderNoFollow(target.parent_path(), true);
    if (!folder) {
        log::log("Couldn't copy UI Helper LaunchAgent into place - {}", folder.error().reason);
        return jobFileNotCopied;
    }
    // Owned by root with mode 0644, so other users can load the job file but not edit it. If this
    // fails, the new program stays in place without a job file to start it.
    if (auto written = writeFileAtomicallyAt(folder->get(), target.filename().string(), *jobBytes, kJobFileMode,
                                             std::pair<uid_t, gid_t>{0, 0});
        !written) {
        log::log("Couldn't copy UI Helper LaunchAgent into place - {}", written.error().reason);
        return jobFileNotCopied;
    }
    return std::nullopt;
}

// Goes by the file alone and doesn't ask whether an agent process runs. lstat follows no link at
// the last component, so a link there counts as not installed, as do a folder and a failed lstat.
std::optional<Error> UIHelperInstaller::lookForInstalledAgent() const
{
    struct stat info {};
    const std::filesystem::path agent = uiHelperAgentProgram(paths_);
    if (::lstat(agent.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return std::nullopt;
    log::log("Failed to find running UI Helper after installing");
    return installerError(11, "Failed to find running UI Helper after installing");
}

}  // namespace ov
