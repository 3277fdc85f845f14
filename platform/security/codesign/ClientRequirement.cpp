/*
 * Decides whether a running process may be treated as one of the product's clients.
 * checkCodesigningFlags tests the process's code-signing flags first and goes on to
 * satisfiesClientRequirement, which checks the executable's signature, only when they are all
 * present.
 */
#include "platform/security/codesign/ClientRequirement.h"

#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/security/codesign/RuntimeIntegrity.h"

namespace ov {

bool satisfiesClientRequirement(const codesign::ProcessHandle& process, const ClientRequirement& requirement)
{
    // A verification error counts as a plain no. Each call reads and verifies the executable
    // again, so every further signer tried costs another pass.
    const auto passes = [&](const codesign::TrustAnchor& anchor, std::string_view team) {
        auto information = codesign::verifyProcess(process, anchor);
        return information && codesign::satisfiesRequirement(*information, team);
    };
    bool trusted = false;
    if (requirement.signers.empty()) {
        trusted = passes(codesign::TrustAnchor::builtIn(), codesign::builtInTeamIdentifier());
    } else {
        for (const TrustedSigner& signer : requirement.signers) {
            // A signer without an anchor matches nothing; a list of only such signers refuses
            // everyone, since the built-in anchor serves an empty list alone.
            if (signer.anchor && passes(*signer.anchor, signer.teamIdentifier)) {
                trusted = true;
                break;
            }
        }
    }
    if (!trusted)
        log::log("Sorry, we don't trust this client");
    return trusted;
}

bool checkCodesigningFlags(const codesign::ProcessHandle& process, const ClientRequirement& requirement)
{
    auto status = codesign::codeSigningStatus(process);
    if (!status) {
        log::log("SecCodeCopySigningInformation failed {}", 537);
        return false;
    }
    // Every required bit must be set; extra bits do no harm.
    if ((status->flags & codesign::kCodeSigningRequiredFlags) != codesign::kCodeSigningRequiredFlags) {
        log::log("Checking codesigning flags failed {}", 551);
        for (std::string_view line : codesign::missingCodeSigningFlagLines(status->flags))
            log::logLine(line);
        for (const std::string& finding : status->findings)
            log::log("  {}", finding);
        return false;
    }
    return satisfiesClientRequirement(process, requirement);
}

}  // namespace ov
