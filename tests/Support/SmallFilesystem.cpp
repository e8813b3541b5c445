/*
 * Runs a test body inside a forked child that has a private mount namespace and a size-limited
 * tmpfs, and sends the body's text back through a pipe. The parent reads until end of file, then
 * reaps the child. It turns exit status 77 into a skip, and any other failure into a message in
 * the result. fillFilesystem writes one file until the file system refuses more data.
 */
#include "tests/Support/SmallFilesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace hushnote::testing {

namespace {

// Writes in a loop because one write may take only part of the text. It retries after EINTR and
// stops at the first error or zero-byte write.
void writeAllTo(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

SmallFilesystemRun runOnSmallFilesystem(
    const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<std::string()>& body)
{
    int channel[2];
    // O_CLOEXEC keeps the pipe from leaking into any program the child might exec.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return {std::nullopt, "no pipe"};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string reply;
        int status = 0;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        // Remounting / as recursively private before mounting stops the new tmpfs from propagating
        // back to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reply = std::string("cannot mount a small tmpfs here (needs root): ") + std::strerror(errno);
            // Exit status 77 is the only signal the parent reads as "could not mount". The reply
            // then becomes skipReason.
            status = 77;
        } else {
            try {
                reply = body();
            } catch (const std::exception& error) {
                reply = std::string("the body threw: ") + error.what();
            }
        }
        writeAllTo(channel[1], reply);
        ::_exit(status);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return {std::nullopt, "cannot fork"};
    }
    std::string reply;
    char buffer[4096];
    // The loop reaches end of file only once every write end is closed. That is why the parent
    // closed its own copy first, and the child's copy closes when it exits.
    for (;;) {
        const auto n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that exits 77 itself is also reported as a skip. A signal death or any other non-zero
    // status drops the reply and puts the raw wait status into result.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return {std::nullopt, reply};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {"the child died with status " + std::to_string(status), ""};
    }
    return {reply, ""};
}

std::filesystem::path fillFilesystem(const std::filesystem::path& directory)
{
    const auto filler = directory / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Writes 4 KiB blocks until write fails (typically with ENOSPC) or returns 0, retrying after
    // EINTR.
    while (fd >= 0) {
        const auto n = ::write(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return filler;
}

} // namespace hushnote::testing
