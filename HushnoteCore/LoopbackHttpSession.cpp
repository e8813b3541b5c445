/*
 * Runs HTTP requests on a libcurl multi handle driven by one worker thread, and hands each result
 * back to an awaiting coroutine. send wraps the request in a Transfer that carries a Completion
 * for the caller's handler, and Engine::enqueue puts it on a queue guarded by the mutex, then
 * wakes the worker. Each loop of run drains the addition and cancellation queues, starts easy
 * handles, calls curl_multi_perform, completes finished transfers and polls with a timeout set by
 * first-byte deadlines. Transfer::finish delivers a result at most once, so a completion,
 * cancellation or timeout that arrives later is ignored. The destructor sets stopping, joins the
 * worker and aborts whatever is still queued.
 */
#include "HushnoteCore/LoopbackHttpSession.h"

#include "HushnoteCore/HttpTransportError.h"

#include <asio/error.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hushnote {

namespace {

// A misbehaving local server must not exhaust memory.
constexpr std::size_t kMaximumBodyBytes = 64u << 20;

// curl_global_init must run before any other libcurl call; call_once makes it run once even when
// sessions are built on several threads at the same time.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// One request in flight; it owns its easy handle and header list, and frees both when the last
// shared_ptr to it goes.
struct LoopbackHttpSession::Transfer {
    HttpRequest request;
    std::unique_ptr<Completion> completion;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    // Set by write when the size limit stops the body, so complete can replace curl's generic
    // write error with a clearer message.
    bool bodyTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Atomic because finish can be reached from the worker thread and from the destructor's
    // thread.
    std::atomic<bool> finished{false};
    // Worker thread only.
    std::chrono::steady_clock::time_point started;
    // Read by expireFirstByteWaits; set once any non-empty piece of the body has arrived.
    bool gotFirstByte = false;

    ~Transfer()
    {
        if (easy) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
    }

    void finish(std::exception_ptr error, HttpResponse response)
    {
        // exchange returns the old value, so only the first caller gets past this line, and later
        // results from a cancellation or timeout are dropped.
        if (finished.exchange(true)) {
            return;
        }
        // The completion is moved out before it is called, so the handler it holds is released as
        // soon as it runs.
        auto done = std::move(completion);
        if (done) {
            done->complete(error, std::move(response));
        }
    }
};

// State shared by the session, the cancellation handlers and the worker. The two queues and
// stopping are guarded by mutex; active and the multi handle are used only on the worker thread,
// apart from the destructor's cleanup after join.
struct LoopbackHttpSession::Engine {
    CURLM* multi = nullptr;
    std::mutex mutex;
    // Transfers waiting to be started on the next loop of run.
    std::deque<std::shared_ptr<Transfer>> additions;
    // Transfers whose awaiting operation was cancelled; run removes them from the multi handle and
    // aborts them.
    std::deque<std::shared_ptr<Transfer>> cancellations;
    bool stopping = false;
    // Maps each easy handle registered with multi to its transfer, so a finished handle can be
    // matched back to its result.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::thread worker;

    // curl_multi_wakeup ends a curl_multi_poll in progress, so queued work is seen at once rather
    // than after the poll timeout.
    void wake() { curl_multi_wakeup(multi); }

