/*
 * Runs a small Unix-socket server that turns each command line from a client into a call of the
 * toggled report on the main loop, and provides the matching client in send(). start() checks the
 * folder, refuses when another process already accepts connections on the path, removes any
 * leftover socket file, binds and listens, then hands the socket to a Listener whose own thread
 * serves requests. Reports reach the main loop through a Delivery held only weakly by posted work,
 * so destroying the Listener in stop() discards commands still queued. The Listener's destructor
 * wakes and joins its thread before closing descriptors and removing the socket file.
 */
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"

#include "HushnoteApp/Platform/KeySourceError.h"

#include "HushnoteApp/Platform/LocalSocket.h"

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

// Both ends of the exchange use these constants: the server passes them to serveRequests, and the
// client sends kCommand and then waits for exactly kConfirmation.
constexpr std::string_view kCommand = "toggle\n";
constexpr std::string_view kConfirmation = "ok\n";

struct Delivery {
    KeyReports reports;
};

// Owns one descriptor, -1 meaning none, and closes it on destruction unless release() handed it
// on; copying is deleted so no descriptor is closed twice.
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

// True only when connect succeeds; on failure errno is left as connect set it, and send() reads it
// right after to tell a missing instance from other errors.
bool connectTo(int fd, const sockaddr_un& address)
{
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

// Everything one listening period owns; the destructor stops the thread before the descriptors it
// uses are closed, and the socket, declared first, is closed last.
struct ToggleCommandKeySource::Listener {
    Descriptor socket;
    // The read end goes to serveRequests as its wake descriptor; the destructor writes one byte to
    // the write end before joining.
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
            // The write end was made non-blocking by pipe2 in start(), so this write cannot stall
            // destruction.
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

    void run()
    {
        // The callback runs on the listener thread and only posts work, so toggled itself is
        // always called on the main loop.
        localsocket::serveRequests(socket.get(), wakePipe[0], kCommand, kConfirmation, [this] {
            asio::post(mainLoop, [weak = std::weak_ptr<Delivery>(delivery)] {
                // Locking fails once stop() has destroyed the Listener and its Delivery, so a
                // command still queued then does nothing.
                if (const auto target = weak.lock(); target && target->reports.toggled) {
                    target->reports.toggled();
                }
            });
        });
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

// With XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/hushnote-toggle.socket; with it
// unset or empty, TMPDIR unset and uid 1000, it gives /tmp/hushnote-1000/toggle.socket. An empty
// variable counts as unset.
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
    // Tears down any earlier listener of this object first, removing its socket file, so the probe
    // below cannot find this object answering itself.
    stop();
    const auto fail = [] { return KeySourceError(KeySourceError::Kind::toggleUnavailable); };
    // An empty result means no socket address could be formed from the path.
    const auto address = localsocket::address(socketPath_);
    if (!address) {
        throw fail();
    }
    // Anywhere but the runtime folder (a shared /tmp) the folder must be ours alone, or
    // another user could send commands or take the name.
    if (!localsocket::isPrivateFolder(socketPath_.parent_path())) {
        throw fail();
    }

    // A successful connect proves a live listener; when socket() itself fails the probe is skipped
    // and start goes on to bind.
    Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && connectTo(probe.get(), *address)) {
        // Another instance answers there: it receives the commands, not this one.
        throw fail();
    }
    // Left behind by an instance that crashed.
    std::error_code ignored;
    // Reached only when no listener accepted the probe.
    fs::remove(socketPath_, ignored);

    // Created straight into the Listener, so every throw below closes the socket through its
    // Descriptor.
    auto listener = std::make_unique<Listener>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener->socket.get() < 0
        || ::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        throw fail();
    }
    // Set only after bind succeeded, so a failed bind never removes a file this call did not
    // create; any later throw removes the file just bound.
    listener->path = socketPath_;
    // A throw here destroys the Listener before any thread exists, so nothing is joined, only
    // closed and removed.
    if (::listen(listener->socket.get(), 8) != 0 || ::pipe2(listener->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw fail();
    }
    listener->mainLoop = mainLoop_;
    listener->delivery = std::make_shared<Delivery>(Delivery{std::move(reports)});
    // The thread keeps a raw pointer; this is sound because the Listener's destructor joins the
    // thread, and moving the unique_ptr into listener_ does not move the object.
    auto* running = listener.get();
    listener->thread = std::thread([running] { running->run(); });
    listener_ = std::move(listener);
}

void ToggleCommandKeySource::stop()
{
    listener_.reset();
}

// noInstance only when connect fails with ENOENT or ECONNREFUSED; every other failure, including a
// missing, wrong or late confirmation, is failed.
ToggleCommandKeySource::SendResult ToggleCommandKeySource::send(
    const fs::path& socketPath, std::chrono::milliseconds timeout)
{
    const auto address = localsocket::address(socketPath);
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
    // The deadline starts after connect, so connect time does not count against timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!localsocket::sendAll(client.get(), kCommand) || !localsocket::receiveExactly(client.get(), kConfirmation, deadline)) {
        return SendResult::failed;
    }
    return SendResult::delivered;
}

} // namespace hushnote
