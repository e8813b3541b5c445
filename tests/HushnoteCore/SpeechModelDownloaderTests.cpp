/*
 * Exercises SpeechModelDownloader::install against a local fake hub that serves a tiny generated
 * Whisper checkpoint. The fixture writes the checkpoint, pins every file's size in a catalogue
 * entry, and points the options at the hub. serve then registers every file, optionally altering
 * one of them. The tests cover a full install with its record and progress reports, a dropped
 * weights transfer resumed across runs and within one run, refusal of digest, size, status and
 * plain-HTTP redirect faults while an existing install stays as it was, and an error that names
 * the unreachable URL.
 */
#include "HushnoteCore/AssetTransferError.h"
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/SpeechModelDownloader.h"
#include "HushnoteCore/WhisperModelDescriptor.h"
#include "HushnoteCore/ModelInstallManager.h"
#include "tests/Support/FakeHub.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::HubFile;
using testing::readFile;
using testing::TemporaryDirectory;
using testing::writeFile;

// A 40-character hexadecimal revision, the form the catalogue demands. It appears in every resolve
// URL, so errors can be matched against it.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepository = "openai/whisper-test";

// A small random checkpoint, its catalogue entry (the weights' digest left to the hub's
// header, the rest pinned by size) and the hub serving it.
class SpeechModelDownloaderTest : public ::testing::Test {
protected:
    // Keeps every dimension tiny so that a complete download stays small and fast.
    void SetUp() override
    {
        testing::WhisperCheckpointLayout layout;
        layout.dModel = 32;
        layout.encoderLayers = 1;
        layout.decoderLayers = 1;
        layout.heads = 2;
        layout.ffnDim = 64;
        // One alignment head, given as layer 0 and head 1, within the single decoder layer.
        layout.alignmentHeads = {{0, 1}};
        testing::writeWhisperCheckpoint(directory_.path() / "checkpoint", layout);
        entry_.name = "test";
        entry_.id = "openai_whisper-test";
        entry_.repository = kRepository;
        entry_.revision = kRevision;
        // This loop fixes the entry's file order with the weights last. The fault cases later
        // index files[1] (generation_config.json) and files[2] (tokenizer.json) by this order.
        for (const char* name : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
            SpeechModelFile file;
            file.path = name;
            file.lfs = file.path == "model.safetensors";
            bodies_[name] = readFile(directory_.path() / "checkpoint" / name);
            // Only sizes are pinned, taken from the bytes on disk. Verifying a digest therefore
            // depends on what the hub supplies.
            file.size = static_cast<std::int64_t>(bodies_[name].size());
            entry_.files.push_back(file);
        }
        options_.endpoint = hub_.endpoint();
        // Keeps the session's temporary files inside the test directory, so they are removed with
        // it.
        options_.session.temporaryDirectory = directory_.path() / "tmp";
        options_.session.connectTimeout = std::chrono::seconds(5);
        options_.session.stallTimeout = std::chrono::seconds(10);
        // The target is <id> inside a "whisper" folder. siblings() lists that folder to spot
        // leftovers.
        modelDirectory_ = directory_.path() / "support" / "models" / "whisper" / "openai_whisper-test";
    }

    // Serves every file correctly, then applies `fault` to `faulty`.
    void serve(const std::string& faulty = {}, const std::function<void(HubFile&)>& fault = {})
    {
        // bodies_ is a std::map, so files reach the hub in name order, not in the entry's order.
        for (const auto& [name, body] : bodies_) {
            HubFile file;
            file.body = body;
            file.lfs = name == "model.safetensors";
            // The fault applies only to the named file and only when a fault is given.
            if (name == faulty && fault) {
                fault(file);
            }
            hub_.add(name, std::move(file));
        }
    }

    // Sorted file names next to the model folder. These reveal any download or staging directory
    // left behind.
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
    FakeHub hub_{kRepository, kRevision};
    SpeechModelEntry entry_;
    SpeechModelDownloadOptions options_;
    fs::path modelDirectory_;
    std::map<std::string, std::string> bodies_;
};

