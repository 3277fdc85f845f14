// One frame on a connection's stream: a 4-byte big-endian body length, then the body, a binary
// property list holding one message. Every value in a message is a small tagged array, so each
// kind of WireValue comes back as itself (libplist has no null, and integers carry no sign).
// Descriptors travel beside the bytes (SCM_RIGHTS) and are matched to the message's descriptor
// values in the order they appear. Pure functions, any thread.
//
// The first frame each way is a greeting (see Connection.h): the service sends a fresh random
// token, and the client's first frame is a greeting echoing it. A greeting holds its token as the
// one Data value of the message's values.
#pragma once

#include "platform/error/Error.h"
#include "platform/xpc/WireValue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ov::xpc {

inline constexpr std::size_t kFrameHeaderSize = 4;
// The most descriptors one frame may carry.
inline constexpr std::size_t kMaxDescriptorsPerFrame = 16;
// The bytes of a greeting's token.
inline constexpr std::size_t kGreetingTokenSize = 16;

struct FrameLimits {
    // Largest body accepted or sent: room for the largest real message (a report of every
    // running scan with its detections, a diagnostics report) with a wide margin.
    std::uint32_t maxFrameBytes = 16u << 20;
    // Property-list nesting; each wire value adds one level over the value it holds.
    std::size_t maxDepth = 64;
    // Nodes a parser would build, shared objects counted each time they are referenced.
    std::size_t maxNodes = std::size_t{1} << 20;
};

enum class MessageKind {
    Call,         // selector + arguments; id is 0 for a method without a reply
    Reply,        // id + reply values
    Drop,         // id + error: the call will get no reply
    Invalidated,  // the sender ends the connection for good
    Greeting,     // values: the token (Data of kGreetingTokenSize bytes)
};

struct Message {
    MessageKind kind = MessageKind::Call;
    std::uint64_t id = 0;
    std::string selector;
    WireArray values;
    ErrorRecord error;

    friend bool operator==(const Message&, const Message&) = default;
};

struct EncodedFrame {
    std::vector<std::uint8_t> bytes;  // header and body
    std::vector<FileDescriptor> descriptors;
};

// Encodes `message`. Fails (code Encoding) on a string that is not UTF-8, a body over the limit,
// more than kMaxDescriptorsPerFrame descriptors or a greeting whose values are not one token.
[[nodiscard]] Expected<EncodedFrame> encodeFrame(const Message& message, const FrameLimits& limits);

// The body length a header announces; fails (code BadFrame) for 0 or more than the limit, so a
// reader never allocates for a length it will refuse.
[[nodiscard]] Expected<std::uint32_t> frameBodyLength(std::span<const std::uint8_t, kFrameHeaderSize> header,
                                                      const FrameLimits& limits);

// Decodes one body with the descriptors that came with it. The structure is checked against
// the limits before the property-list parser runs. Fails (code BadFrame) for anything that is
// not exactly one well-formed message, including a descriptor count that differs from the
// message's descriptor values.
[[nodiscard]] Expected<Message> decodeFrameBody(std::span<const std::uint8_t> body,
                                                std::vector<FileDescriptor> descriptors, const FrameLimits& limits);

}  // namespace ov::xpc
