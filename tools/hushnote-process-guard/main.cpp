// hushnote-process-guard PARENT-PID STATUS-FD EXECUTABLE [ARGUMENT...]
//
// Started by Hushnote as the leader of a new process group. It makes itself the child
// subreaper of everything it starts, asks the kernel for SIGUSR1 when the thread that started
// it exits, starts EXECUTABLE, reports the launch result (errno, 0 on success) as one int on
// STATUS-FD, and then:
//  - on SIGUSR1 or SIGHUP (Hushnote is gone): kills every descendant at once;
//  - on SIGTERM or SIGINT (a stop request): passes SIGTERM to every descendant, and kills them
//    if the server is still there after a grace period;
//  - when the server exits: kills what is left (helpers the server started) and exits with
//    the server's status.
// Descendants are found by their parent links, not by process group: a helper that calls
// setsid() leaves the group, but as an orphan it is handed to this guard, which ends it too.
// So nothing the server started outlives Hushnote.

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

extern char** environ;

namespace {

constexpr int kGraceSeconds = 5;

// Every process whose chain of parents leads to this one, read from /proc.
std::vector<pid_t> descendants()
{
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') {
                continue;
            }
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            FILE* file = std::fopen(path, "re");
            if (file == nullptr) {
                continue;
            }
            char line[1024];
            const bool read = std::fgets(line, sizeof line, file) != nullptr;
            std::fclose(file);
            // "pid (name) state ppid ...": the name may hold anything, so parse after its ')'.
            const char* close = read ? std::strrchr(line, ')') : nullptr;
            char state = 0;
            long parent = 0;
            if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2) {
                children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

void signalDescendants(int signal)
{
    for (const pid_t pid : descendants()) {
        kill(pid, signal);
    }
}

// Kills every descendant and reaps until none is left: the orphans of each killed process
// are handed to this guard before that process can be reaped, so each round sees them.
[[noreturn]] void killDescendantsAndExit(int status)
{
    for (;;) {
        signalDescendants(SIGKILL);
        int ignored = 0;
        const pid_t reaped = waitpid(-1, &ignored, 0);
        if (reaped < 0 && errno == ECHILD) {
            break;
        }
    }
    _exit(status);
}

void report(int fd, int value)
{
    const char* bytes = reinterpret_cast<const char*>(&value);
    std::size_t written = 0;
    while (written < sizeof value) {
        const ssize_t n = write(fd, bytes + written, sizeof value - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        return 64;
    }
    const pid_t expectedParent = static_cast<pid_t>(std::atol(argv[1]));
    const int statusFd = std::atoi(argv[2]);
    // Descriptors leaked by the parent stay out of the server.
    if (statusFd > 3) {
        close_range(3, static_cast<unsigned>(statusFd) - 1, 0);
    }
    close_range(static_cast<unsigned>(statusFd) + 1, ~0U, 0);

    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGUSR1, SIGHUP, SIGTERM, SIGINT, SIGCHLD}) {
        sigaddset(&handled, signal);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    // Orphans of the server's helpers come to this guard rather than to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // The parent may have died before the request took effect.
    if (getppid() != expectedParent) {
        report(statusFd, ESRCH);
        killDescendantsAndExit(137);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGUSR1, SIGHUP, SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, statusFd);

    pid_t server = 0;
    const int launched = posix_spawn(&server, argv[3], &actions, &attributes, argv + 3, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    report(statusFd, launched);
    if (launched != 0) {
        return 127;
    }

    bool stopping = false;
    for (;;) {
        siginfo_t info;
        int signal = 0;
        if (stopping) {
            const timespec grace{kGraceSeconds, 0};
            signal = sigtimedwait(&handled, &info, &grace);
            if (signal < 0 && errno == EAGAIN) {
                killDescendantsAndExit(137);
            }
        } else {
            signal = sigwaitinfo(&handled, &info);
        }
        if (signal < 0) {
            continue;
        }
        switch (signal) {
        case SIGUSR1:
        case SIGHUP:
            killDescendantsAndExit(137);
        case SIGTERM:
        case SIGINT:
            if (!stopping) {
                stopping = true;
                signalDescendants(SIGTERM);
            }
            break;
        case SIGCHLD:
            for (;;) {
                int status = 0;
                const pid_t reaped = waitpid(-1, &status, WNOHANG);
                if (reaped <= 0) {
                    break;
                }
                if (reaped == server) {
                    killDescendantsAndExit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                }
            }
            break;
        default:
            break;
        }
    }
}
