/*
 * Produces periodic preview transcripts while a recording runs. start() spawns tick() on the main
 * loop, which wakes every interval and, unless a pass is still in flight, calls startPass() to
 * take the recorder's newest samples through a sliding window and spawn runPass(). Each pass
 * carries its own cancellation flag, which stop() sets as it cancels the timer; a finished pass
 * feeds agreement_, whose settled and tentative text goes to the overlay.
 */
#include "HushnoteApp/LivePreview.h"

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>

#include <limits>

namespace hushnote {

LivePreview::LivePreview(Executor mainLoop, std::shared_ptr<PreviewTranscriber> transcriber, AudioRecorder& recorder,
    RecordingOverlay* overlay, std::chrono::steady_clock::duration interval, std::function<void(std::exception_ptr)> onFailure)
    : mainLoop_(mainLoop)
    , transcriber_(std::move(transcriber))
    , recorder_(recorder)
    , overlay_(overlay)
    , interval_(interval)
    , onFailure_(std::move(onFailure))
    , timer_(mainLoop)
{
}

void LivePreview::start()
{
    if (running_) {
        return;
    }
    running_ = true;
    // The coroutine holds a shared_ptr to this object, so the object must already be owned by one
    // and stays alive while the loop runs.
    asio::co_spawn(mainLoop_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->tick(); },
        asio::detached);
}

void LivePreview::stop()
{
    if (!running_) {
        return;
    }
    running_ = false;
    timer_.cancel();
    if (cancellation_) {
        cancellation_->store(true);
        ++figures_.cancelled;
    }
}

asio::awaitable<void> LivePreview::tick()
{
    auto next = std::chrono::steady_clock::now() + interval_;
    while (running_) {
        timer_.expires_at(next);
        asio::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!running_) {
            co_return;
        }
        // Ticks keep their rhythm; one that finds the machine behind is dropped.
        next += interval_;
        const auto now = std::chrono::steady_clock::now();
        // With a 500 ms interval and a wake-up at 1.3 s, next moves from 1.0 s to 1.5 s and one
        // tick counts as skipped.
        while (next <= now) {
            next += interval_;
            ++figures_.skipped;
        }
        if (passInFlight()) {
            ++figures_.skipped;
            continue;
        }
        startPass();
    }
}

void LivePreview::startPass()
{
    const auto total = recorder_.samplesSoFar(std::numeric_limits<std::size_t>::max()).total;
    if (total < kMinimumSamples) {
        return;
    }
    // Slides by kWindowShift until the window spans at most kWindowSamples, restarting agreement_
    // from nothing at each slide.
    while (total - windowStart_ > kWindowSamples) {
        // The earlier words leave the window; the line only ever shows the newest ones.
        windowStart_ += kWindowShift;
        agreement_.reset();
    }
    auto audio = recorder_.samplesSoFar(windowStart_);
    if (audio.samples.empty()) {
        return;
    }
    // Each pass gets a fresh flag; stop() sets only the one stored here, which belongs to the
    // newest pass.
    cancellation_ = std::make_shared<std::atomic<bool>>(false);
    ++figures_.started;
    asio::co_spawn(mainLoop_,
        [self = shared_from_this(), samples = std::move(audio.samples), flag = cancellation_]() mutable
            -> asio::awaitable<void> { co_await self->runPass(std::move(samples), std::move(flag)); },
        asio::detached);
}

asio::awaitable<void> LivePreview::runPass(std::vector<float> samples, std::shared_ptr<std::atomic<bool>> cancellation)
{
    std::optional<std::string> text;
    std::exception_ptr failure;
    try {
        text = co_await transcriber_->preview(std::move(samples), cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stored flag is cleared only when no newer pass has replaced it.
    if (cancellation_ == cancellation) {
        cancellation_.reset();
    }
    // A pass that ends after the dictation did belongs to nobody.
    if (!running_ || cancellation->load()) {
        co_return;
    }
    if (failure) {
        ++figures_.failed;
        if (onFailure_) {
            onFailure_(failure);
        }
        co_return;
    }
    if (!text) {
        co_return;
    }
    agreement_.add(*text);
    ++figures_.shown;
    if (overlay_) {
        overlay_->showPreview(agreement_.settled(), agreement_.tentative());
    }
}

} // namespace hushnote
