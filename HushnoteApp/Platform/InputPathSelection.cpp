/*
 * Reads the session type from the environment and runs two fallback chains over candidate
 * factories. KeySourceChain starts the first available key source and moves on when one throws
 * from start() or reports its binding lost; KeystrokeSenderChain asks each sender in turn to
 * prepare until one is ready, else settles on clipboard only. Both give callbacks a weak hold on a
 * shared_ptr<bool> generation that is replaced or reset whenever the active source changes, so a
 * source given up can no longer act. Moves to a later candidate that start inside a source's own
 * callback are posted to the main loop first.
 */
#include "HushnoteApp/Platform/InputPathSelection.h"

#include "HushnoteApp/TextInserterError.h"

#include <cstdlib>

namespace hushnote {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

DesktopSession DesktopSession::current()
{
    DesktopSession session;
    const auto type = environment("XDG_SESSION_TYPE");
    // XDG_SESSION_TYPE decides when set, so "x11" gives false even with WAYLAND_DISPLAY set; only
    // when it is unset or empty does WAYLAND_DISPLAY count.
    session.wayland = !type.empty() ? type == "wayland" : !environment("WAYLAND_DISPLAY").empty();
    session.x11Display = !environment("DISPLAY").empty();
    return session;
}

KeySourceChain::KeySourceChain(Executor mainLoop, std::vector<KeySourceCandidate> candidates,
    std::string fallbackName, std::string fallbackDetail)
    : mainLoop_(std::move(mainLoop))
    , candidates_(std::move(candidates))
    , fallbackName_(std::move(fallbackName))
    , fallbackDetail_(std::move(fallbackDetail))
{
}

KeySourceChain::~KeySourceChain()
{
    stop();
}

void KeySourceChain::start(KeyReports reports)
{
    stop();
    reports_ = std::move(reports);
    tryFrom(0);
}

void KeySourceChain::stop()
{
    // Expired first, so callbacks the old source sends while or after stopping are ignored.
    generation_.reset();
    if (active_) {
        active_->stop();
        active_.reset();
    }
}

void KeySourceChain::choose(const std::string& name, const std::string& detail)
{
    chosen_ = name;
    if (onChosen) {
        onChosen(name, detail);
    }
}

void KeySourceChain::tryFrom(std::size_t index)
{
    for (; index < candidates_.size(); ++index) {
        const auto& candidate = candidates_[index];
        if (candidate.available && !candidate.available()) {
            continue;
        }
        generation_ = std::make_shared<bool>(true);
        std::weak_ptr<bool> generation = generation_;
        // Each attempt gets a copy of the caller's reports with bound and lost replaced, so the
        // caller's own versions of those two are never called.
        KeyReports reports = reports_;
        reports.bound = [this, generation, index](const std::string& detail) {
            if (!generation.expired()) {
                choose(candidates_[index].name, detail);
            }
        };
        // Later, on the main loop: the failing source may still be inside its own callback.
        reports.lost = [this, generation, index](std::exception_ptr error) {
            asio::post(mainLoop_, [this, generation, index, error] {
                if (!generation.expired()) {
                    failed(index, error);
                }
            });
        };
        try {
            // active_ is set only after start() returns, so a throwing source is destroyed here
            // and the loop goes on to the next candidate.
            auto source = candidate.create();
            source->start(std::move(reports));
            active_ = std::move(source);
        } catch (...) {
            generation_.reset();
            if (onCandidateFailed) {
                onCandidateFailed(candidate.name, std::current_exception());
            }
            continue;
        }
        // Sources that bind later are announced through their bound callback instead.
        if (!active_->bindsLater()) {
            choose(candidate.name, candidate.detail);
        }
        return;
    }
    // No candidate started: the fallback is reported and active_ stays empty.
    choose(fallbackName_, fallbackDetail_);
}

void KeySourceChain::failed(std::size_t index, std::exception_ptr error)
{
    stop();
    if (onCandidateFailed) {
        onCandidateFailed(candidates_[index].name, error);
    }
    // Only later candidates are tried: if the one at index 1 fails, the search resumes at index 2,
    // and earlier ones wait until start() runs again.
    tryFrom(index + 1);
}

KeystrokeSenderChain::KeystrokeSenderChain(
    Executor mainLoop, std::vector<KeystrokeSenderCandidate> candidates, std::string clipboardOnlyExplanation)
    : mainLoop_(std::move(mainLoop))
    , candidates_(std::move(candidates))
    , clipboardOnlyExplanation_(std::move(clipboardOnlyExplanation))
{
}

KeystrokeSenderChain::~KeystrokeSenderChain()
{
    generation_.reset();
    active_.reset();
}

void KeystrokeSenderChain::start(std::function<void(bool)> done)
{
    // While a choice is under way, later callers wait and get the same answer from finish().
    if (choosing_) {
        if (done) {
            waiting_.push_back(std::move(done));
        }
        return;
    }
    tryFrom(0, std::move(done));
}

void KeystrokeSenderChain::tryFrom(std::size_t index, std::function<void(bool)> done)
{
    choosing_ = true;
    generation_ = std::make_shared<bool>(true);
    // The previous sender is destroyed before the search begins.
    active_.reset();
    for (; index < candidates_.size(); ++index) {
        const auto& candidate = candidates_[index];
        if (candidate.available && !candidate.available()) {
            continue;
        }
        try {
            // A factory that throws or returns null counts as unavailable.
            active_ = candidate.create();
        } catch (...) {
            active_.reset();
        }
        if (!active_) {
            continue;
        }
        activeIndex_ = index;
        std::weak_ptr<bool> generation = generation_;
        auto* sender = active_.get();
        // From the loop: replacing the sender from inside its own report would destroy it there.
        sender->observeDelivery([this, generation] {
            asio::post(mainLoop_, [this, generation] {
                // Ignored while choosing, since finish() announces the change itself.
                if (generation.expired() || choosing_) {
                    return;
                }
                if (active_ && !active_->canDeliver()) {
                    // The desktop ended what it had granted: the next candidate, without asking anew.
                    tryFrom(activeIndex_ + 1, {});
                } else if (deliveryChanged_) {
                    deliveryChanged_();
                }
            });
        });
        sender->prepare([this, generation, index, done](bool ready) {
            if (generation.expired()) {
                return;
            }
            if (ready) {
                finish(candidates_[index].name, done);
                return;
            }
            // Not from inside the refusing sender's own call, which is about to be destroyed.
            asio::post(mainLoop_, [this, generation, index, done] {
                if (!generation.expired()) {
                    tryFrom(index + 1, done);
                }
            });
        });
        return;
    }
    finish(kClipboardOnly, done);
}

void KeystrokeSenderChain::finish(const std::string& name, const std::function<void(bool)>& done)
{
    choosing_ = false;
    // With no sender left, explanation() falls back to the clipboard-only text.
    if (name == kClipboardOnly) {
        active_.reset();
    }
    chosen_ = name;
    if (onChosen) {
        onChosen(name);
    }
    if (deliveryChanged_) {
        deliveryChanged_();
    }
    const bool ready = canDeliver();
    // Moved out before any callback runs, so a callback that starts a new choice neither disturbs
    // this loop nor is answered by it.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    if (done) {
        done(ready);
    }
    for (auto& waiter : waiting) {
        waiter(ready);
    }
}

bool KeystrokeSenderChain::canDeliver()
{
    // False while choosing, even if the sender being prepared could deliver.
    return !choosing_ && active_ != nullptr && active_->canDeliver();
}

void KeystrokeSenderChain::sendPaste()
{
    if (!canDeliver()) {
        throw TextInserterError(TextInserterError::Kind::eventCreationFailed);
    }
    active_->sendPaste();
}

std::string KeystrokeSenderChain::explanation()
{
    if (active_ != nullptr && !choosing_) {
        return active_->explanation();
    }
    return clipboardOnlyExplanation_;
}

void KeystrokeSenderChain::prepare(std::function<void(bool)> done)
{
    // Already deliverable: answered at once without a new search; otherwise the search restarts
    // from the first candidate or joins one under way.
    if (canDeliver()) {
        done(true);
        return;
    }
    start(std::move(done));
}

} // namespace hushnote
