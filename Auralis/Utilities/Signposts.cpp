/*
 * Reports each interval's begin and end twice: as a static probe, then to the observer held in
 * currentObserver. Identifiers come from one process-wide relaxed counter that starts at 1, so
 * they are unique but say nothing about order between threads.
 */
#include "Auralis/Utilities/Signposts.h"

#include <sys/sdt.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace auralis {
namespace {

std::mutex observerMutex;
std::shared_ptr<const Signposter::Observer> currentObserver;
std::atomic<std::uint64_t> nextIdentifier { 1 };

void notify(const char* name, std::uint64_t identifier, Signposter::Edge edge)
{
    std::shared_ptr<const Signposter::Observer> observer;
    {
        std::lock_guard lock(observerMutex);
        // The observer is copied under the lock and called outside it, so a slow callback does not
        // hold observerMutex, and an observer replaced by setObserver lives until its running call
        // returns.
        observer = currentObserver;
    }
    if (observer) {
        (*observer)(name, identifier, edge);
    }
}

} // namespace

Signposter::Interval::Interval(const char* name, std::uint64_t identifier)
    : name_(name), identifier_(identifier), open_(true)
{
}

Signposter::Interval::Interval(Interval&& other) noexcept
    : name_(other.name_), identifier_(other.identifier_), open_(other.open_)
{
    other.open_ = false;
}

Signposter::Interval::~Interval()
{
    end();
}

void Signposter::Interval::end()
{
    if (!open_) {
        return;
    }
    // Cleared before reporting, so a second end(), the destructor, or a moved-from interval
    // reports nothing more.
    open_ = false;
    DTRACE_PROBE2(auralis, interval_end, name_, identifier_);
    notify(name_, identifier_, Edge::end);
}

Signposter::Interval Signposter::beginInterval(const char* name)
{
    const auto identifier = nextIdentifier.fetch_add(1, std::memory_order_relaxed);
    DTRACE_PROBE2(auralis, interval_begin, name, identifier);
    notify(name, identifier, Edge::begin);
    return Interval(name, identifier);
}

void Signposter::setObserver(Observer observer)
{
    std::lock_guard lock(observerMutex);
    currentObserver = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

} // namespace auralis
