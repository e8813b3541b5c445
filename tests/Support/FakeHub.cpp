/*
 * Serves test files over a loopback HTTP server at hub-style routes, and records what clients
 * asked for. Each add registers one handler for one route. The handler sets the digest headers,
 * records the Range header of each GET under mutex_, and then sends the body whole, redirects,
 * drops it or stalls it. A stalled transfer waits on stopping_ until the destructor sets stopped_.
 * Because server_ is declared last, it stops before the mutex, the recorded ranges and the
 * condition variable are destroyed. ranges() reads back the recorded headers.
 */
#include "tests/Support/FakeHub.h"

#include "HushnoteCore/ModelInstallManager.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>

namespace hushnote::testing {

// Hashes the Git object header together with the content, then writes the 20-byte digest as 40
// lowercase hex characters.
std::string gitBlobSha1(const std::string& content)
{
    // '\0' is appended as a single char: a "\0" literal would add nothing, because it reads as an
    // empty C string.
    const std::string object = "blob " + std::to_string(content.size()) + '\0' + content;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High nibble first, so byte 0xA5 becomes "a5".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

FakeHub::FakeHub(std::string repository, std::string revision)
    : repository_(std::move(repository)), revision_(std::move(revision))
{
}

void FakeHub::add(const std::string& path, HubFile file)
{
    // The handler captures the file through a shared pointer, so every copy of the handler refers
    // to one HubFile.
    auto shared = std::make_shared<HubFile>(std::move(file));
    server_.handle(route(path), [this, path, shared](const httplib::Request& request, httplib::Response& response) {
        const HubFile& file = *shared;
        // A non-200 status answers every method, HEAD included, before any digest header is set.
        if (file.status != 200) {
            response.status = file.status;
            response.set_content("Entry not found", "text/plain");
            return;
        }
        if (file.lfs) {
            // An explicit digestHeader overrides the SHA-256 of the body, so a test can serve a
            // body whose advertised digest does not match.
            response.set_header("X-Linked-Etag", "\"" + file.digestHeader.value_or(ModelInstallManager::sha256(file.body)) + "\"");
            response.set_header("X-Linked-Size", std::to_string(file.body.size()));
        } else {
            response.set_header("ETag", "\"" + file.digestHeader.value_or(gitBlobSha1(file.body)) + "\"");
        }
        // HEAD returns before the range is recorded, so ranges() lists GET requests only.
        if (request.method == "HEAD") {
            response.set_content(file.body, "application/octet-stream");
            return;
        }
        bool drop = false;
        bool stall = false;
        {
            std::lock_guard lock(mutex_);
            ranges_[path].push_back(request.get_header_value("Range"));
            // Only the first recorded GET of this path drops or stalls, so a later retry gets the
            // whole body.
            drop = file.dropFirstTransfer && ranges_[path].size() == 1;
            stall = file.stallFirstTransfer && ranges_[path].size() == 1;
        }
        // A redirect takes precedence over stall and drop, but the request is still recorded and
        // still counts as the first.
        if (file.redirect) {
            response.set_redirect(*file.redirect);
        } else if (stall) {
            const auto half = file.body.substr(0, file.body.size() / 2);
            // The full length is announced but only half the body is sent. For a 10-byte body,
            // bytes 0 to 4 are sent and the client is left waiting for the other 5.
            response.set_content_provider(file.body.size(), "application/octet-stream",
                [this, half](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset < half.size()) {
                        sink.write(half.data() + offset, half.size() - offset);
                        return true;
                    }
                    // Blocks until the destructor sets stopped_, or for at most 30 s. Returning
                    // false then ends the connection.
                    std::unique_lock lock(mutex_);
                    stopping_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; });
                    return false;
                });
        } else if (drop) {
            const auto half = file.body.substr(0, file.body.size() / 2);
            response.set_content_provider(file.body.size(), "application/octet-stream",
                [half](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset >= half.size()) {
                        return false; // drops the connection
                    }
                    sink.write(half.data() + offset, half.size() - offset);
                    return true;
                });
        } else {
            response.set_content(file.body, "application/octet-stream");
        }
    });
}

// This body runs before server_ is destroyed, so waking the stalled providers here lets the server
// stop.
FakeHub::~FakeHub()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
}

std::string FakeHub::endpoint() const
{
    auto url = server_.url("/");
    url.pop_back();
    return url;
}

std::vector<std::string> FakeHub::ranges(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const auto it = ranges_.find(path);
    // Returns a copy, so the caller can read it after the lock is released.
    return it == ranges_.end() ? std::vector<std::string>{} : it->second;
}

std::string FakeHub::route(const std::string& path) const
{
    // For example, repository "a/b", revision "r" and path "config.json" give
    // "/a/b/resolve/r/config.json".
    return "/" + repository_ + "/resolve/" + revision_ + "/" + path;
}

} // namespace hushnote::testing
