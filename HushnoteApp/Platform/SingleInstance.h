#pragma once

#include "Foundation/Async.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace hushnote {

// One Hushnote per user session. The first start takes an exclusive lock on a file in the
// user's runtime directory and listens on a socket beside it; a later start finds the lock
// taken, asks the running instance through the socket to show its window, and ends. The
// kernel drops the lock of a process that died, so a lock file left by a crash is simply
// taken over. Only the same user can reach the socket.
class SingleInstance {
public:
    struct Paths {
        std::filesystem::path lockFile;
        std::filesystem::path socket;

        // "$XDG_RUNTIME_DIR/hushnote.lock" and "hushnote-instance.socket" there; without a
        // runtime directory, in the private (0700) "hushnote-<uid>" folder of $TMPDIR or /tmp.
        static Paths current();
    };

    enum class Outcome {
        // This process is the instance: `instance` holds the lock.
        first,
        // Another live process holds the lock.
        anotherRuns,
        // The lock cannot be taken here (no writable runtime directory): run unguarded.
        unavailable,
    };
    struct Claim {
        Outcome outcome;
        std::unique_ptr<SingleInstance> instance;
    };

    // Takes the lock without waiting and, when it is ours, binds the socket at once so that a
    // later start can connect even before listen() runs.
    static Claim claim(const Paths& paths = Paths::current());
    // The later start's side: asks the running instance to show itself and waits for its
    // answer (the instance may still be starting). True when it confirmed.
    static bool activateRunning(
        const Paths& paths = Paths::current(), std::chrono::milliseconds timeout = std::chrono::seconds(5));

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Runs `onActivate` on `mainLoop` for every later start; requests that arrived before this
    // call are answered now.
    void listen(Executor mainLoop, std::function<void()> onActivate);

private:
    struct Listener;
    SingleInstance(Paths paths, int lockFd, int socketFd);

    Paths paths_;
    int lockFd_;
    std::unique_ptr<Listener> listener_;
};

} // namespace hushnote
