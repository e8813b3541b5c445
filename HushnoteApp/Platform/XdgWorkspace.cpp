/*
 * Opens addresses with xdg-open through a short-lived shell, reveals files through the
 * FileManager1 D-Bus service with a fallback to opening the folder, and composes mail by spawning
 * a mail program with the attachment. open() and compose() spawn with the inherited environment;
 * compose() waits at most patience_ for the program to exit and past that leaves a detached thread
 * to reap it.
 */
#include "HushnoteApp/Platform/XdgWorkspace.h"

#include "HushnoteApp/Platform/ProgramRunner.h"
#include "HushnoteApp/SupportEmailError.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace hushnote {

bool XdgWorkspace::open(const std::string& url)
{
    // The shell backgrounds xdg-open and exits at once, so the opener is adopted by init and
    // this call neither waits for it nor leaves a zombie.
    const char* script = "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
                         "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &\n";
    // The URL is passed as $1 after the "sh" placeholder for $0, never spliced into the script, so
    // the shell does not parse its characters.
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
        const_cast<char*>("sh"), const_cast<char*>(url.c_str()), nullptr};
    pid_t shell = 0;
    if (::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    // Retries only on EINTR; any other waitpid error counts as failure.
    while (::waitpid(shell, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XdgWorkspace::reveal(const std::filesystem::path& file)
{
    // dbus-send waits up to 3000 ms for the reply; a missing service or nonzero exit falls back to
    // opening the parent folder.
    const auto shown = runProgram({"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
        "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
        "array:string:" + fileURL(file), "string:"});
    if (shown && shown->exitCode == 0) {
        return true;
    }
    return Workspace::reveal(file);
}

void XdgEmailComposer::compose(const std::string& recipient, const std::string& subject, const std::string& body,
    const std::filesystem::path& attachment)
{
    using Kind = SupportEmailError::Kind;
    // Passed straight to the program without a shell; the attachment path is made absolute first.
    std::vector<std::string> arguments{program_, "--utf8", "--subject", subject, "--body", body, "--attach",
        std::filesystem::absolute(attachment).string(), recipient};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The child's standard input, output and error all go to /dev/null.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH; a program that cannot be started counts as no mail client.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw SupportEmailError(Kind::emailServiceUnavailable);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        int status = 0;
        // Polls without blocking every 20 ms until the child exits or the deadline passes.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return;
            }
            // xdg-email: 3 = no mail client or tool found, 4 = the action failed.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                throw SupportEmailError(Kind::emailServiceUnavailable);
            }
            // Any other exit status, or death by a signal, is reported as attachmentUnsupported.
            throw SupportEmailError(Kind::attachmentUnsupported);
        }
        // A waitpid error other than EINTR ends the wait without an error.
        if (done < 0 && errno != EINTR) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Still composing in the foreground: the client took the message.
            std::thread([pid] {
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace hushnote
