// A process that connects, writes a call and then execs a signed client without forking keeps its
// pid, credentials and start time, so its acceptance sees the signed image. The call it wrote
// before the daemon's greeting must still never be answered.
#include "testsupport/DaemonTestSupport.h"
#include "platform/files/Descriptor.h"
#include "platform/xpc/FrameCodec.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ov::daemon_test {
namespace {

constexpr std::string_view kRefused = ") ended: a frame without the connection's greeting token";

// Receives the one descriptor the child sends over `channel`, or -1.
int receiveDescriptor(int channel)
{
    char byte = 0;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    if (::recvmsg(channel, &header, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    if (!message || message->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(message), sizeof fd);
    return fd;
}

TEST_F(HelperToolTest, CallWrittenBeforeExecOfASignedClientIsNeverAnswered)
{
    startDaemon();
    auto frame = xpc::encodeFrame(xpc::Message{xpc::MessageKind::Call, 1, "getVersionWithReply:", {}, {}}, {});
    ASSERT_TRUE(frame);
    const std::string path = socket().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::string client = clientProgram("Quarn").string();
    const std::string socketFlag = "--socket";
    std::vector<char*> argv{const_cast<char*>(client.c_str()), const_cast<char*>(socketFlag.c_str()),
                            const_cast<char*>(path.c_str()), nullptr};
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const std::size_t before = logCount(kRefused);

    // The child does only async-signal-safe calls: connect, write the call, hand the socket to
    // the test, then become the signed client (which connects on its own and idles).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, frame->bytes.data(), frame->bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame->bytes.size()))
            ::_exit(1);
        if (!ov::sendDescriptor(channel[1], fd))
            ::_exit(1);
        ::execv(argv[0], argv.data());
        ::_exit(1);
    }
    ::close(channel[1]);
    const int raw = receiveDescriptor(channel[0]);
    ::close(channel[0]);
    ASSERT_GE(raw, 0);

    // What the daemon sends on that socket until it closes it.
    std::vector<std::uint8_t> received;
    EXPECT_TRUE(waitFor([&] {
        std::uint8_t buffer[4096];
        const ssize_t count = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0)
            received.insert(received.end(), buffer, buffer + count);
        return count == 0;
    }));
    ::close(raw);
    std::vector<xpc::MessageKind> kinds;
    std::span<const std::uint8_t> stream(received);
    while (stream.size() >= xpc::kFrameHeaderSize) {
        auto length = xpc::frameBodyLength(stream.first<xpc::kFrameHeaderSize>(), {});
        ASSERT_TRUE(length);
        ASSERT_GE(stream.size(), xpc::kFrameHeaderSize + *length);
        auto message = xpc::decodeFrameBody(stream.subspan(xpc::kFrameHeaderSize, *length), {}, {});
        ASSERT_TRUE(message) << message.error().reason;
        kinds.push_back(message->kind);
        stream = stream.subspan(xpc::kFrameHeaderSize + *length);
    }
    // The greeting, perhaps the daemon's own question to a command line tool, and the end; no reply.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), xpc::MessageKind::Greeting);
    EXPECT_EQ(kinds.back(), xpc::MessageKind::Invalidated);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), xpc::MessageKind::Reply), 0);
    EXPECT_TRUE(waitFor([&] { return logCount(kRefused) == before + 1; }))
        << logText();

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(daemon_->ended);
    // Normal clients are served as before.
    auto good = connect();
    EXPECT_TRUE(version(*good));
}

}  // namespace
}  // namespace ov::daemon_test
