#pragma once

#include "tests/Support/AssetServer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hushnote::testing {

// SHA-1 of "blob <size>\0" + content: the name Git gives a file, which the hub sends as the
// ETag of a file kept in Git itself.
std::string gitBlobSha1(const std::string& content);

// One file as the fake hub serves it, with the fault it is told to show.
struct HubFile {
    std::string body;
    bool lfs = false;
    // Replaces the digest header's value.
    std::optional<std::string> digestHeader;
    int status = 200;
    // Sends half of the body on the first GET without a range, then drops the connection.
    bool dropFirstTransfer = false;
    // Sends half of the body on the first GET, then nothing until the hub goes (at most 30 s):
    // a download the user quits in the middle.
    bool stallFirstTransfer = false;
    // Answers GET with a redirect here.
    std::optional<std::string> redirect;
};

// A loopback stand-in for the Hugging Face hub: <repository>/resolve/<revision>/<file>, with
// the headers the hub sends (X-Linked-Etag and X-Linked-Size for LFS files, ETag = Git object
// id otherwise) and range requests.
class FakeHub {
public:
    FakeHub(std::string repository, std::string revision);
    ~FakeHub();

    void add(const std::string& path, HubFile file);

    // "http://127.0.0.1:<port>", the value for HUSHNOTE_HF_ENDPOINT.
    std::string endpoint() const;
    std::string url(const std::string& path) const { return server_.url(path); }

    // The Range header of each GET of `path` ("" for none).
    std::vector<std::string> ranges(const std::string& path) const;

private:
    std::string route(const std::string& path) const;

    std::string repository_;
    std::string revision_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> ranges_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    // Last, so it stops before the state its handlers use goes.
    AssetServer server_;
};

} // namespace hushnote::testing
