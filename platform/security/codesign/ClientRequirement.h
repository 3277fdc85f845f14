// The code requirement that the product's root daemons put to a caller's running process: its
// executable signed by one of the trusted signers, and the process still only that code (the
// Linux code-signing flags of RuntimeIntegrity.h). Shared by the helper daemon's acceptance and
// the helper-tool updater's. Stateless; any thread; each check blocks while the executable is read.
#pragma once

#include <string>
#include <vector>

namespace ov {

namespace codesign {
class ProcessHandle;
class TrustAnchor;
}  // namespace codesign

// One signer whose code passes: the anchor its chain must end at, the team identifier its leaf
// must carry.
struct TrustedSigner {
    const codesign::TrustAnchor* anchor = nullptr;
    std::string teamIdentifier;
};

// The code requirement of the product's clients.
struct ClientRequirement {
    // Code of any of these signers passes; none: the product's built-in anchor and team alone.
    std::vector<TrustedSigner> signers;
};

// Whether the running executable of `process` is signed by one of the requirement's signers;
// logs "Sorry, we don't trust this client" when it is not.
bool satisfiesClientRequirement(const codesign::ProcessHandle& process, const ClientRequirement& requirement);

// The flag-and-requirement check of a running process, with its log lines: the process is still
// only its signed code (the Linux code-signing flags) and its signature satisfies the
// requirement.
bool checkCodesigningFlags(const codesign::ProcessHandle& process, const ClientRequirement& requirement);

}  // namespace ov
