/*
 * Keeps one instance per user: claim() takes a non-blocking flock on the lock file and binds a
 * listening Unix socket beside it, activateRunning() lets a later start connect and trade the
 * request line for the answer line, and listen() starts a thread that serves those requests and
 * posts onActivate to the main loop. The Listener owns the socket, a wake pipe and that thread;
 * destroying it ends and joins the thread before closing its descriptors, and only then does the
 * SingleInstance destructor remove the socket file and close the lock.
 */
#include "HushnoteApp/Platform/SingleInstance.h"

#include "HushnoteApp/Platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

// Both sides must match these lines byte for byte.
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";

void closeIfOpen(int fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

struct SingleInstance::Listener {
    int socket = -1;
    int wakePipe[2] = {-1, -1};
    std::thread thread;

    ~Listener()
    {
        // One byte makes the wake pipe readable, which ends serveRequests; the join comes before
        // the socket is closed because the thread still uses it.
        if (thread.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
            thread.join();
        }
        closeIfOpen(socket);
        closeIfOpen(wakePipe[0]);
        closeIfOpen(wakePipe[1]);
    }

    void run(Executor mainLoop, std::function<void()> onActivate)
    {
        // The thread only posts, so onActivate runs on the main loop; the lambda's references to
        // run()'s parameters stay valid for the whole serveRequests call.
        localsocket::serveRequests(socket, wakePipe[0], kRequest, kAnswer, [&] { asio::post(mainLoop, onActivate); });
    }
};

SingleInstance::Paths SingleInstance::Paths::current()
{
    fs::path directory;
    // An unset or empty XDG_RUNTIME_DIR falls back to, for uid 1000, /tmp/hushnote-1000 (or the
    // same name under $TMPDIR), which claim() checks with isPrivateFolder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        directory = runtime;
    } else {
        const char* temporary = std::getenv("TMPDIR");
        directory = fs::path(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp")
            / ("hushnote-" + std::to_string(::getuid()));
    }
    return Paths{directory / "hushnote.lock", directory / "hushnote-instance.socket"};
}

SingleInstance::SingleInstance(Paths paths, int lockFd, int socketFd)
    : paths_(std::move(paths))
    , lockFd_(lockFd)
    , listener_(std::make_unique<Listener>())
{
    listener_->socket = socketFd;
}

SingleInstance::~SingleInstance()
{
    // Stops the thread and closes the listening socket before the file is removed.
    listener_.reset();
    // Removed while the lock is still held, so it never takes away a successor's socket.
    std::error_code ignored;
    fs::remove(paths_.socket, ignored);
    ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::claim(const Paths& paths)
{
    const auto address = localsocket::address(paths.socket);
    // A socket path too long for sockaddr_un or a folder that is not private gives unavailable, so
    // the application runs unguarded.
    if (!address || !localsocket::isPrivateFolder(paths.lockFile.parent_path())) {
        return Claim{Outcome::unavailable, nullptr};
    }
    // O_NOFOLLOW refuses a symbolic link at the lock path; 0600 applies only when the file is
    // created.
    const int lock = ::open(paths.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        return Claim{Outcome::unavailable, nullptr};
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another process holds the lock; any other error leaves it unknown,
        // hence unavailable.
        const bool taken = errno == EWOULDBLOCK;
        ::close(lock);
        return Claim{taken ? Outcome::anotherRuns : Outcome::unavailable, nullptr};
    }
    // Ours now. The process id is for people reading the file; the lock itself decides.
    const auto pid = std::to_string(::getpid()) + "\n";
    // Truncated first so a shorter pid leaves no digits of an older, longer one.
    if (::ftruncate(lock, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(lock, pid.data(), pid.size(), 0);
    }
    // A socket file left by an instance that died is in the way of binding.
    std::error_code ignored;
    // Removed only once the lock is held, when no other instance that went through claim() can
    // still be using it.
    fs::remove(paths.socket, ignored);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A backlog of 8: connections queue here until listen() starts the thread that answers them.
    if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0
        || ::listen(socket, 8) != 0) {
        // Still the only instance; later starts just cannot ask it for its window.
        closeIfOpen(socket);
        // The lock is kept with no socket (-1); listen() then returns at once.
        return Claim{Outcome::first, std::unique_ptr<SingleInstance>(new SingleInstance(paths, lock, -1))};
    }
    return Claim{Outcome::first, std::unique_ptr<SingleInstance>(new SingleInstance(paths, lock, socket))};
}

bool SingleInstance::activateRunning(const Paths& paths, std::chrono::milliseconds timeout)
{
    const auto address = localsocket::address(paths.socket);
    if (!address) {
        return false;
    }
    // One deadline covers both the connect retries and the wait for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The instance may hold the lock a moment before its socket is bound.
    for (;;) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) {
            return false;
        }
        // Before the socket is bound, connect fails; it is retried every 50 ms, about 100 tries
        // for the 5 s default.
        if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            const bool answered = localsocket::sendAll(client, kRequest) && localsocket::receiveExactly(client, kAnswer, deadline);
            ::close(client);
            return answered;
        }
        ::close(client);
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::listen(Executor mainLoop, std::function<void()> onActivate)
{
    // Without a socket, or when already listening, there is nothing to start; a second call does
    // nothing.
    if (listener_->socket < 0 || listener_->thread.joinable()) {
        return;
    }
    // Non-blocking so the destructor's one-byte write never waits.
    if (::pipe2(listener_->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    // A raw pointer suffices: ~Listener joins the thread before the Listener goes away.
    auto* listener = listener_.get();
    listener_->thread = std::thread(
        [listener, mainLoop = std::move(mainLoop), onActivate = std::move(onActivate)] { listener->run(mainLoop, onActivate); });
}

} // namespace hushnote
