// Passing an open descriptor to another process over a Unix socket. Any thread; never blocks
// longer than the socket's own send time-out.
#pragma once

#include "platform/fd/UniqueFd.h"

namespace ov {

// Sends `fd` with SCM_RIGHTS over `socket`, carried by one zero byte (a message must hold data).
// False with errno set when it fails. It allocates nothing, so a child may call it between fork
// and exit.
[[nodiscard]] bool sendDescriptor(int socket, int fd);

// Sends, in place of a descriptor, the errno value `error` that kept one from being opened (as a
// plain int, which a receiver of no descriptor may also read as a status). Allocates nothing either.
[[nodiscard]] bool sendDescriptorFailure(int socket, int error);

// Receives what one of the two calls above sent: the descriptor (close-on-exec), or none with the
// sender's errno (EIO when nothing usable came) in `error`.
UniqueFd receiveDescriptor(int socket, int& error);

}  // namespace ov