TEST_F(SpeechModelDownloaderTest, DownloadsVerifiesImportsAndRecordsTheDigests)
{
    // With no arguments every file is served unaltered.
    serve();
    std::vector<SpeechModelDownloadProgress> progress;
    SpeechModelDownloader::install(entry_, modelDirectory_, options_,
        [&](const SpeechModelDownloadProgress& value) { progress.push_back(value); });

    // The installed folder must pass WhisperModelDescriptor's validity check.
    EXPECT_TRUE((WhisperModelDescriptor{entry_.id, modelDirectory_}.isValid()));
    EXPECT_TRUE(fs::is_regular_file(modelDirectory_ / "tokenizer.json"));
    // The record file sits inside the installed folder, under a name the downloader exposes.
    const auto record = nlohmann::json::parse(readFile(modelDirectory_ / SpeechModelDownloader::kRecordFile));
    EXPECT_EQ(record["repository"], kRepository);
    EXPECT_EQ(record["revision"], kRevision);
    ASSERT_EQ(record["files"].size(), 4u);
    for (const auto& file : record["files"]) {
        const auto name = file["path"].get<std::string>();
        // Each recorded digest must equal a SHA-256 computed here over the served body. The
        // recorded size must equal the body's length.
        EXPECT_EQ(file["sha256"], ModelInstallManager::sha256(bodies_[name])) << name;
        EXPECT_EQ(file["size"], bodies_[name].size()) << name;
    }
    // Only the installed folder remains: no download or staging directory.
    EXPECT_EQ(siblings(), std::vector<std::string>{"openai_whisper-test"});
    // The expected total is the sum of all bodies. It must equal both the final bytesReceived and
    // totalBytes.
    std::int64_t total = 0;
    for (const auto& [name, body] : bodies_) {
        total += static_cast<std::int64_t>(body.size());
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().bytesReceived, total);
    EXPECT_EQ(progress.back().totalBytes, total);
    // A strict less-than comparator lets equal consecutive reports pass; only a report that goes
    // backwards fails.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
        [](const auto& a, const auto& b) { return a.bytesReceived < b.bytesReceived; }));
}

