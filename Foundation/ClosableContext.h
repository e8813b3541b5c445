#pragma once

#include <utility>

namespace hushnote {

// An execution context (asio::io_context, asio::thread_pool) whose queued work can be destroyed
// before the context itself.
//
// At exit, work queued in one context refers to another: a coroutine waiting on a pool's strand
// was spawned on the main loop and keeps the loop's work count, and a handler left on the loop
// posts to a pool's strand when it is destroyed. Destroying the contexts one after another
// frees a context that the next one's queued work still touches, whatever the order. Dropping
// every context's queued work first, while all of them exist, leaves nothing to cross over.
template <class Context>
class Closable : public Context {
public:
    template <class... Arguments>
    explicit Closable(Arguments&&... arguments) : Context(std::forward<Arguments>(arguments)...)
    {
    }

    // Destroys the handlers and coroutine frames still queued, without running them. Its
    // threads must have ended (stop() and join() for a pool, run() returned for a loop). Work
    // posted to one of its strands afterwards is destroyed at once; work posted to the context
    // itself waits for the next call or the destructor.
    void dropQueuedWork() { this->shutdown(); }
};

// Drops the queued work of every context given, twice round: destroying one context's work
// can post more to another that has already dropped its own.
template <class... Contexts>
void dropQueuedWork(Closable<Contexts>&... contexts)
{
    for (int round = 0; round < 2; ++round) {
        (contexts.dropQueuedWork(), ...);
    }
}

} // namespace hushnote
