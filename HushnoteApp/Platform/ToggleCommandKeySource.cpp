#include "HushnoteApp/Platform/ToggleCommandKeySource.h"

#include "HushnoteApp/Platform/KeySourceError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommand = "toggle\n";
constexpr std::string_view kConfirmation = "ok\n";

struct Delivery {
    KeyReports reports;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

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

bool connectTo(int fd, const sockaddr_un& address)
{
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// Reads until `expected` arrived whole, a mismatch, the end or the deadline.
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

} // namespace

struct ToggleCommandKeySource::Listener {
    Descriptor socket;
    int wakePipe[2] = {-1, -1};
    fs::path path;
    Executor mainLoop;
    std::shared_ptr<Delivery> delivery;
    std::thread thread;

    explicit Listener(int fd) : socket(fd) {}

    ~Listener()
    {
        if (thread.joinable()) {
            const char wake = 1;
            [[maybe_unused]] const auto written = ::write(wakePipe[1], &wake, 1);
            thread.join();
        }
        for (const int fd : wakePipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }

    void serve(int client)
    {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            return;
        }
        // A client that connects and says nothing cannot hold the listener up for long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (!receive(client, kCommand, deadline)) {
            return;
        }
        asio::post(mainLoop, [weak = std::weak_ptr<Delivery>(delivery)] {
            if (const auto target = weak.lock(); target && target->reports.toggled) {
                target->reports.toggled();
            }
        });
        sendAll(client, kConfirmation);
    }

    void run()
    {
        for (;;) {
            pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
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
                Descriptor client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.get() >= 0) {
                    serve(client.get());
                }
            }
        }
    }
};

ToggleCommandKeySource::ToggleCommandKeySource(Executor mainLoop, fs::path socketPath)
    : mainLoop_(std::move(mainLoop))
    , socketPath_(std::move(socketPath))
{
}

ToggleCommandKeySource::~ToggleCommandKeySource()
{
    stop();
}

fs::path ToggleCommandKeySource::defaultSocketPath()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return fs::path(runtime) / "hushnote-toggle.socket";
    }
    const char* temporary = std::getenv("TMPDIR");
    const fs::path base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    return base / ("hushnote-" + std::to_string(::getuid())) / "toggle.socket";
}

void ToggleCommandKeySource::start(KeyReports reports)
{
    stop();
    const auto fail = [] { return KeySourceError(KeySourceError::Kind::toggleUnavailable); };
    const auto address = socketAddress(socketPath_);
    if (!address) {
        throw fail();
    }
    const auto directory = socketPath_.parent_path();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool inRuntimeDirectory = runtime != nullptr && *runtime != '\0' && directory == fs::path(runtime);
    if (!inRuntimeDirectory) {
        // Anywhere else (a shared /tmp) the directory must be ours alone, or another user could
        // send commands or take the name.
        struct stat info{};
        if ((::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(directory.c_str(), &info) != 0
            || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
            throw fail();
        }
    }

    Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && connectTo(probe.get(), *address)) {
        // Another instance answers there: it receives the commands, not this one.
        throw fail();
    }
    // Left behind by an instance that crashed.
    std::error_code ignored;
    fs::remove(socketPath_, ignored);

    auto listener = std::make_unique<Listener>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener->socket.get() < 0
        || ::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        throw fail();
    }
    listener->path = socketPath_;
    if (::listen(listener->socket.get(), 8) != 0 || ::pipe2(listener->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw fail();
    }
    listener->mainLoop = mainLoop_;
    listener->delivery = std::make_shared<Delivery>(Delivery{std::move(reports)});
    auto* running = listener.get();
    listener->thread = std::thread([running] { running->run(); });
    listener_ = std::move(listener);
}

void ToggleCommandKeySource::stop()
{
    listener_.reset();
}

ToggleCommandKeySource::SendResult ToggleCommandKeySource::send(
    const fs::path& socketPath, std::chrono::milliseconds timeout)
{
    const auto address = socketAddress(socketPath);
    if (!address) {
        return SendResult::failed;
    }
    Descriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) {
        return SendResult::failed;
    }
    if (!connectTo(client.get(), *address)) {
        return errno == ENOENT || errno == ECONNREFUSED ? SendResult::noInstance : SendResult::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!sendAll(client.get(), kCommand) || !receive(client.get(), kConfirmation, deadline)) {
        return SendResult::failed;
    }
    return SendResult::delivered;
}

} // namespace hushnote
