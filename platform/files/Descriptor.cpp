/*
 * Carries either one open descriptor or an errno value across a Unix socket. The two senders use
 * messages of different form, and receiveDescriptor tells them apart by the control data: a
 * descriptor comes with SCM_RIGHTS, a failure as a bare int.
 */
#include "platform/files/Descriptor.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace ov {

bool sendDescriptor(int socket, int fd)
{
    char byte = 0;
    iovec part{&byte, 1};
    // Aligned for cmsghdr, because the header is written straight into this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    // MSG_NOSIGNAL makes a closed peer show up as a false result with EPIPE instead of a SIGPIPE
    // that could end the process.
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

bool sendDescriptorFailure(int socket, int error)
{
    return ::send(socket, &error, sizeof error, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
}

UniqueFd receiveDescriptor(int socket, int& error)
{
    int code = 0;
    iovec part{&code, sizeof code};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    // Zero means the peer closed the socket without sending anything.
    if (got <= 0) {
        error = EIO;
        return {};
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
            return UniqueFd(fd);
        }
    }
    // A full int such as 13 is passed on as the sender's errno; a lone byte without a descriptor,
    // or a code of 0, becomes EIO.
    error = got == sizeof code && code != 0 ? code : EIO;
    return {};
}

}  // namespace ov
