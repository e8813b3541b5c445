/*
 * Checks the asset download layer against a local AssetServer: URL parsing, resolution and the
 * scheme rule, bounded fetches, cancellation of a stalled transfer, and the per-user temporary
 * directory. Transfer calls take a ModelDownloadSession whose stall timeout, cancellation flag and
 * temporary directory apply to every call made with it, so cancelling one transfer also stops
 * later requests on the same session.
 */
#include "HushnoteCore/AssetTransfer.h"
#include "HushnoteCore/AssetTransferError.h"
#include "tests/Support/AssetServer.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace hushnote {
namespace {

namespace fs = std::filesystem;

TEST(AssetURL, ParsesResolvesAndAllowsOnlyHTTPSOrLoopbackHTTP)
{
    EXPECT_EQ(AssetURL::parse("https://assets.example/a/manifest.json"), "https://assets.example/a/manifest.json");
    // Parsing normalizes as well as validates: a bare origin gains a root path, while text with no
    // scheme, or an empty string, yields nullopt.
    EXPECT_EQ(AssetURL::parse("http://127.0.0.1:8080"), "http://127.0.0.1:8080/");
    EXPECT_EQ(AssetURL::parse("not a url"), std::nullopt);
    EXPECT_EQ(AssetURL::parse(""), std::nullopt);

    const std::string base = "https://assets.example/assets/manifest.json";
    struct Resolution {
        const char* reference;
        std::optional<std::string> expected;
    };
    // References resolve against the base's directory: a relative path replaces the last segment,
    // .. climbs one level, a leading slash restarts at the root, a full URL stands alone, and //
    // keeps only the base's https scheme; an empty reference gives nullopt.
    for (const auto& [reference, expected] : std::vector<Resolution>{
             {"files/model.zip", "https://assets.example/assets/files/model.zip"},
             {"../other/model.zip", "https://assets.example/other/model.zip"},
             {"/root.zip", "https://assets.example/root.zip"},
             {"https://cdn.example/model.zip", "https://cdn.example/model.zip"},
             {"//mirror.example/model.zip", "https://mirror.example/model.zip"},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(AssetURL::resolve(reference, base), expected);
    }

    struct Permission {
        const char* url;
        bool allowed;
    };
    for (const auto& [url, allowed] : std::vector<Permission>{
             {"https://assets.example/model.zip", true},
             {"http://127.0.0.1:9000/model.zip", true},
             {"http://127.255.0.9/model.zip", true},
             {"http://localhost/model.zip", true},
             {"http://[::1]:80/model.zip", true},
             {"http://assets.example/model.zip", false},
             {"http://127.0.0.1.example/model.zip", false},
             {"http://128.0.0.1/model.zip", false},
             {"ftp://127.0.0.1/model.zip", false},
             {"file:///etc/passwd", false},
             {"not a url", false},
         }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(AssetURL::isAllowedForAssets(url), allowed);
    }
}

TEST(AssetTransfer, FetchesBoundedBodiesAndReportsTheStatus)
{
    testing::AssetServer server;
    server.serve("/manifest.json", "{\"a\":1}");
    ModelDownloadSession session;
    // With a 1024-byte bound the 7-byte body comes back whole, and its Content-Length of 7 is
    // reported.
    const auto [response, body] = AssetTransfer::fetch(server.url("/manifest.json"), 1024, session);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body, "{\"a\":1}");
    EXPECT_EQ(response.expectedContentLength, 7);

    // An HTTP error status comes back in the response instead of being thrown.
    EXPECT_EQ(AssetTransfer::fetch(server.url("/missing"), 1024, session).first.statusCode, 404);
    try {
        // A bound of 6 is one byte short of the 7-byte body, so the fetch throws bodyTooLarge.
        AssetTransfer::fetch(server.url("/manifest.json"), 6, session);
        FAIL() << "a body over the bound was accepted";
    } catch (const AssetTransferError& error) {
        EXPECT_EQ(error.kind(), AssetTransferError::Kind::bodyTooLarge);
    }
}

TEST(AssetTransfer, CancellingEndsAStalledTransferAndKeepsWhatArrived)
{
    testing::AssetServer server;
    server.serveStalling("/model.bin", std::string(4096, 'w'));
    testing::TemporaryDirectory directory;
    const auto part = directory.path() / "model.bin.part";
    auto cancellation = std::make_shared<std::atomic<bool>>(false);
    ModelDownloadSession session;
    // The 60 s stall timeout lies far beyond the 20 s wait below, so a prompt end can only come
    // from the cancellation flag.
    session.stallTimeout = std::chrono::seconds(60);
    session.cancellation = cancellation;
    std::atomic<std::int64_t> received{0};
    std::thread transfer([&] {
        try {
            AssetTransfer::resumeToFile(server.url("/model.bin"), part, std::nullopt, std::nullopt, session,
                [&](const ModelDownloadProgress& progress) { received = progress.bytesReceived; });
            ADD_FAILURE() << "a cancelled transfer succeeded";
        } catch (const AssetTransferError& error) {
            EXPECT_EQ(error.kind(), AssetTransferError::Kind::cancelled);
        }
    });
    // The server now sends nothing more; only the cancellation can end the transfer before
    // the stall limit.
    const auto start = std::chrono::steady_clock::now();
    // Polls every 10 ms until all 4096 bytes are reported or 20 s pass, so cancellation is set
    // only once the stall has begun.
    while (received < 4096 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(received, 4096);
    *cancellation = true;
    transfer.join();
    EXPECT_EQ(fs::file_size(part), 4096u) << "what arrived stays for the next run to resume";
    // A cancelled session starts nothing new.
    EXPECT_THROW(AssetTransfer::head(server.url("/model.bin"), session), AssetTransferError);
}

TEST(AssetTransfer, ThePrivateDirectoryBelongsToThisUserAlone)
{
    testing::TemporaryDirectory directory;
    ModelDownloadSession session;
    session.temporaryDirectory = directory.path();
    const auto first = AssetTransfer::privateTemporaryDirectory(session);
    // The name joins a fixed prefix with the effective user ID, so each user gets a separate
    // directory under the session's temporary directory.
    EXPECT_EQ(first, directory.path() / ("hushnote-" + std::to_string(::geteuid())));
    struct stat info {};
    // lstat inspects the path itself rather than a link target, so these mode bits belong to the
    // directory entry.
    ASSERT_EQ(::lstat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Too open: tightened. A link planted in its place: refused.
    fs::permissions(first, fs::perms::all);
    EXPECT_EQ(AssetTransfer::privateTemporaryDirectory(session), first);
    ASSERT_EQ(::lstat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::remove(first);
    fs::create_directory(directory.path() / "elsewhere");
    fs::create_directory_symlink(directory.path() / "elsewhere", first);
    // The symlink points at a real directory, so this throws only because links are refused rather
    // than followed.
    EXPECT_THROW(AssetTransfer::privateTemporaryDirectory(session), fs::filesystem_error);
}

} // namespace
} // namespace hushnote
