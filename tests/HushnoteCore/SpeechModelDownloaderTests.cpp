#include "HushnoteCore/AssetTransferError.h"
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/SpeechModelDownloader.h"
#include "HushnoteCore/WhisperModelDescriptor.h"
#include "HushnoteCore/ModelInstallManager.h"
#include "tests/Support/AssetServer.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <map>
#include <mutex>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using testing::AssetServer;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepository = "openai/whisper-test";

std::string gitBlobSha1(const std::string& content)
{
    const std::string object = "blob " + std::to_string(content.size()) + '\0' + content;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(object.data()), object.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// One file as the fake hub serves it, with the fault it is told to show.
struct HubFile {
    std::string body;
    bool lfs = false;
    // Replaces the digest header's value.
    std::optional<std::string> digestHeader;
    int status = 200;
    // Sends half of the body on the first GET without a range, then drops the connection.
    bool dropFirstTransfer = false;
    // Answers GET with a redirect here.
    std::optional<std::string> redirect;
};

// A loopback stand-in for the hub: <repository>/resolve/<revision>/<file>, with the headers the
// hub sends (X-Linked-Etag and X-Linked-Size for LFS files, ETag = Git object id otherwise) and
// range requests.
class FakeHub {
public:
    void add(const std::string& path, HubFile file)
    {
        auto shared = std::make_shared<HubFile>(std::move(file));
        server_.handle(route(path), [this, path, shared](const httplib::Request& request, httplib::Response& response) {
            const HubFile& file = *shared;
            if (file.status != 200) {
                response.status = file.status;
                response.set_content("Entry not found", "text/plain");
                return;
            }
            if (file.lfs) {
                response.set_header("X-Linked-Etag", "\"" + file.digestHeader.value_or(ModelInstallManager::sha256(file.body)) + "\"");
                response.set_header("X-Linked-Size", std::to_string(file.body.size()));
            } else {
                response.set_header("ETag", "\"" + file.digestHeader.value_or(gitBlobSha1(file.body)) + "\"");
            }
            if (request.method == "HEAD") {
                response.set_content(file.body, "application/octet-stream");
                return;
            }
            bool drop = false;
            {
                std::lock_guard lock(mutex_);
                ranges_[path].push_back(request.get_header_value("Range"));
                drop = file.dropFirstTransfer && ranges_[path].size() == 1;
            }
            if (file.redirect) {
                response.set_redirect(*file.redirect);
            } else if (drop) {
                const auto half = file.body.substr(0, file.body.size() / 2);
                response.set_content_provider(file.body.size(), "application/octet-stream",
                    [half](size_t offset, size_t, httplib::DataSink& sink) {
                        if (offset >= half.size()) {
                            return false;
                        }
                        sink.write(half.data() + offset, half.size() - offset);
                        return true;
                    });
            } else {
                response.set_content(file.body, "application/octet-stream");
            }
        });
    }

    std::string endpoint() const
    {
        auto url = server_.url("/");
        url.pop_back();
        return url;
    }
    std::string url(const std::string& path) const { return server_.url(path); }

    // The Range header of each GET of `path` ("" for none).
    std::vector<std::string> ranges(const std::string& path) const
    {
        std::lock_guard lock(mutex_);
        const auto it = ranges_.find(path);
        return it == ranges_.end() ? std::vector<std::string>{} : it->second;
    }

private:
    static std::string route(const std::string& path)
    {
        return "/" + std::string(kRepository) + "/resolve/" + kRevision + "/" + path;
    }

    AssetServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> ranges_;
};

// A small random checkpoint, its catalogue entry (the weights' digest left to the hub's
// header, the rest pinned by size) and the hub serving it.
class SpeechModelDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::WhisperCheckpointLayout layout;
        layout.dModel = 32;
        layout.encoderLayers = 1;
        layout.decoderLayers = 1;
        layout.heads = 2;
        layout.ffnDim = 64;
        layout.alignmentHeads = {{0, 1}};
        testing::writeWhisperCheckpoint(directory_.path() / "checkpoint", layout);
        entry_.name = "test";
        entry_.id = "openai_whisper-test";
        entry_.repository = kRepository;
        entry_.revision = kRevision;
        for (const char* name : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
            SpeechModelFile file;
            file.path = name;
            file.lfs = file.path == "model.safetensors";
            bodies_[name] = readFile(directory_.path() / "checkpoint" / name);
            file.size = static_cast<std::int64_t>(bodies_[name].size());
            entry_.files.push_back(file);
        }
        options_.endpoint = hub_.endpoint();
        options_.session.temporaryDirectory = directory_.path() / "tmp";
        options_.session.connectTimeout = std::chrono::seconds(5);
        options_.session.stallTimeout = std::chrono::seconds(10);
        modelDirectory_ = directory_.path() / "support" / "models" / "whisper" / "openai_whisper-test";
    }

    // Serves every file correctly, then applies `fault` to `faulty`.
    void serve(const std::string& faulty = {}, const std::function<void(HubFile&)>& fault = {})
    {
        for (const auto& [name, body] : bodies_) {
            HubFile file;
            file.body = body;
            file.lfs = name == "model.safetensors";
            if (name == faulty && fault) {
                fault(file);
            }
            hub_.add(name, std::move(file));
        }
    }

    std::vector<std::string> siblings() const
    {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(modelDirectory_.parent_path())) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryDirectory directory_;
    FakeHub hub_;
    SpeechModelEntry entry_;
    SpeechModelDownloadOptions options_;
    fs::path modelDirectory_;
    std::map<std::string, std::string> bodies_;
};

