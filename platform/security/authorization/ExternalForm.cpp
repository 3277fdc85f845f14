/*
 * Packs a process identity into a fixed-size byte form and reads it back at the same offsets, so
 * writer and reader must change together. Parsing alone proves nothing about the sender:
 * subjectOfExternalForm adds that by comparing the parsed subject with the connection's peer. The
 * random tail is written but not looked at when a form is read.
 */
#include "platform/security/authorization/ExternalForm.h"

#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/random/Random.h"
#include "platform/security/codesign/ProcessHandle.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace ov::authorization {
namespace {

std::unexpected<Error> statusError(std::int64_t status, std::string reason)
{
    return fail(std::string(kAuthorizationErrorDomain), status, std::move(reason));
}

}  // namespace

Expected<ExternalForm> makeExternalForm(const AuthorizationSubject& subject)
{
    ExternalForm form{};
    // Fixed 32-bit copies keep the field widths equal to the offsets used below and in
    // parseExternalForm.
    auto pid = static_cast<std::uint32_t>(subject.pid);
    auto uid = static_cast<std::uint32_t>(subject.uid);
    std::memcpy(form.data(), &pid, 4);
    std::memcpy(form.data() + 4, &uid, 4);
    std::memcpy(form.data() + 8, &subject.startTime, 8);
    // Fills bytes 16 to 31, the rest of the form after the three fields.
    randomBytes(std::span(form).subspan(16));
    return form;
}

Expected<ExternalForm> makeExternalFormForThisProcess()
{
    OV_TRY_ASSIGN(self, codesign::ProcessHandle::open(::getpid()));
    return makeExternalForm(AuthorizationSubject{::getpid(), self.startTime(), ::getuid()});
}

Expected<AuthorizationSubject> parseExternalForm(std::optional<std::span<const std::uint8_t>> form)
{
    // The length must be settled before the copies below, which read the first 16 bytes
    // unconditionally.
    if (!form || form->size() != kExternalFormSize)
        return statusError(kAuthorizationBadParameter,
                           form ? fmt::format("The authorization is {} bytes long, not {}.", form->size(),
                                              kExternalFormSize)
                                : std::string("No authorization was given."));
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    AuthorizationSubject subject;
    // Copying bytes instead of casting the pointer works for a span at any alignment.
    std::memcpy(&pid, form->data(), 4);
    std::memcpy(&uid, form->data() + 4, 4);
    std::memcpy(&subject.startTime, form->data() + 8, 8);
    subject.pid = static_cast<pid_t>(pid);
    subject.uid = static_cast<uid_t>(uid);
    return subject;
}

Expected<AuthorizationSubject> subjectOfExternalForm(std::optional<std::span<const std::uint8_t>> form,
                                                     const AuthorizationSubject& peer)
{
    OV_TRY_ASSIGN(subject, parseExternalForm(form));
    // All three fields must match. A form with pid 500 and start time 1000 is refused for a peer
    // with pid 500 and start time 9000, although the message then shows the same pid twice.
    if (subject != peer)
        return statusError(kAuthorizationInvalidReference,
                           fmt::format("The authorization belongs to process {} (uid {}), not to the caller {} "
                                       "(uid {}).",
                                       subject.pid, subject.uid, peer.pid, peer.uid));
    return subject;
}

}  // namespace ov::authorization