    void enqueue(std::shared_ptr<Transfer> transfer)
    {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                // The move happens only when the session is not stopping; otherwise transfer keeps
                // its value and the check below aborts it at once.
                additions.push_back(std::move(transfer));
            }
        }
        // After a successful push_back, transfer is empty, so only a transfer refused while
        // stopping reaches abort.
        if (transfer) {
            abort(transfer);
            return;
        }
        wake();
    }

    // A transfer may be cancelled before the worker has added it; run starts additions before
    // handling cancellations, and the finished flag keeps its result from being reported twice.
    void cancel(std::shared_ptr<Transfer> transfer)
    {
        {
            std::lock_guard lock(mutex);
            cancellations.push_back(std::move(transfer));
        }
        wake();
    }

    // libcurl's write callback, called on the worker thread with size × count bytes. Returning
    // anything other than that count makes curl end the transfer with an error.
    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t bytes = size * count;
        // Checked before appending, so the body never grows past 64 MiB: with 64 MiB − 10 bytes
        // held, a 20-byte piece is refused whole.
        if (transfer->body.size() + bytes > kMaximumBodyBytes) {
            transfer->bodyTooLarge = true;
            return 0;
        }
        transfer->body.append(data, bytes);
        // Only a non-empty piece counts as the first byte; empty pieces leave the first-byte timer
        // running.
        transfer->gotFirstByte = transfer->gotFirstByte || bytes > 0;
        if (transfer->request.onData && bytes > 0) {
            transfer->request.onData(std::string_view(data, bytes));
        }
        return bytes;
    }

    // Creates and sets up the easy handle; returns false only when curl_easy_init fails. Both the
    // write data and the private pointer refer to the Transfer, which active keeps alive while
    // curl uses it.
    bool configure(Transfer& transfer)
    {
        transfer.easy = curl_easy_init();
        if (!transfer.easy) {
            return false;
        }
        CURL* easy = transfer.easy;
        const auto& request = transfer.request;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Only plain http is allowed, both for the first request and for any redirect target.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty proxy disables proxies, including http_proxy, ALL_PROXY and friends.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // Covers the whole exchange; a 12000 ms timeout becomes 12000 here.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        // Passes a pointer to body->data() without a copy, so the request body must not change
        // until the transfer ends; Transfer owns the request, which keeps it alive.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        // curl asks for "100-continue" on large bodies; the server need not answer it.
        transfer.headers = curl_slist_append(transfer.headers, "Expect:");
        if (request.body) {
            transfer.headers = curl_slist_append(transfer.headers, "Content-Type: application/json");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        }
        // GET forces a GET even when a body was given. A POST with a body needs nothing more,
        // because POSTFIELDS already selects POST. Any other method, including a POST with no
        // body, is sent by name as a custom request.
        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method != "POST" || !request.body) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
        return true;
    }

    // Turns curl's result into a finish call: transport errors become an HttpTransportError, and
    // any HTTP status, including 4xx and 5xx, is returned as a response.
    void complete(const std::shared_ptr<Transfer>& transfer, CURLcode result)
    {
        if (result != CURLE_OK) {
            // Prefers curl's detailed error buffer text when it has any, and falls back to the
            // generic text for the code.
            std::string message = transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result);
            // The write callback's refusal shows up as a write error, so the size limit is named
            // here instead.
            if (transfer->bodyTooLarge) {
                message = "The response body exceeded the size limit";
            }
            transfer->finish(std::make_exception_ptr(HttpTransportError(result, message)), {});
            return;
        }
        // Stays 0 if curl recorded no response code.
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->finish(nullptr, HttpResponse{status, std::move(transfer->body)});
    }

    // Reports the transfer as cancelled with asio's operation_aborted, the error the header
    // documents for a cancelled send.
    void abort(const std::shared_ptr<Transfer>& transfer)
    {
        transfer->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), {});
    }

    // Ends the transfers whose first byte is overdue; returns how long the worker may sleep.
    int expireFirstByteWaits()
    {
        const auto now = std::chrono::steady_clock::now();
        auto sleep = std::chrono::milliseconds(1000);
        for (auto it = active.begin(); it != active.end();) {
            auto transfer = it->second;
            const auto& limit = transfer->request.firstByteTimeout;
            if (!limit || transfer->gotFirstByte) {
                ++it;
                continue;
            }
            // Time left before the first byte is due, for example a 5000 ms limit with a start
            // 4200 ms ago leaves 800 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->started + *limit - now);
            if (left > std::chrono::milliseconds::zero()) {
                sleep = std::min(sleep, left);
                ++it;
                continue;
            }
            // The handle is removed from the multi handle before the transfer is finished, so curl
            // makes no further call into it.
            curl_multi_remove_handle(multi, it->first);
            it = active.erase(it);
            transfer->finish(std::make_exception_ptr(HttpTransportError(CURLE_OPERATION_TIMEDOUT,
                                 "No answer began within " + std::to_string(limit->count()) + " milliseconds", true)),
                {});
        }
        // The poll timeout in milliseconds, at most 1000 and at least 1, so an overdue deadline
        // never turns into a zero-length busy poll.
        return static_cast<int>(std::max<long>(1, sleep.count()));
    }

    // The worker thread's loop; it returns only after it has seen stopping and aborted every
    // active transfer.
    void run()
    {
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> added;
            std::deque<std::shared_ptr<Transfer>> cancelled;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // Swapping under the lock takes the whole queues at once, so the callbacks below
                // run without holding the mutex.
                added.swap(additions);
                cancelled.swap(cancellations);
                stop = stopping;
            }
            for (auto& transfer : added) {
                // A transfer cancelled before it started is already finished and is not started;
                // abort then does nothing, because finish has run.
                if (stop || transfer->finished) {
                    abort(transfer);
                    continue;
                }
                // A transfer that cannot start is finished with CURLE_FAILED_INIT; its easy
                // handle, if one was made, is freed by ~Transfer.
                if (!configure(*transfer) || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                    transfer->finish(std::make_exception_ptr(
                                         HttpTransportError(CURLE_FAILED_INIT, "The HTTP transfer could not start")),
                        {});
                    continue;
                }
                // The first-byte deadline counts from the moment the handle joins the multi
                // handle, not from the call to send.
                transfer->started = std::chrono::steady_clock::now();
                active.emplace(transfer->easy, transfer);
            }
            for (auto& transfer : cancelled) {
                // erase returns 1 only for a transfer that is still active, so a transfer that has
                // already completed or timed out is not removed a second time.
                if (transfer->easy && active.erase(transfer->easy)) {
                    curl_multi_remove_handle(multi, transfer->easy);
                }
                abort(transfer);
            }
            // Stopping aborts every transfer still running, then leaves before any more curl work
            // is done.
            if (stop) {
                for (auto& [easy, transfer] : active) {
                    curl_multi_remove_handle(multi, easy);
                    abort(transfer);
                }
                active.clear();
                return;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL* easy = message->easy_handle;
                const CURLcode result = message->data.result;
                auto found = active.find(easy);
                // Each finished handle is removed whether or not it is still tracked, so curl
                // keeps no finished handle.
                curl_multi_remove_handle(multi, easy);
                if (found == active.end()) {
                    continue;
                }
                auto transfer = found->second;
                active.erase(found);
                complete(transfer, result);
            }
            // Sleeps until socket activity, a wakeup or the next first-byte deadline, whichever
            // comes first.
            curl_multi_poll(multi, nullptr, 0, expireFirstByteWaits(), nullptr);
        }
    }
};

