// The engine installation: <root>/usr/local/Orvanta3 with bin/clamscan, bin/clamdscan,
// bin/freshclam, bin/sigtool, sbin/clamd, etc/clamd.conf, share/clamav (the databases) and
// version.txt. The programs are copies of the product's engine launcher: each finds the
// installation from its own path, adds the installation's databases or configuration unless the
// caller named its own, and execs the system's engine program under its own path as argv[0].
// bin/freshclam is a stub that refuses to run: the helper daemon alone updates the databases.
//
// This is the one piece of code that knows the layout; the scanner, the engine installer, the
// engine checker and the tests all build on it. A plain value type; any thread. Only
// layOutEngineInstallation touches the file system.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// The line after which the engine daemon's configuration holds the exclusion block that the
// helper daemon rewrites.
inline constexpr std::string_view kClamdExcludeMarker = "#OrvantaExcludeMarker do not delete";
inline constexpr std::string_view kClamdSocketName = "clamd.socket";
// The largest MaxDirectoryRecursion the engine daemon and its client take: the value is read as a
// signed 32-bit number (2147483648 and above refuse every folder below the target).
inline constexpr std::int64_t kClamdMaxDirectoryRecursion = 2147483647;
inline constexpr std::string_view kEngineVersionFileName = "version.txt";
// The program names of the installation, each a copy of the launcher.
inline constexpr std::array<std::string_view, 3> kEngineBinPrograms = {"clamscan", "clamdscan", "sigtool"};
// The account that owns bin/freshclam (Debian's engine account).
inline constexpr std::string_view kEngineAccountName = "clamav";
// bin/freshclam: a script that only refuses. It carries the set-user-ID bit and the engine account
// as owner, as the installation's integrity table wants, which the kernel ignores for a script: a
// launcher of the system's updater there would let any user run it as that account with a
// configuration of their own.
inline constexpr std::string_view kFreshclamStubText =
    "#!/bin/sh\n"
    "# The databases of this engine installation are updated by the Orvanta helper daemon only.\n"
    "echo \"freshclam is not used by Orvanta: the helper daemon updates the databases\" >&2\n"
    "exit 1\n";
inline constexpr std::array<std::string_view, 1> kEngineSbinPrograms = {"clamd"};

class EngineInstallation {
public:
    explicit EngineInstallation(Paths paths) : paths_(std::move(paths)) {}

    const Paths& paths() const { return paths_; }
    std::filesystem::path prefix() const { return paths_.engine(); }
    std::filesystem::path clamscan() const { return paths_.engineBin() / "clamscan"; }
    std::filesystem::path clamdscan() const { return paths_.engineBin() / "clamdscan"; }
    std::filesystem::path freshclam() const { return paths_.engineBin() / "freshclam"; }
    std::filesystem::path sigtool() const { return paths_.engineBin() / "sigtool"; }
    std::filesystem::path clamd() const { return paths_.engine() / "sbin" / "clamd"; }
    std::filesystem::path clamdConfiguration() const { return paths_.engineEtc() / "clamd.conf"; }
    std::filesystem::path databases() const { return paths_.engineDatabases(); }
    std::filesystem::path versionFile() const { return paths_.engine() / kEngineVersionFileName; }
    // The engine daemon's socket: in the product's run folder, never a fixed name in /tmp.
    std::filesystem::path clamdSocket() const { return paths_.runFolder() / kClamdSocketName; }
    // The engine daemon's temporary folder (TemporaryDirectory): inside the installation, mode 0700,
    // so what the engine unpacks from scanned files is readable by nobody else and never lies in
    // a shared temporary folder.
    std::filesystem::path temporaryFolder() const { return paths_.engine() / "tmp"; }

    // The daemon's configuration as the installation ships it: its socket, the database folder,
    // the temporary folder, foreground running (the service manager watches it), the largest folder
    // recursion limit and the exclusion of names with control characters (EngineCommandLine.h),
    // which the daemon client's walk must leave to the runner; then the marker line, after which
    // the exclusion block of the users' settings starts (empty here). The product's own ExcludePath
    // line stands before the marker and stays when that block is rewritten.
    std::string clamdConfigurationText() const;

    friend bool operator==(const EngineInstallation&, const EngineInstallation&) = default;

private:
    Paths paths_;
};

struct EngineLayoutOptions {
    // The built, signed engine launcher program, copied under every program name; its signature
    // "<launcher>.sig" is copied beside each copy as "<copy>.sig".
    std::filesystem::path launcher;
    std::string engineVersion;       // the first line of version.txt
    // The freshclam stub given to the engine account with the set-user-ID bit, which only root
    // can do. The build's engine archive, laid out by whoever builds, leaves it the maker's with
    // mode 0755 (an archive records no owner); the engine installer gives it away after the unpack.
    bool engineAccountOwnsFreshclam = true;
};

// Lays the installation out under its root: the folders (mode 0755; etc 0775; the temporary folder
// 0700), the launcher under every program name (mode 0755) with its signature beside each copy
// (mode 0644), the freshclam stub (owner the engine account, mode 4755), clamd.conf (mode 0664)
// and version.txt (mode 0644). A launcher without a signature file is refused, and so is a system
// without the engine account. Files are replaced atomically, so an installation in use is never
// seen half written; the database folder's contents are kept. Run by root.
[[nodiscard]] Expected<void> layOutEngineInstallation(const EngineInstallation& installation,
                                                      const EngineLayoutOptions& options);

// Gives the freshclam stub at `program` (a regular file, never followed through a link) to the
// engine account, group root, mode 4755. Run by root.
[[nodiscard]] Expected<void> giveFreshclamToEngineAccount(const std::filesystem::path& program);

}  // namespace ov
