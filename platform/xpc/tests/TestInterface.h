// The small interface the IPC tests speak, shared by the tests and the test peer program.
#pragma once

#include "platform/xpc/MethodSpec.h"

namespace ov::xpc::testing {

// Served by the test service.
inline constexpr auto kEcho = method("echo:withReply:", kPlist).withReply(kPlist);
inline constexpr auto kAdd = method("add:to:withReply:", kInteger, kInteger).withReply(kInteger);
inline constexpr auto kRecord = method("record:", kInteger);
inline constexpr auto kRecorded = method("recordedWithReply:").withReply(kArray);
inline constexpr auto kAskClient = method("askClientWithReply:").withReply(kString);
inline constexpr auto kHang = method("hangWithReply:").withReply(kString);
inline constexpr auto kDrop = method("dropWithReply:").withReply(kString);
inline constexpr auto kBadReply = method("badReplyWithReply:").withReply(kString);
inline constexpr auto kReadFile = method("readFile:withReply:", kFileDescriptor).withReply(kData);
inline constexpr auto kSubscribe = method("subscribe:", kInteger);
inline constexpr std::string_view kItemClasses[] = {"TestItem"};
inline constexpr auto kItems = method("items:withReply:", kArray.allowing(kItemClasses)).withReply(kInteger);

// Served by test clients.
inline constexpr auto kWhoAreYou = method("whoAreYouWithReply:").withReply(kString);
inline constexpr auto kEvent = method("event:", kData);

}  // namespace ov::xpc::testing