TEST_F(SpeechModelDownloaderTest, DownloadsVerifiesImportsAndRecordsTheDigests)
{
    serve();
    std::vector<SpeechModelDownloadProgress> progress;
    SpeechModelDownloader::install(entry_, modelDirectory_, options_,
        [&](const SpeechModelDownloadProgress& value) { progress.push_back(value); });

    EXPECT_TRUE((WhisperModelDescriptor{entry_.id, modelDirectory_}.isValid()));
    EXPECT_TRUE(fs::is_regular_file(modelDirectory_ / "tokenizer.json"));
    const auto record = nlohmann::json::parse(readFile(modelDirectory_ / SpeechModelDownloader::kRecordFile));
    EXPECT_EQ(record["repository"], kRepository);
    EXPECT_EQ(record["revision"], kRevision);
    ASSERT_EQ(record["files"].size(), 4u);
    for (const auto& file : record["files"]) {
        const auto name = file["path"].get<std::string>();
        EXPECT_EQ(file["sha256"], ModelInstallManager::sha256(bodies_[name])) << name;
        EXPECT_EQ(file["size"], bodies_[name].size()) << name;
    }
    // Only the installed folder remains: no download or staging directory.
    EXPECT_EQ(siblings(), std::vector<std::string>{"openai_whisper-test"});
    std::int64_t total = 0;
    for (const auto& [name, body] : bodies_) {
        total += static_cast<std::int64_t>(body.size());
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().bytesReceived, total);
    EXPECT_EQ(progress.back().totalBytes, total);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
        [](const auto& a, const auto& b) { return a.bytesReceived < b.bytesReceived; }));
}

