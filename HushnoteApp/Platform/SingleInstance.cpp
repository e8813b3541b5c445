#include "HushnoteApp/Platform/SingleInstance.h"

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

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";

std::optional<sockaddr_un> socketAddress(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void closeIfOpen(int fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
}

// Waits for `events` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (entry.revents & events) != 0;
    }
}

bool receive(int fd, std::string_view expected, std::chrono::steady_clock::time_point deadline)
{
    std::string received;
    while (received.size() < expected.size()) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
        char buffer[16];
        const auto count = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        if (expected.substr(0, received.size()) != received) {
            return false;
        }
    }
    return true;
}

bool sendAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Outside the runtime directory the folder must be ours alone, or another user could take
// the names first.
bool privateFolder(const fs::path& directory)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && directory == fs::path(runtime)) {
        return true;
    }
    struct stat info {};
    return (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(directory.c_str(), &info) == 0
        && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

} // namespace

struct SingleInstance::Listener {
    int socket = -1;
    int wakePipe[2] = {-1, -1};
    std::thread thread;

    ~Listener()
    {
        if (thread.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
            thread.join();
        }
        closeIfOpen(socket);
        closeIfOpen(wakePipe[0]);
        closeIfOpen(wakePipe[1]);
    }

    void serve(int client, const Executor& mainLoop, const std::function<void()>& onActivate)
    {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            return;
        }
        if (!receive(client, kRequest, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
            return;
        }
        asio::post(mainLoop, onActivate);
        sendAll(client, kAnswer);
    }

    void run(Executor mainLoop, std::function<void()> onActivate)
    {
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    serve(client, mainLoop, onActivate);
                    ::close(client);
                }
            }
        }
    }
};

SingleInstance::Paths SingleInstance::Paths::current()
{
    fs::path directory;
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
    listener_.reset();
    // Removed while the lock is still held, so it never takes away a successor's socket.
    std::error_code ignored;
    fs::remove(paths_.socket, ignored);
    ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::claim(const Paths& paths)
{
    const auto address = socketAddress(paths.socket);
    if (!address || !privateFolder(paths.lockFile.parent_path())) {
        return Claim{Outcome::unavailable, nullptr};
    }
    const int lock = ::open(paths.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        return Claim{Outcome::unavailable, nullptr};
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(lock);
        return Claim{taken ? Outcome::anotherRuns : Outcome::unavailable, nullptr};
    }
    // Ours now. The process id is for people reading the file; the lock itself decides.
    const auto pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(lock, pid.data(), pid.size(), 0);
    }
    // A socket file left by an instance that died is in the way of binding.
    std::error_code ignored;
    fs::remove(paths.socket, ignored);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0
        || ::listen(socket, 8) != 0) {
        // Still the only instance; later starts just cannot ask it for its window.
        closeIfOpen(socket);
        return Claim{Outcome::first, std::unique_ptr<SingleInstance>(new SingleInstance(paths, lock, -1))};
    }
    return Claim{Outcome::first, std::unique_ptr<SingleInstance>(new SingleInstance(paths, lock, socket))};
}

bool SingleInstance::activateRunning(const Paths& paths, std::chrono::milliseconds timeout)
{
    const auto address = socketAddress(paths.socket);
    if (!address) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The instance may hold the lock a moment before its socket is bound.
    for (;;) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) {
            return false;
        }
        if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            const bool answered = sendAll(client, kRequest) && receive(client, kAnswer, deadline);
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
    if (listener_->socket < 0 || listener_->thread.joinable()) {
        return;
    }
    if (::pipe2(listener_->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* listener = listener_.get();
    listener_->thread = std::thread(
        [listener, mainLoop = std::move(mainLoop), onActivate = std::move(onActivate)] { listener->run(mainLoop, onActivate); });
}

} // namespace hushnote
