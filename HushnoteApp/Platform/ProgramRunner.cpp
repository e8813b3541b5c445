/*
 * Runs a program to its end with a pipe on its standard output, reads that pipe until it closes or
 * the deadline passes, then reaps the child and turns its wait status into an exit code. Without a
 * deadline the read blocks until every holder of the pipe's write end, the program and any helpers
 * it started, has closed it.
 */
#include "HushnoteApp/Platform/ProgramRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace hushnote {

std::optional<ProgramResult> runProgram(const std::vector<std::string>& argv, std::size_t maxOutputBytes,
    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of programs started elsewhere meanwhile; the child still gets
    // its standard output, because the dup2 action clears the flag on the copy.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& argument : argv) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    // A group of its own, so a deadline ends the helpers it started too.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return std::nullopt;
    }
    ProgramResult result;
    char buffer[16384];
    for (;;) {
        if (deadline) {
            // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than a zero wait that would
            // spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd ready{pipeEnds[0], POLLIN, 0};
            // At most a minute per poll; the loop then measures again. Example: 90 s left waits 60
            // s, then 30 s.
            const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) : 0;
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled == 0 && std::chrono::steady_clock::now() >= *deadline) {
                ::kill(-pid, SIGKILL);
                result.timedOut = true;
                break;
            }
            if (polled == 0) {
                continue;
            }
        }
        const auto n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The room left under the cap; min keeps the subtraction from wrapping. Example: cap 10, 8
        // kept, 5 read gives 2 appended and 3 dropped; later reads append nothing but still drain
        // the pipe.
        const auto room = maxOutputBytes - std::min(maxOutputBytes, result.output.size());
        result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    // Example: exit(3) gives 3; a program killed by SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace hushnote