namespace {

// Resumes the awaiting coroutine on its own executor, after detaching the cancellation
// handler there (the slot belongs to that executor).
template <typename Handler>
class HandlerCompletion final : public LoopbackHttpSession::Completion {
public:
    // The tracked executor stays in outstanding-work state until complete runs, so the caller's
    // io_context cannot run out of work while the request is in flight.
    explicit HandlerCompletion(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked))
        , handler_(std::move(handler))
    {
    }

    void complete(std::exception_ptr error, HttpResponse response) override
    {
        // Runs on the worker thread; dispatch moves the handler onto the caller's executor before
        // it is resumed.
        asio::dispatch(work_,
            [handler = std::move(handler_), error, response = std::move(response)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error, std::move(response));
            });
    }

private:
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
        asio::execution::outstanding_work.tracked)) work_;
    Handler handler_;
};

} // namespace

// The engine is shared so cancellation handlers can hold it weakly; the worker captures a raw
// pointer, which the destructor keeps valid by joining before engine_ goes.
LoopbackHttpSession::LoopbackHttpSession() : engine_(std::make_shared<Engine>())
{
    initialiseCurlOnce();
    engine_->multi = curl_multi_init();
    engine_->worker = std::thread([engine = engine_.get()] { engine->run(); });
}

// Order matters: stopping is set under the lock so enqueue refuses new work, the wakeup ends the
// poll, and join makes sure the worker is done before its queues and the multi handle are touched
// here.
LoopbackHttpSession::~LoopbackHttpSession()
{
    {
        std::lock_guard lock(engine_->mutex);
        engine_->stopping = true;
    }
    engine_->wake();
    engine_->worker.join();
    // Transfers queued after the worker's last look are aborted here.
    for (auto& transfer : engine_->additions) {
        engine_->abort(transfer);
    }
    for (auto& transfer : engine_->cancellations) {
        engine_->abort(transfer);
    }
    engine_->additions.clear();
    engine_->cancellations.clear();
    // Safe only after join, since the worker has removed every easy handle from multi by then.
    curl_multi_cleanup(engine_->multi);
    engine_->multi = nullptr;
}

// Builds the transfer in the initiation, so cancellation can be hooked up before the transfer is
// queued.
asio::awaitable<HttpResponse> LoopbackHttpSession::send(HttpRequest request)
{
    auto initiation = [engine = engine_](auto handler, HttpRequest request) {
        auto transfer = std::make_shared<Transfer>();
        transfer->request = std::move(request);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // The handler holds only weak pointers: if the session or the transfer is already
            // gone, cancelling does nothing.
            slot.assign([weakEngine = std::weak_ptr<Engine>(engine), weakTransfer = std::weak_ptr<Transfer>(transfer)](
                            asio::cancellation_type) {
                auto live = weakEngine.lock();
                auto target = weakTransfer.lock();
                if (live && target) {
                    live->cancel(std::move(target));
                }
            });
        }
        // The handler moves into the completion, which becomes the only path that resumes the
        // awaiting coroutine.
        transfer->completion = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
        engine->enqueue(std::move(transfer));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpResponse)>(
        std::move(initiation), asio::use_awaitable, std::move(request));
}

} // namespace hushnote