TEST_F(SpeechModelDownloaderTest, ResumesADroppedTransferWithARangeRequestInALaterRun)
{
    // The hub cuts the first weights transfer short. Every later request for that file succeeds.
    serve("model.safetensors", [](HubFile& file) { file.dropFirstTransfer = true; });
    // Integer division: a 1001-byte body would leave 500 bytes after the drop.
    const auto half = bodies_["model.safetensors"].size() / 2;

    // The first run gives up after one attempt, as a quit would, keeping the half it has.
    options_.attemptsPerFile = 1;
    try {
        // An empty progress callback is accepted.
        SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
        FAIL() << "the dropped transfer went unnoticed";
    } catch (const SpeechModelDownloadError& error) {
        EXPECT_EQ(error.kind(), SpeechModelDownloadError::Kind::hubUnreachable);
        // The description carries the resolve path of the failing file, pinned to the revision.
        EXPECT_NE(error.description().find("/resolve/" + std::string(kRevision) + "/model.safetensors"), std::string::npos)
            << error.description();
    }
    // The partial bytes survive in a .part file inside the download directory derived from the
    // target and the entry.
    const auto part = SpeechModelDownloader::downloadDirectory(modelDirectory_, entry_) / "model.safetensors.part";
    EXPECT_EQ(fs::file_size(part), half);
    // Nothing appears at the target until every file has been fetched.
    EXPECT_FALSE(fs::exists(modelDirectory_));

    options_.attemptsPerFile = 3;
    SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
    // The hub logs each request's Range header. The first run sent none; the second asked to
    // resume from the half already held, such as "bytes=500-" for a 1001-byte body.
    EXPECT_EQ(hub_.ranges("model.safetensors"), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
    const auto record = nlohmann::json::parse(readFile(modelDirectory_ / SpeechModelDownloader::kRecordFile));
    // files[3] is the weights, because the record keeps the entry's order.
    EXPECT_EQ(record["files"][3]["sha256"], ModelInstallManager::sha256(bodies_["model.safetensors"]));
    // The files fetched by the first run were not fetched again.
    EXPECT_EQ(hub_.ranges("config.json").size(), 1u);
}

TEST_F(SpeechModelDownloaderTest, ADroppedTransferIsResumedWithinTheRun)
{
    // Here the default attempt count applies, so the retry happens inside a single install call.
    serve("model.safetensors", [](HubFile& file) { file.dropFirstTransfer = true; });
    SpeechModelDownloader::install(entry_, modelDirectory_, options_, {});
    // Two requests in total: the dropped one and its resumption.
    EXPECT_EQ(hub_.ranges("model.safetensors").size(), 2u);
    EXPECT_TRUE((WhisperModelDescriptor{entry_.id, modelDirectory_}.isValid()));
}

TEST_F(SpeechModelDownloaderTest, RefusesEachFaultAndLeavesTheInstalledModelUntouched)
{
    // A fault alters the served file, alters the catalogue entry, or, when both are empty,
    // redirects its file to a plain-HTTP blob URL. check inspects whatever install threw.
    struct Fault {
        const char* name;
        const char* file;
        std::function<void(HubFile&)> apply;
        std::function<void(SpeechModelEntry&)> catalogue;
        std::function<void(const std::exception&)> check;
    };
    // Builds a checker that requires a SpeechModelDownloadError of the given kind.
    const auto downloadError = [](SpeechModelDownloadError::Kind kind) {
        return [kind](const std::exception& error) {
            const auto* typed = dynamic_cast<const SpeechModelDownloadError*>(&error);
            ASSERT_NE(typed, nullptr) << error.what();
            EXPECT_EQ(typed->kind(), kind) << typed->description();
        };
    };
    // Digest headers are told apart by length. A 64-character header is checked as a SHA-256 of an
    // LFS file and a 40-character one as a Git object id. A header of neither form on a file not
    // marked LFS leaves no digest at all, which is digestUnavailable, not a mismatch.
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
                // The insecure redirect surfaces as the transfer layer's AssetTransferError, not
                // as a download error.
                const auto* typed = dynamic_cast<const AssetTransferError*>(&error);
                ASSERT_NE(typed, nullptr) << error.what();
                EXPECT_EQ(typed->kind(), AssetTransferError::Kind::insecureURL);
            }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        // A fresh root and a fresh hub for each fault, so no .part file or request log carries
        // over between cases.
        TemporaryDirectory root;
        FakeHub hub(kRepository, kRevision);
        for (const auto& [name, body] : bodies_) {
            HubFile file;
            file.body = body;
            file.lfs = name == "model.safetensors";
            if (name == fault.file && fault.apply) {
                fault.apply(file);
            }
            // A file with neither a served fault nor a catalogue fault is the redirect case.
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
        // Points the copied options at this case's hub instead of the fixture's.
        options.endpoint = hub.endpoint();
        const auto installed = root.path() / "whisper" / "openai_whisper-test";
        // Seeds a previous install, so the test can check that a refused download leaves its
        // contents unchanged.
        writeFile(installed / "AudioEncoder.mlmodelc" / "model.json", "previous model");
        try {
            SpeechModelDownloader::install(entry, installed, options, {});
            ADD_FAILURE() << "the fault was not refused";
        } catch (const std::exception& error) {
            fault.check(error);
        }
        EXPECT_EQ(readFile(installed / "AudioEncoder.mlmodelc" / "model.json"), "previous model");
        // Only the install itself and hidden folders named ".<id>.download-…" may sit beside it.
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
        // The subject is the full resolve URL of config.json, the entry's first file, built from
        // the endpoint, repository and revision.
        EXPECT_EQ(error.subject(), "http://127.0.0.1:9/" + std::string(kRepository) + "/resolve/" + kRevision + "/config.json");
    }
}

} // namespace
} // namespace hushnote
