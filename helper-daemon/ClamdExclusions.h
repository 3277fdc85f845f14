// ClamdExclusions: the exclusion block of the engine daemon's configuration
// (EngineInstallation::clamdConfiguration()), which follows every user's scan settings.
//
// The block stands after the marker line kClamdExcludeMarker. Each rewrite starts from the file
// and the settings on disk: every "ExcludePath" line goes (the installation's own exclusion of
// names with control characters aside, which stays where it stands), and a fresh set is written
// directly after the marker. With a readable override.plist its ScanSettings replace every user's;
// otherwise each local user's settings file counts, with that user ("~" targets and patterns are
// expanded for the user whose file it is; for the override, for the daemon's own account).
//
// Per scan target P (its stored "path", existing):
//   - a volume (P is a mount point of a volume) with VigrelExcluded: "ExcludePath ^<P>(/|$)";
//   - otherwise each expression X of the target's enabled exclusion patterns
//     (OVUtils::exclusionPatternAsArrayFromSettings) becomes "ExcludePath ^<P>/(<rest>)", with
//     <P> escaped: for an absolute X (beginning with "/" or "^/") the rest after P, for any other
//     X ".*" and X. A user's exclusions are so confined to that user's target; an absolute X
//     outside the target is left out.
// Left out, each with a log line, as the engine's client would refuse the whole file (or skip
// everything) for it: a line with a control character, a line of kMaxClamdLineBytes or more, an
// expression that does not compile, and one that would exclude everything (it matches "/").
//
// Without the marker the old lines go all the same; the new ones are appended at the end only
// when the file has more than kMarkerlessLineLimit lines (a final empty string after the last
// line break is no line). The file is written with writeFileAtomically, mode 0664 and the
// daemon's owner (root); one that cannot be read is not written. The engine daemon is neither
// reloaded nor restarted: its client reads the exclusions on each run.
//
// Threads: configureClamdExclusions runs on the main queue only, so rewrites never overlap and
// the newest one lands last. The rest is pure apart from reading the file and the settings.
#pragma once

#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kClamdExcludePathDirective = "ExcludePath";
// The engine's configuration reader takes lines shorter than this (their line break included).
inline constexpr std::size_t kMaxClamdLineBytes = 1024;
inline constexpr std::size_t kMarkerlessLineLimit = 700;

class ClamdExclusions {
public:
    using MountPointTest = std::function<bool(std::string_view path)>;

    // `isVolumeMountPoint`: whether a path is a volume's mount point; Paths::isVolumeMountPoint
    // when empty.
    explicit ClamdExclusions(Paths paths, MountPointTest isVolumeMountPoint = {});

    // The file's lines (its text split on "\n"); nullopt, after the log line "Error reading
    // clamd.conf <error>", when it cannot be read.
    std::optional<std::vector<std::string>> readClamdConfAsArray() const;

    // Rewrites the file's exclusion block from the current settings (main queue).
    void configureClamdExclusions() const;

    // The lines of one ScanSettings dictionary, for `user` (nullopt: the override), in the
    // dictionary's order.
    std::vector<std::string> exclusionLinesForScanSettings(const Dictionary& scanSettings,
                                                           std::optional<std::string_view> user) const;

private:
    Paths paths_;
    MountPointTest isVolumeMountPoint_;
};

}  // namespace ov
