/*
 * Runs a private pulseaudio whose default source is a named pipe. A thread feeds that pipe in real
 * time: 160 samples every 10 ms, matching the 16 kHz mono source. Samples queued by play are sent
 * first, then signal_ takes over. While the server lives, PULSE_SERVER points at it; the
 * destructor restores the previous value. killSourceOutput ends one recording through the server's
 * command line socket, and removeSource unloads the source with pactl, as if a microphone were
 * pulled out.
 */
#include "tests/Support/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace hushnote::testing {

using namespace std::chrono_literals;

namespace {

// Connecting succeeds only once the server listens, which serves as the readiness test. If the
// socket cannot be created, connect fails and the result is false.
bool acceptsConnections(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address keeps the last byte zero, so a path that is too long is cut
    // short but stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

std::int16_t PulseAudioServer::rampSignal(std::uint64_t position)
{
    // A sawtooth that walks through every 16-bit value: position 32767 gives 32767, 32768 gives
    // -32768, 65535 gives -1, and 65536 gives 0 again.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(position & 0xFFFF));
}

PulseAudioServer::PulseAudioServer(Signal signal, bool feeding) : signal_(std::move(signal))
{
    feeding_ = feeding;
    // The feeder writes into a pipe the server may close when its source is removed.
    ::signal(SIGPIPE, SIG_IGN);
    const auto dir = runtime_.path();
    const auto socket = (dir / "native").string();
    const auto fifo = (dir / "microphone.fifo").string();
    {
        std::ofstream config(dir / "server.pa");
        config << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
               << "load-module module-cli-protocol-unix socket=" << (dir / "cli").string() << "\n"
               << "load-module module-pipe-source source_name=test_microphone file=" << fifo
               << " format=s16le rate=16000 channels=1\n"
               << "set-default-source test_microphone\n"
               // The pipe source reads its pipe only while some stream records, so audio fed
               // meanwhile would wait in the pipe and reach the next recording late. A
               // microphone has no such past: a loopback into a discarding sink keeps the
               // source reading all the time.
               << "load-module module-null-sink sink_name=discard\n"
               << "load-module module-loopback source=test_microphone sink=discard source_dont_move=true "
                  "sink_dont_move=true\n";
    }
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    server_ = std::make_unique<TestProcess>(TestProcess::Options{
        {"pulseaudio", "-n", "-F", (dir / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--system=no",
            "--log-target=stderr", "--log-level=error"},
        {{"XDG_RUNTIME_DIR", dir.string()}, {"HOME", home.string()}},
        {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER"}, false, false});
    // Polls every 10 ms until the socket accepts connections and the pipe exists. It throws at
    // once if the process exits, or after 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!acceptsConnections(socket) || !std::filesystem::exists(fifo)) {
        if (server_->waitForExit(0ms) || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("PulseAudio did not start");
        }
        std::this_thread::sleep_for(10ms);
    }
    address_ = "unix:" + socket;
    // The earlier value is saved so the destructor can restore it.
    if (const char* previous = std::getenv("PULSE_SERVER")) {
        previousServer_ = previous;
    }
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    feeder_ = std::thread([this, fifo] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // If the pipe cannot be opened, the thread ends and no audio is ever fed.
        if (fd < 0) {
            return;
        }
        std::uint64_t position = 0;
        std::int16_t block[160];
        // Deadlines advance from a fixed start, so time spent filling and writing a block does not
        // add up into drift.
        auto next = std::chrono::steady_clock::now();
        while (!stopping_) {
            next += 10ms;
            // While feeding is off, position stays where it is, so the signal resumes from the
            // same point.
            if (!feeding_) {
                std::this_thread::sleep_until(next);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                for (auto& sample : block) {
                    // Queued samples also advance position. Playing 320 samples at position 1000
                    // makes the signal resume at 1320.
                    if (queuedPosition_ < queued_.size()) {
                        sample = queued_[queuedPosition_++];
                    } else {
                        sample = signal_(position);
                    }
                    ++position;
                }
            }
            // With SIGPIPE ignored, a write after the server closes the pipe fails here instead of
            // killing the process.
            if (::write(fd, block, sizeof block) < 0) {
                break;
            }
            // Published after the write, so fed_ counts only samples handed to the pipe.
            fed_.store(position);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    });
}

PulseAudioServer::~PulseAudioServer()
{
    // The server is stopped before the join, so a write blocked on a full pipe fails and the
    // feeder can exit.
    stopping_ = true;
    server_.reset();
    if (feeder_.joinable()) {
        feeder_.join();
    }
    if (previousServer_) {
        ::setenv("PULSE_SERVER", previousServer_->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}

void PulseAudioServer::play(std::vector<std::int16_t> samples)
{
    std::lock_guard lock(mutex_);
    // Replaces any samples still waiting, rather than appending to them.
    queued_ = std::move(samples);
    queuedPosition_ = 0;
}

bool PulseAudioServer::playbackFinished()
{
    std::lock_guard lock(mutex_);
    // True also when nothing was queued. It means the samples were handed to the feeder, not that
    // they were recorded.
    return queuedPosition_ >= queued_.size();
}

void PulseAudioServer::killSourceOutput(const std::string& index)
{
    // pactl cannot do this; the server's command line interface can.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (runtime_.path() / "cli").c_str(), sizeof address.sun_path - 1);
    // If the socket cannot be created, connect fails too, and this throws.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("no command line interface");
    }
    // Its "exit" would end the server: the end of input ends the session instead.
    const std::string command = "kill-source-output " + index + "\n";
    // Half-closing after the full write ends the server's input, so it answers and closes, which
    // ends the read loop below.
    const bool sent = ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())
        && ::shutdown(fd, SHUT_WR) == 0;
    std::string answer;
    char buffer[256];
    ssize_t got = 0;
    while (sent && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The command line interface reports errors as text, so an answer containing "Failed" or
    // "Unknown" counts as a failure.
    if (!sent || answer.find("Failed") != std::string::npos || answer.find("Unknown") != std::string::npos) {
        throw std::runtime_error("could not kill source output " + index + ": " + answer);
    }
}

void PulseAudioServer::removeSource()
{
    // The discarding sink first: its monitor would otherwise take in the streams of the
    // removed source, which a pulled-out microphone leaves with nowhere to go.
    for (const char* module : {"module-null-sink", "module-pipe-source"}) {
        TestProcess pactl(TestProcess::Options{
            {"pactl", "unload-module", module}, {{"PULSE_SERVER", address_}}, {}, false, false});
        // A timeout after 30 s, an exit by signal, or a nonzero exit code each count as failure.
        const auto status = pactl.waitForExit(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            throw std::runtime_error("pactl could not remove the source");
        }
    }
}

} // namespace hushnote::testing