TEST_F(SpeechModelDownloaderTest, ResumesADroppedTransferWithARangeRequestInALaterRun)
{
    serve("model.safetensors", [](HubFile& file) { file.dropFirstTransfer = true; });
    const auto half = bodies_["model.safetensors"].size() / 2;

    // The first run gives up after one attempt, as a quit would, keeping the half it has.
    options_.attemptsPerFile = 1;
    try {
        SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
        FAIL() << "the dropped transfer went unnoticed";
    } catch (const SpeechModelDownloadError& error) {
        EXPECT_EQ(error.kind(), SpeechModelDownloadError::Kind::hubUnreachable);
        EXPECT_NE(error.description().find("/resolve/" + std::string(kRevision) + "/model.safetensors"), std::string::npos)
            << error.description();
    }
    const auto part = SpeechModelDownloader::downloadDirectory(modelDirectory_, entry_) / "model.safetensors.part";
    EXPECT_EQ(fs::file_size(part), half);
    EXPECT_FALSE(fs::exists(modelDirectory_));

    options_.attemptsPerFile = 3;
    SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
    EXPECT_EQ(hub_.ranges("model.safetensors"), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
    const auto record = nlohmann::json::parse(readFile(modelDirectory_ / SpeechModelDownloader::kRecordFile));
    EXPECT_EQ(record["files"][3]["sha256"], ModelInstallManager::sha256(bodies_["model.safetensors"]));
    // The files fetched by the first run were not fetched again.
    EXPECT_EQ(hub_.ranges("config.json").size(), 1u);
}

TEST_F(SpeechModelDownloaderTest, ADroppedTransferIsResumedWithinTheRun)
{
    serve("model.safetensors", [](HubFile& file) { file.dropFirstTransfer = true; });
    SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
    EXPECT_EQ(hub_.ranges("model.safetensors").size(), 2u);
    EXPECT_TRUE((WhisperModelDescriptor{entry_.id, modelDirectory_}.isValid()));
}

TEST_F(SpeechModelDownloaderTest, RefusesEachFaultAndLeavesTheInstalledModelUntouched)
{
    struct Fault {
        const char* name;
        const char* file;
        std::function<void(HubFile&)> apply;
        std::function<void(SpeechModelEntry&)> catalogue;
        std::function<void(const std::exception&)> check;
    };
    const auto downloadError = [](SpeechModelDownloadError::Kind kind) {
        return [kind](const std::exception& error) {
            const auto* typed = dynamic_cast<const SpeechModelDownloadError*>(&error);
            ASSERT_NE(typed, nullptr) << error.what();
            EXPECT_EQ(typed->kind(), kind) << typed->description();
        };
    };
    const std::vector<Fault> faults{
        {"wrong LFS digest", "model.safetensors",
            [](HubFile& file) { file.digestHeader = std::string(64, 'a'); }, {},
            downloadError(SpeechModelDownloadError::Kind::digestMismatch)},
        {"wrong Git object id", "config.json",
            [](HubFile& file) { file.digestHeader = std::string(40, 'b'); }, {},
            downloadError(SpeechModelDownloadError::Kind::digestMismatch)},
        {"pinned digest differs", "tokenizer.json", {},
            [](SpeechModelEntry& entry) { entry.files[2].sha256 = std::string(64, 'c'); },
            downloadError(SpeechModelDownloadError::Kind::digestMismatch)},
        {"no digest anywhere", "model.safetensors", [](HubFile& file) { file.lfs = false; file.digestHeader = "not-a-digest"; }, {},
            downloadError(SpeechModelDownloadError::Kind::digestUnavailable)},
        {"not found", "tokenizer.json", [](HubFile& file) { file.status = 404; }, {},
            downloadError(SpeechModelDownloadError::Kind::requestFailed)},
        {"pinned size differs", "generation_config.json", {},
            [](SpeechModelEntry& entry) { *entry.files[1].size -= 1; },
            downloadError(SpeechModelDownloadError::Kind::sizeMismatch)},
        {"redirect to plain HTTP", "model.safetensors", nullptr, {},
            [](const std::exception& error) {
                const auto* typed = dynamic_cast<const AssetTransferError*>(&error);
                ASSERT_NE(typed, nullptr) << error.what();
                EXPECT_EQ(typed->kind(), AssetTransferError::Kind::insecureURL);
            }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        TemporaryDirectory root;
        FakeHub hub;
        for (const auto& [name, body] : bodies_) {
            HubFile file;
            file.body = body;
            file.lfs = name == "model.safetensors";
            if (name == fault.file && fault.apply) {
                fault.apply(file);
            }
            if (name == fault.file && !fault.apply && !fault.catalogue) {
                file.redirect = hub.url("/blobs/weights");
            }
            hub.add(name, std::move(file));
        }
        auto entry = entry_;
        if (fault.catalogue) {
            fault.catalogue(entry);
        }
        auto options = options_;
        options.endpoint = hub.endpoint();
        const auto installed = root.path() / "whisper" / "openai_whisper-test";
        writeFile(installed / "AudioEncoder.mlmodelc" / "model.json", "previous model");
        try {
            SpeechModelDownloader::install(entry, installed, options, {});
            ADD_FAILURE() << "the fault was not refused";
        } catch (const std::exception& error) {
            fault.check(error);
        }
        EXPECT_EQ(readFile(installed / "AudioEncoder.mlmodelc" / "model.json"), "previous model");
        for (const auto& item : fs::directory_iterator(installed.parent_path())) {
            const auto name = item.path().filename().string();
            EXPECT_TRUE(name == "openai_whisper-test" || name.starts_with(".openai_whisper-test.download-")) << name;
        }
        // A refused file is never kept under its own name.
        EXPECT_FALSE(fs::exists(SpeechModelDownloader::downloadDirectory(installed, entry) / fault.file));
    }
}

TEST_F(SpeechModelDownloaderTest, AnUnreachableHubNamesTheAddress)
{
    serve();
    // A port nothing listens on.
    options_.endpoint = "http://127.0.0.1:9";
    try {
        SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
        FAIL() << "no error";
    } catch (const SpeechModelDownloadError& error) {
        EXPECT_EQ(error.kind(), SpeechModelDownloadError::Kind::hubUnreachable);
        EXPECT_EQ(error.subject(), "http://127.0.0.1:9/" + std::string(kRepository) + "/resolve/" + kRevision + "/config.json");
    }
}

} // namespace
} // namespace hushnote
