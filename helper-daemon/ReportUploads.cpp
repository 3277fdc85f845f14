/*
 * Runs libcurl's multi interface as short tasks on a dispatch queue. post() moves an upload onto
 * the queue, where start() builds a configured easy handle from it and adds it to the shared multi
 * handle. drive() then does the socket work, takes ended transfers out of the map, calls their
 * completions and queues itself again until the map is empty. start() and drive() touch the multi
 * handle, the map and the driving flag without a lock, because they run one at a time on that
 * serial queue.
 */
#include "helper-daemon/ReportUploads.h"

#include "platform/dispatch/Dispatch.h"

#include <curl/curl.h>

#include <map>

namespace ov {
namespace {

constexpr long kPollMilliseconds = 20;
constexpr long kIdleSeconds = 60;
constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

// The static local makes curl_global_init run once, at the first upload. A failure is remembered
// too, so each later upload is refused as well.
bool initializeCurlOnce()
{
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialized;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace

// Everything below belongs to the queue.
struct ReportUploads::State {
    // libcurl keeps pointers to the body, the lists, errorText and the Transfer itself while the
    // handle is in use, so a Transfer lives on the heap and only its owning pointer is moved.
    struct Transfer {
        Easy easy;
        Slist headers;
        Slist connectTo;
        std::string body;
        std::string response;
        char errorText[CURL_ERROR_SIZE] = {};
        std::move_only_function<void(Expected<UploadResponse>)> completion;
    };

    UploadRouting routing;
    // Queues onto the uploads' queue; once the queue is gone it drops what it is given, and with
    // the last task the transfers still running.
    std::function<void(dispatch::Task)> post;
    CURLM* multi = nullptr;
    // analyticsSubmissionTasks: every running transfer, until its completion has run.
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    // True while a next turn is queued. start() then leaves the work to that turn, so two chains
    // of turns never run side by side.
    bool driving = false;

    // Easy handles must leave the multi handle before they are cleaned up, and the multi handle
    // goes last. The map can hold entries only once multi exists, so a null multi means the loop
    // has nothing to do.
    ~State()
    {
        for (auto& [easy, transfer] : transfers)
            curl_multi_remove_handle(multi, easy);
        transfers.clear();
        if (multi)
            curl_multi_cleanup(multi);
    }

    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        // The inner min keeps the subtraction from wrapping below zero. With 1,048,000 bytes
        // stored, room is 576: a chunk of 16,384 bytes adds 576, and later chunks add nothing.
        const std::size_t room = kMaxResponseBytes - std::min(kMaxResponseBytes, transfer->response.size());
        transfer->response.append(data, std::min(bytes, room));
        // The full count is returned even when bytes were dropped, because libcurl takes any
        // smaller number as a write error and would fail the transfer.
        return bytes;
    }

    void start(FormUpload upload, const std::shared_ptr<State>& self)
    {
        auto transfer = std::make_unique<Transfer>();
        transfer->completion = std::move(upload.completion);
        // Runs the completion at once, inside start(), with code 1 for an upload that never began;
        // drive() uses code 2 for one that failed on the way. It needs transfer to be still owned
        // here, so it cannot be used after the move into the map.
        const auto refuse = [&](std::string reason) {
            transfer->completion(std::unexpected(Error{std::string(kReportUploadErrorDomain), 1, std::move(reason)}));
        };
        // The multi handle is made by the first upload and kept for later ones, which lets libcurl
        // reuse its open connections.
        if (!initializeCurlOnce() || (!multi && !(multi = curl_multi_init())))
            return refuse("The uploads cannot start: libcurl is not available.");
        transfer->easy.reset(curl_easy_init());
        if (!transfer->easy)
            return refuse("The upload cannot start: libcurl is out of memory.");
        CURL* easy = transfer->easy.get();
        transfer->body = upload.form.body();
        curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + upload.form.contentType()).c_str());
        // No "Expect: 100-continue": the body goes at once.
        headers = headers ? curl_slist_append(headers, "Expect:") : nullptr;
        transfer->headers.reset(headers);
        curl_slist* connectTo = nullptr;
        for (const std::string& entry : routing.connectTo)
            connectTo = curl_slist_append(connectTo, entry.c_str());
        transfer->connectTo.reset(connectTo);
        if (!headers || (!routing.connectTo.empty() && !connectTo))
            return refuse("The upload cannot start: libcurl is out of memory.");

        curl_easy_setopt(easy, CURLOPT_URL, upload.url.c_str());  // libcurl copies option strings
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, upload.userAgent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // Unlike the string options, the body is not copied by libcurl, which is why it is stored
        // in the Transfer. Its size is passed separately because a form body may contain zero
        // bytes, where a string length would stop short.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
        // Keeps libcurl from using signals for its timeouts, which would affect the whole
        // multithreaded process.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!routing.caFile.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, routing.caFile.c_str());
        if (transfer->connectTo)
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer->connectTo.get());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kIdleSeconds);
        // Together with the next option: a transfer that averages less than 1 byte per second for
        // 60 seconds is ended.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kIdleSeconds);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(kUploadTimeLimit.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::receive);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            return refuse("The upload cannot start: libcurl refused the transfer.");
        // Keyed by the raw handle because curl_multi_info_read names an ended transfer by it.
        transfers.emplace(easy, std::move(transfer));
        // A turn already queued moves the new transfer on too.
        if (!driving)
            drive(self);
    }

    // One turn: moves every transfer on, hands the ended ones to their completions, and queues the
    // next turn while any runs.
    void drive(const std::shared_ptr<State>& self)
    {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = transfers.find(message->easy_handle);
            if (found == transfers.end())
                continue;
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            transfers.erase(found);
            // Read before the handle is removed, since the message does not survive
            // curl_multi_remove_handle.
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, transfer->easy.get());
            if (result != CURLE_OK) {
                // errorText stays empty when libcurl has no details to give; the general text for
                // the code is used then.
                const std::string reason = transfer->errorText[0] ? transfer->errorText : curl_easy_strerror(result);
                transfer->completion(std::unexpected(Error{std::string(kReportUploadErrorDomain), 2, reason}));
                continue;
            }
            // CURLE_OK means only that an answer arrived, so a 302, 404 or 500 also reaches the
            // completion as a response, and the completion has to look at the status.
            UploadResponse response;
            curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
            response.body = std::move(transfer->response);
            transfer->completion(std::move(response));
        }
        if (transfers.empty()) {
            // Lets the next start() begin a new chain of turns.
            driving = false;
            return;
        }
        // Returns early when a socket is ready. The next turn is posted instead of looped to, so a
        // start() already waiting in the queue runs before it.
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
        driving = true;
        post([self] { self->drive(self); });
    }
};

ReportUploads::ReportUploads(UploadRouting routing)
    : queue_(dispatch::SerialQueue::create("OrvantaHelperTool.Reports")), state_(std::make_shared<State>())
{
    state_->routing = std::move(routing);
    state_->post = queue_->poster();
}

ReportUploads::~ReportUploads() = default;

void ReportUploads::post(FormUpload upload)
{
    // The task holds its own reference to the State, and the upload is moved all the way through
    // because its completion cannot be copied.
    queue_->async([state = state_, upload = std::move(upload)]() mutable { state->start(std::move(upload), state); });
}

}  // namespace ov
