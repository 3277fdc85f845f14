// The external form of an authorization: 32 bytes a client sends with a command to say who asks.
// It binds the client's process (pid and start time) and uid, followed by 16 random bytes; the
// privileged side accepts it only from the very peer it names, so a form copied from another
// process is worth nothing. Layout, in this machine's byte order: pid (4 bytes), uid (4), start
// time (8, clock ticks after boot, as in /proc/<pid>/stat), random (16). Any thread.
#pragma once

#include "platform/error/Error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

namespace ov::authorization {

inline constexpr std::size_t kExternalFormSize = 32;
using ExternalForm = std::array<std::uint8_t, kExternalFormSize>;

// Who asks for a right: a process, told from a later one with the same pid by its start time.
struct AuthorizationSubject {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    uid_t uid = 0;

    friend bool operator==(const AuthorizationSubject&, const AuthorizationSubject&) = default;
};

// The form of `subject` with fresh random bytes.
[[nodiscard]] Expected<ExternalForm> makeExternalForm(const AuthorizationSubject& subject);
// The form of the calling process (its pid, start time and real uid).
[[nodiscard]] Expected<ExternalForm> makeExternalFormForThisProcess();

// The subject a form names. No form, or one that is not exactly 32 bytes: kAuthorizationBadParameter.
[[nodiscard]] Expected<AuthorizationSubject> parseExternalForm(std::optional<std::span<const std::uint8_t>> form);

// The subject of a form sent by `peer` (the connection's pid, start time and uid): the form must
// parse and name exactly the peer, else kAuthorizationInvalidReference.
[[nodiscard]] Expected<AuthorizationSubject> subjectOfExternalForm(std::optional<std::span<const std::uint8_t>> form,
                                                                   const AuthorizationSubject& peer);

}  // namespace ov::authorization
