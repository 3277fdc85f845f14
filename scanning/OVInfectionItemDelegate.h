// Carries out the privileged and mail actions of a detected item for the desktop program: its
// implementation forwards moves and removals to the helper daemon and records every successful
// change in the scan-log store. Not owned by the item (the item holds it weakly). Replies may come
// on any queue, once each; the item hands them to the main queue itself.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ov {

class OVInfectedItem;

class OVInfectionItemDelegate {
public:
    using ErrorReply = std::move_only_function<void(std::optional<Error>)>;
    using TrashReply = std::move_only_function<void(std::optional<std::filesystem::path>, std::optional<Error>)>;

    virtual ~OVInfectionItemDelegate() = default;

    // trashItemAtURL:withReply: part of the protocol; the item never sends it.
    virtual void trashItem(const std::filesystem::path& file, TrashReply reply) = 0;
    // moveFile:toURL:withReply: a privileged move that never replaces an existing destination;
    // no error on success.
    virtual void moveFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                          ErrorReply reply) = 0;
    // deleteSystemInfection:withReply: removes a system infection; no error on success.
    virtual void deleteSystemInfection(const std::string& systemInfectionID, ErrorReply reply) = 0;
    // helperUpdatedInfectedItem:currentPath:currentState: records a successful move.
    virtual void helperUpdatedInfectedItem(const std::string& infectedItemID, const std::string& currentPath,
                                           std::int64_t currentState) = 0;
    // helperDeletedSystemInfection:currentPath:currentState: records a removed system infection.
    virtual void helperDeletedSystemInfection(const std::string& systemInfectionID, const std::string& currentPath,
                                              std::int64_t currentState) = 0;
    // quarantineInfectedEmailItem: / deleteInfectedEmailItem: the mail program's actions; true on
    // success. Called on the main queue.
    virtual bool quarantineInfectedEmailItem(OVInfectedItem& item) = 0;
    virtual bool deleteInfectedEmailItem(OVInfectedItem& item) = 0;
};

}  // namespace ov
