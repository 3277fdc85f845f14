// ReportUploads: the daemon's running form posts (analyticsSubmissionTasks). Each upload is one
// HTTPS POST of a multipart form, sent once and never retried; TLS peer and host verification are
// always on, redirects are not followed, and only https is spoken. A connect-to map and a CA file
// route the endpoints' names elsewhere (a test's local server) while TLS still checks those names.
//
// Threads: every upload belongs to one serial queue, "OrvantaHelperTool.Reports", which owns the
// libcurl multi handle and the running transfers: an upload is added there, driven there in short
// turns while any runs (a turn waits at most 20 ms for its sockets, so other tasks of the queue
// interleave), and its completion handler runs there. post() may be called from any thread and
// never blocks. A transfer ends at the latest after kUploadTimeLimit; one that connects and then
// sends nothing ends after 60 seconds. Destroying the object drops the transfers still running,
// without their completions.
#pragma once

#include "foundation/downloads/OVMultipartForm.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ov {

inline constexpr std::string_view kReportUploadErrorDomain = "OrvantaHelperTool.Reports";
inline constexpr std::chrono::seconds kUploadTimeLimit{120};

// Where the endpoints' names are connected and whom TLS trusts.
struct UploadRouting {
    // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
    std::vector<std::string> connectTo;
    // PEM file of the certificate authorities to trust; empty: the system's.
    std::filesystem::path caFile;
};

struct UploadResponse {
    long status = 0;
    std::string body;  // at most 1 MiB of it
};

struct FormUpload {
    std::string url;
    std::string userAgent;
    OVMultipartForm form;
    // On the uploads' queue, once the transfer has ended: the answer, or why there is none.
    std::move_only_function<void(Expected<UploadResponse>)> completion;
};

class ReportUploads {
public:
    explicit ReportUploads(UploadRouting routing);
    ~ReportUploads();
    ReportUploads(const ReportUploads&) = delete;
    ReportUploads& operator=(const ReportUploads&) = delete;

    // Starts the upload (any thread).
    void post(FormUpload upload);

    struct State;

private:
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace ov
