// The two lists detection handling filters with: the ignored signatures ("IgnoredSigs") and the
// trusted developer team IDs ("TrustedDeveloperIDs") of the definitions plist. They are read
// once and kept, never re-read per detection: update() reads the plist off the main queue and
// swaps the lists on it. An absent "IgnoredSigs" keeps the ignored list as it was; an absent
// "TrustedDeveloperIDs", or no readable plist, empties the trusted list (trust is never kept
// without definitions that grant it).
//
// Threads: the lists belong to the main queue; update() may be called from any queue, and a swap
// that arrives after the object is gone is dropped.
#pragma once

#include "foundation/downloads/OVDefinitionsFile.h"
#include "platform/plist/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class DetectionFilterLists {
public:
    explicit DetectionFilterLists(OVDefinitionsFile definitions);

    // Reads the plist on the calling thread and applies it at once (before anything is served).
    void loadNow();
    // Reads the plist on a background queue (or on the calling one when it is not the main queue)
    // and applies it on the main queue.
    void update();

    // Main queue.
    const std::vector<std::string>& ignoredSigs() const { return lists_->ignoredSigs; }
    const std::vector<std::string>& trustedIDs() const { return lists_->trustedIDs; }

private:
    struct Lists {
        std::vector<std::string> ignoredSigs;
        std::vector<std::string> trustedIDs;
        void apply(const std::optional<Dictionary>& definitions);
    };

    const OVDefinitionsFile definitions_;
    std::shared_ptr<Lists> lists_ = std::make_shared<Lists>();
};

}  // namespace ov
