// The statuses authorization failures carry as their code (domain kAuthorizationErrorDomain), as
// the product's clients know them.
#pragma once

#include "platform/security/authorization/RightsDatabase.h"

#include <cstdint>

namespace ov::authorization {

inline constexpr std::int64_t kAuthorizationBadParameter = -50;               // no external form, or not 32 bytes
inline constexpr std::int64_t kAuthorizationInvalidReference = -60002;        // a form of another process
// kAuthorizationDenied (-60005, RightsDatabase.h): the right is refused.
inline constexpr std::int64_t kAuthorizationCanceled = -60006;                // the user dismissed the prompt
inline constexpr std::int64_t kAuthorizationInteractionNotAllowed = -60007;   // authentication needed, no agent to ask
inline constexpr std::int64_t kAuthorizationInternal = -60008;                // the authority failed

}  // namespace ov::authorization
