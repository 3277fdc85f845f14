// Passing an open descriptor to another process over a Unix socket. Any thread; never blocks
// longer than the socket's own send time-out.
#pragma once

namespace ov {

// Sends `fd` with SCM_RIGHTS over `socket`, carried by one zero byte (a message must hold data).
// False with errno set when it fails. It allocates nothing, so a child may call it between fork
// and exit.
[[nodiscard]] bool sendDescriptor(int socket, int fd);

}  // namespace ov
