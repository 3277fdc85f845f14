// How a detected item crosses a connection: as a coded object of the class "OVInfectedItem"
// whose values are the item's keys (the item class itself lives with the scanning code and
// encodes and decodes these keys). A reply that carries items names the classes it allows.
#pragma once

#include "platform/xpc/MethodSpec.h"

#include <string_view>

namespace ov::protocols {

inline constexpr std::string_view kInfectedItemClassName = "OVInfectedItem";

// The item's keys, in the order they are written. "systemInfectionID" is left out for a file.
inline constexpr std::string_view kInfectedItemSystemInfectionIDKey = "systemInfectionID";
inline constexpr std::string_view kInfectedItemIDKey = "infectedItemID";
inline constexpr std::string_view kInfectedItemCurrentStateKey = "currentState";
inline constexpr std::string_view kInfectedItemInfectionSeverityKey = "infectionSeverity";
inline constexpr std::string_view kInfectedItemInfectionNameKey = "infectionName";
inline constexpr std::string_view kInfectedItemOriginalPathKey = "originalPath";
inline constexpr std::string_view kInfectedItemCurrentPathKey = "currentPath";
inline constexpr std::string_view kInfectedItemDisplayNameKey = "displayName";

// The coded-object classes a list of detections may hold.
inline constexpr std::string_view kInfectedItemClasses[] = {kInfectedItemClassName};

// A dictionary of scan ID to array of detected items: dictionaries, arrays, strings, numbers and
// the item class, nothing else.
inline constexpr xpc::TypeSpec kInfectionListsByScan{
    xpc::WireKind::Dictionary,
    xpc::WireKind::Dictionary | xpc::WireKind::Array | xpc::WireKind::String | xpc::WireKind::Integer |
        xpc::WireKind::Unsigned | xpc::WireKind::Real | xpc::WireKind::CodedObject,
    kInfectedItemClasses};

}  // namespace ov::protocols
