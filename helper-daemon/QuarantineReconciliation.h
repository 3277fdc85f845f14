// What a daemon killed in the middle of a quarantine move (or before the move's record was saved)
// leaves is settled at the next start, before anything is served, from the quarantine folder and
// the moves' records in the scan-log store (DetectionService saves an item's record, state
// "moving", before its move begins, and every item it moves carries the item-ID attribute under
// its own name). Each case is one log line:
//   - an unfinished copy (a partial-copy name, FileServices.h) is removed;
//   - a record that still says "moving" is settled by where the item is: found in the quarantine
//     (by its ID) with its original gone, or moved by a rename on one file system, it is recorded
//     as quarantined there (a folder's leftover beside its original, removalAsideName, removed); a
//     whole copy whose original is still in place is removed and the item recorded where it is,
//     as a failed action (5); an item never moved is recorded so too, with the ID it was given
//     taken off it again;
//   - a quarantined item with an ID that no record knows is recorded from that ID (state 1).
// The store's writes are queued on the main queue, ahead of anything a client can ask. Main queue
// (at start); never follows a link.
#pragma once

#include "foundation/logstore/OVLogger.h"

#include <filesystem>
#include <string>

namespace ov {

// `attributeName` is the item-ID attribute (after "user."); `reader` a read-only instance of the
// store that `writer` writes.
void reconcileQuarantine(const std::filesystem::path& quarantine, const std::string& attributeName, OVLogger& reader,
                         OVLogger& writer);

}  // namespace ov
