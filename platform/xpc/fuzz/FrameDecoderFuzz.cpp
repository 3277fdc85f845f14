// Fuzz target for the frame decoder: the input is a byte stream as a peer could send it, cut
// into frames by their length headers. Every frame that decodes must survive encoding and
// decoding again unchanged.
#include "platform/xpc/FrameCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ov::xpc;
    const FrameLimits limits{.maxFrameBytes = 1u << 20, .maxDepth = 64, .maxNodes = 1u << 16};
    std::span<const std::uint8_t> stream(data, size);
    while (stream.size() >= kFrameHeaderSize) {
        auto length = frameBodyLength(stream.first<kFrameHeaderSize>(), limits);
        if (!length)
            return 0;
        stream = stream.subspan(kFrameHeaderSize);
        if (stream.size() < *length)
            return 0;
        auto message = decodeFrameBody(stream.first(*length), {}, limits);
        stream = stream.subspan(*length);
        if (!message)
            continue;
        // Encoding is deterministic, so a decoded message must encode to the same bytes twice
        // (compared as bytes, since a NaN never equals itself).
        auto first = encodeFrame(*message, FrameLimits{.maxFrameBytes = 1u << 24});
        if (!first)
            std::abort();
        auto decoded = decodeFrameBody(std::span(first->bytes).subspan(kFrameHeaderSize), {},
                                       FrameLimits{.maxFrameBytes = 1u << 24, .maxDepth = 64, .maxNodes = 1u << 20});
        if (!decoded)
            std::abort();
        auto second = encodeFrame(*decoded, FrameLimits{.maxFrameBytes = 1u << 24});
        if (!second || second->bytes != first->bytes)
            std::abort();
    }
    return 0;
}
