/*
 * Checks how AppCoordinator finds its local runtimes at start and reports them. The first three
 * tests call static lookups directly: the Ollama executable search, speech model naming and the
 * app support directory. The rest build a real coordinator over fakes for permissions, audio,
 * insertion, clipboard and time, with a real asio loop and a two-thread pool for runtime work.
 * Each test drives the loop until the preparation it started has settled, then reads the
 * DiagnosticsStore and the logger's JSON-lines file. Environment variables and the temporary
 * directory are scoped per test, so the machine's PATH, settings and catalogue are never
 * consulted.
 */
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/LoopbackHttpSession.h"
#include "HushnoteCore/ManagedOllamaServer.h"
#include "HushnoteCore/SpeechModelDownloadError.h"
#include "HushnoteCore/SpeechModelDownloader.h"
#include "HushnoteCore/WhisperTranscriber.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Fakes/FakeClock.h"
#include "tests/Fakes/FakeOllamaProcess.h"
#include "tests/Fakes/FakePlatform.h"
#include "tests/Support/AsyncTesting.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/ZipFixture.h"
#include "tests/Support/HubCatalogue.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdlib>
#include <sstream>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedEnvironment;

// Writes a one-line shell stub and sets its permission bits; passing 0644 leaves a regular file
// with no execute bit, so the search must pass over it.
void writeExecutable(const fs::path& path, mode_t mode = 0755)
{
    // The parent chain is made first so nested candidate places such as app/ollama-runtime exist
    // before the file is written.
    fs::create_directories(path.parent_path());
    testing::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

// Each case gives a configured binary, the executable's directory, a resources directory and a
// PATH string. The expected results show the precedence: a non-empty configured value wins without
// any check, then ollama-runtime/ollama beside the executable, then server/ollama/ollama under
// resources, and PATH last.
TEST(AppCoordinatorStartup, OllamaExecutableIsTheFirstPlaceThatHoldsOne)
{
    testing::TemporaryDirectory directory;
    const auto root = directory.path();
    writeExecutable(root / "app" / "ollama-runtime" / "ollama");
    writeExecutable(root / "resources" / "server" / "ollama" / "ollama");
    writeExecutable(root / "path-b" / "ollama");
    // These two copies lack execute bits, so a search that reaches them must skip them and go on.
    writeExecutable(root / "plain" / "ollama-runtime" / "ollama", 0644);
    writeExecutable(root / "plain-path" / "ollama", 0644);
    // A directory sitting exactly at a candidate path, to show that only an executable file
    // counts.
    fs::create_directories(root / "dir-only" / "ollama-runtime" / "ollama");

    struct Case {
        const char* name;
        OllamaExecutableSearch search;
        std::optional<fs::path> expected;
    };
    // path-a holds nothing, so any lookup that reaches PATH finds the stub under path-b, the
    // second entry.
    const std::string path = (root / "path-a").string() + ":" + (root / "path-b").string();
    // Example: in "the project resources", plain/ollama-runtime/ollama exists but is 0644, so the
    // result is resources/server/ollama/ollama before PATH is read. In the skip case,
    // "::relative:" splits into two empty entries, one relative entry, and plain-path, whose stub
    // is not executable, so the result is nullopt.
    const std::vector<Case> cases{
        {"the configured binary, unchecked", {"/no/such/ollama", root / "app", root / "resources", path},
            fs::path("/no/such/ollama")},
        {"beside the executable", {std::nullopt, root / "app", root / "resources", path},
            root / "app" / "ollama-runtime" / "ollama"},
        {"an empty configured value counts as unset", {"", root / "app", std::nullopt, std::nullopt},
            root / "app" / "ollama-runtime" / "ollama"},
        {"the project resources", {std::nullopt, root / "plain", root / "resources", path},
            root / "resources" / "server" / "ollama" / "ollama"},
        {"a directory is no executable", {std::nullopt, root / "dir-only", std::nullopt, path},
            root / "path-b" / "ollama"},
        {"PATH last, in order", {std::nullopt, std::nullopt, root / "nothing", path}, root / "path-b" / "ollama"},
        {"relative and non-executable PATH entries are skipped",
            {std::nullopt, std::nullopt, std::nullopt, "::relative:" + (root / "plain-path").string()}, std::nullopt},
        {"nowhere", {std::nullopt, root / "plain", root / "nothing", (root / "path-a").string()}, std::nullopt},
    };
    for (const auto& test : cases) {
        // All cases share one expectation, so the trace names which case failed.
        SCOPED_TRACE(test.name);
        EXPECT_EQ(AppCoordinator::ollamaExecutable(test.search), test.expected);
    }
}

// The name comes from config.json. A recognised _name_or_path gives the name directly. Otherwise
// the dimensions decide: "/tmp/x" with 1024 and 24 still yields "medium". Example: 768 and 12 with
// vocab_size 51864 gives "small.en", while 384 and 4 with 51865 gives "tiny". Unknown sizes and
// unparsable text fall back to the folder's own name.
TEST(AppCoordinatorStartup, TheSpeechModelIsNamedByWhatItsFolderHolds)
{
    testing::TemporaryDirectory directory;
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"_name_or_path": "openai/whisper-base", "d_model": 768, "encoder_layers": 12})", "Whisper base"},
        {R"({"_name_or_path": "whisper-large-v3"})", "Whisper large-v3"},
        {R"({"d_model": 384, "encoder_layers": 4, "vocab_size": 51865})", "Whisper tiny"},
        {R"({"d_model": 768, "encoder_layers": 12, "vocab_size": 51864})", "Whisper small.en"},
        {R"({"d_model": 1280, "encoder_layers": 32, "vocab_size": 51866, "num_mel_bins": 128})", "Whisper large-v3"},
        {R"({"_name_or_path": "/tmp/x", "d_model": 1024, "encoder_layers": 24})", "Whisper medium"},
        {R"({"d_model": 100, "encoder_layers": 1})", "folder"},
        {"not json", "folder"},
    };
    for (const auto& [config, expected] : cases) {
        SCOPED_TRACE(config);
        // The same folder is reused, so each case overwrites the previous config.json.
        const auto folder = directory.path() / "folder";
        testing::writeFile(folder / "config.json", config);
        EXPECT_EQ(AppCoordinator::speechModelName(folder), expected);
    }
    // A folder that does not exist is named by its last path component, without throwing.
    EXPECT_EQ(AppCoordinator::speechModelName(directory.path() / "missing"), "missing");
}

TEST(AppCoordinatorStartup, AppSupportDirectoryIsCreatedAndAnEmptyVariableMeansTheDefault)
{
    testing::TemporaryDirectory directory;
    // Pins the default location inside the temporary directory instead of the user's data home.
    ScopedEnvironment dataHome("XDG_DATA_HOME", (directory.path() / "data").string());
    {
        // A configured directory is used as given and created with its missing parents; both a and
        // b are new here.
        ScopedEnvironment configured("HUSHNOTE_APP_SUPPORT_DIR", (directory.path() / "a" / "b").string());
        EXPECT_EQ(AppCoordinator::appSupportDirectory(), directory.path() / "a" / "b");
        EXPECT_TRUE(fs::is_directory(directory.path() / "a" / "b"));
    }
    // The inner variable has been restored by now; an explicitly empty value counts as unset, so
    // the default XDG_DATA_HOME/Hushnote is returned and created.
    ScopedEnvironment empty("HUSHNOTE_APP_SUPPORT_DIR", "");
    EXPECT_EQ(AppCoordinator::appSupportDirectory(), directory.path() / "data" / "Hushnote");
    EXPECT_TRUE(fs::is_directory(directory.path() / "data" / "Hushnote"));
}

// One line of the logger's active file. Each line parses as a JSON object whose metadata values
// are all strings.
struct LoggedEvent {
    std::string level;
    std::string category;
    std::string message;
    std::map<std::string, std::string> metadata;
};

// Expected states carry no progress, so equality with a live state also requires its progress to
// be empty.
SetupItemState item(SetupItemStatus status, std::string detail)
{
    return SetupItemState{status, std::move(detail), std::nullopt};
}

// Members are constructed in declaration order, so the directory and the scoped environment
// variables exist before the coordinator reads them. The coordinator is destroyed before the pool
// and loop it posts to.
class AppCoordinatorStartupTest : public ::testing::Test {
protected:
    // Every member used here (directory, clock, permissions, appSupport) is declared above the
    // ones it initialises, which the initialiser list depends on.
    AppCoordinatorStartupTest()
        : recorder(directory.path() / "recordings", clock)
        , diagnostics(permissions, SystemFacts{"1.0 (1)", "Debian", 1})
        , metricsStore(appSupport / "metrics.json", 20)
        , logger(appSupport / "logs", clock)
        , coordinator(loop.get_executor(),
              CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock})
    {
        // Runtime work runs on the two-thread pool. The callback only counts requests to end the
        // application, so tests can tell quit() from a stop made during termination.
        coordinator.setLocalRuntimeServices(
            LocalRuntimeServices{pool.get_executor(), std::make_shared<LoopbackHttpSession>(), [this] { ++terminations; }});
        // Keeps every status line the store shows, in order, from construction on; tests check its
        // first entry and its count.
        diagnostics.addObserver([this](DiagnosticsStore::Property property) {
            if (property == DiagnosticsStore::Property::detail) {
                details.push_back(diagnostics.detail());
            }
        });
    }

    // Lets the coroutines still on the loop finish while the pool they await still exists.
    ~AppCoordinatorStartupTest() override
    {
        // An earlier run() returned by running out of work, which leaves the context stopped;
        // restart is needed before it will run again, and run_for caps the wait at 20 seconds.
        loop.restart();
        loop.run_for(std::chrono::seconds(20));
    }

    // Configures and lets every preparation and warm-up it started finish.
    void configure()
    {
        // configureLocalRuntimes only schedules work. run() returns once nothing is queued,
        // including work the pool posts back, so everything started has settled. restart lets a
        // test configure more than once.
        coordinator.configureLocalRuntimes(appSupport);
        loop.restart();
        loop.run();
    }

    // Configures with the fake Ollama as the server's executable: the pid of the one server it
    // launched, or -1.
    pid_t configureWithFakeOllama()
    {
        // The variable is set only for this one configure; the server launched with it keeps
        // running after the old value returns.
        ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string());
        configure();
        // The fake writes records into the models directory it serves, one launch entry per
        // process start, each with its pid.
        const auto launches = testing::FakeOllamaRecords(appSupport / "models" / "ollama").launches();
        EXPECT_EQ(launches.size(), 1u);
        // Returning -1 lets callers assert on the pid instead of reading front() of an empty list.
        return launches.size() == 1 ? launches.front().at("pid").get<pid_t>() : -1;
    }

    std::vector<LoggedEvent> events()
    {
        std::vector<LoggedEvent> out;
        // Re-reads the whole file on each call, so the result holds everything logged so far; a
        // line that is not JSON throws from parse and fails the test.
        std::istringstream lines(testing::readFile(logger.activeLogURL()));
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line);
            out.push_back({json.at("level"), json.at("category"), json.at("message"),
                json.at("metadata").get<std::map<std::string, std::string>>()});
        }
        return out;
    }
    // Only the first event with this exact message is returned; later repeats, for example from a
    // second configure, are reached through events().
    std::optional<LoggedEvent> find(const std::string& message)
    {
        for (auto& event : events()) {
            if (event.message == message) {
                return event;
            }
        }
        return std::nullopt;
    }

    testing::TemporaryDirectory directory;
    fs::path appSupport = directory.path() / "support";
    // The default managed location, which is also the directory reported when the model is
    // missing.
    fs::path managedModel = appSupport / "models" / "whisper" / "openai_whisper-small";
    // No Ollama anywhere unless a test names one.
    ScopedEnvironment path{"PATH", (directory.path() / "empty-path").string()};
    ScopedEnvironment binary{"HUSHNOTE_OLLAMA_BINARY", std::nullopt};
    ScopedEnvironment modelPath{"HUSHNOTE_MODEL_PATH", std::nullopt};
    // The user's settings file and the shipped catalogue, never the machine's.
    ScopedEnvironment configHome{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment catalog{"HUSHNOTE_MODEL_CATALOG", std::nullopt};
    testing::FakeClock clock;
    asio::io_context loop;
    // Exactly two threads: one test blocks two tasks to occupy all of them.
    asio::thread_pool pool{2};
    testing::FakePermissions permissions;
    FunctionKeyMonitor monitor;
    testing::FakeAudioRecorder recorder;
    testing::FakeTextInsertion inserter;
    testing::FakeClipboard clipboard;
    DiagnosticsStore diagnostics;
    FlowMetricsStore metricsStore;
    DiagnosticsLogger logger;
    AppCoordinator coordinator;
    std::vector<std::string> details;
    // Calls to the termination callback handed to setLocalRuntimeServices.
    int terminations = 0;
};

// Starts with an empty support directory, no model and an empty PATH, then adds a model and
// configures again in the same test.
TEST_F(AppCoordinatorStartupTest, WithoutAModelOrOllamaTheAppReportsBothAndRunsOn)
{
    configure();
    EXPECT_EQ(coordinator.whisperTranscriber(), nullptr);
    EXPECT_EQ(diagnostics.whisperModel(), "Not installed");
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::failed, "Whisper model is missing"));
    const auto missing = find("Whisper model directory does not exist");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->level, "warning");
    EXPECT_EQ(missing->metadata.at("expectedDirectory"), managedModel.string());
    // With no model there is nothing to warm, so no warm-up is started.
    EXPECT_FALSE(find("Prewarming Hushnote runtime")) << "nothing to warm";

    EXPECT_EQ(coordinator.managedOllamaServer(), nullptr);
    EXPECT_EQ(diagnostics.gemmaSetup(), item(SetupItemStatus::failed, "Clean-up off: Ollama is not installed"));
    EXPECT_EQ(diagnostics.detail(), "Clean-up off: Ollama is not installed");
    // Only the missing speech model counts against readiness; a missing Ollama still leaves the
    // app able to paste raw transcripts.
    EXPECT_FALSE(diagnostics.hasError()) << "a missing clean-up runtime only means raw transcripts";
    EXPECT_FALSE(diagnostics.localModelsReady()) << "the speech model is missing";

    // With a speech model and still no Ollama, set-up completes: dictation pastes raw transcripts.
    testing::writeModelFolder(managedModel, "managed");
    configure();
    EXPECT_EQ(diagnostics.gemmaSetup(), item(SetupItemStatus::failed, "Clean-up off: Ollama is not installed"));
    EXPECT_TRUE(diagnostics.localModelsReady());
    EXPECT_FALSE(diagnostics.hasError());
    // details holds every detail since construction, so front() is the first one shown by the
    // first configure.
    EXPECT_EQ(details.front(), "Preparing local Gemma cleanup");
    EXPECT_EQ(find("Automatically preparing local Gemma cleanup")->category, "setup.cleanup");
    EXPECT_EQ(find("No local cleanup provider is available")->level, "warning");
}

// The configured model is used alone first; after a managed model is written, the next configure
// prefers the managed one.
TEST_F(AppCoordinatorStartupTest, TheModelComesFromTheManagedFolderFirstThenTheConfiguredOne)
{
    const auto configured = directory.path() / "my-model";
    testing::writeModelFolder(configured, "configured");
    ScopedEnvironment variable("HUSHNOTE_MODEL_PATH", configured.string());
    configure();
    EXPECT_EQ(diagnostics.whisperModel(), "my-model") << "a folder without a config is named by its folder";
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::ready, "Whisper is ready"));
    auto ready = find("Whisper model is ready");
    ASSERT_TRUE(ready);
    // The ready event carries exactly these two keys: where the model came from and its directory.
    EXPECT_EQ(ready->metadata, (std::map<std::string, std::string>{{"source", "configured"}, {"directory", configured.string()}}));
    const auto transcriber = std::dynamic_pointer_cast<WhisperTranscriber>(coordinator.whisperTranscriber());
    ASSERT_TRUE(transcriber);
    // The descriptor keeps the default model's id while pointing at the configured folder the
    // files came from.
    EXPECT_EQ(transcriber->descriptor(), (WhisperModelDescriptor{"openai_whisper-small", configured}));

    // The minimal folder has the layout but no loadable weights: the warm-up fails quietly.
    EXPECT_TRUE(find("Prewarming Hushnote runtime"));
    // The warm-up failure is logged as a warning with an errorType key, and dictation stays
    // available.
    const auto deferred = find("Hushnote warmup deferred until first transcription");
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->level, "warning");
    EXPECT_TRUE(deferred->metadata.contains("errorType"));
    EXPECT_FALSE(find("Hushnote runtime is warm"));
    EXPECT_EQ(diagnostics.whisperSetup().status, SetupItemStatus::ready) << "a failed warm-up is not shown";

    testing::writeModelFolder(managedModel, "managed");
    configure();
    EXPECT_EQ(diagnostics.whisperModel(), "openai_whisper-small");
    const auto all = events();
    // Searched from the end because the first configure already logged the same message with
    // source "configured".
    const auto last = std::find_if(all.rbegin(), all.rend(), [](const auto& e) { return e.message == "Whisper model is ready"; });
    EXPECT_EQ(last->metadata.at("source"), "managed");
    EXPECT_EQ(last->metadata.at("directory"), managedModel.string());
}

TEST_F(AppCoordinatorStartupTest, TheSettingsChooseTheManagedModelAndAMalformedFileFallsBackToTheDefault)
{
    const auto base = appSupport / "models" / "whisper" / "openai_whisper-base";
    testing::writeModelFolder(base, "base");
    // settings.json under XDG_CONFIG_HOME/hushnote; "base" selects the openai_whisper-base folder,
    // and the unknown key is ignored.
    testing::writeFile(directory.path() / "config" / "hushnote" / "settings.json", R"({"speechModel": "base", "other": 1})");
    configure();
    EXPECT_EQ(diagnostics.whisperModel(), "openai_whisper-base");
    EXPECT_EQ(find("Whisper model is ready")->metadata.at("directory"), base.string());

    // speechModel as an array is malformed. The coordinator then uses the default model, which is
    // not installed here, so it reports "Not installed".
    const std::string malformed = R"({"speechModel": ["base"]})";
    testing::writeFile(directory.path() / "config" / "hushnote" / "settings.json", malformed);
    configure();
    EXPECT_EQ(diagnostics.whisperModel(), "Not installed");
    bool reported = false;
    // The settings error surfaces as a generic "Operation failed" event, told apart only by its
    // errorType.
    for (const auto& event : events()) {
        reported = reported || (event.message == "Operation failed" && event.metadata.count("errorType")
            && event.metadata.at("errorType") == "HushnoteApp.UserSettingsError");
    }
    EXPECT_TRUE(reported);
    // The malformed file is left exactly as it was, not rewritten with defaults.
    EXPECT_EQ(testing::readFile(directory.path() / "config" / "hushnote" / "settings.json"), malformed);
}

TEST_F(AppCoordinatorStartupTest, TheShippedModelIsSeededThenConfigured)
{
    // The manifest URL is unset so the only source is the bundle directory.
    ScopedEnvironment manifest("HUSHNOTE_ASSET_MANIFEST_URL", std::nullopt);
    ModelAssetSources sources;
    sources.bundleResourcesDirectory = directory.path() / "bundle";
    sources.projectResourcesDirectory = directory.path() / "project";
    testing::writeModelFolder(directory.path() / "bundle" / "models" / "whisper" / "openai_whisper-small", "bundled");
    coordinator.setModelAssetSources(sources);

    // Seeds shipped models into the support directory before configuring. The loop has not run yet
    // in this test, so run() needs no restart.
    coordinator.configureLocalRuntimesAfterModelInstall(appSupport);
    loop.run();
    EXPECT_EQ(details.front(), "Preparing bundled local models");
    // writeModelFolder records its tag in tag.txt, so "bundled" proves the managed copy came from
    // the bundle.
    EXPECT_TRUE(testing::readFile(managedModel / "tag.txt").find("bundled") != std::string::npos);
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::ready, "Whisper is ready"));
    EXPECT_EQ(diagnostics.whisperModel(), "openai_whisper-small");
    EXPECT_NE(coordinator.whisperTranscriber(), nullptr);
}

TEST_F(AppCoordinatorStartupTest, AnAssetServerThatIsDownLeavesTheInstalledModelInUse)
{
    ScopedEnvironment manifest("HUSHNOTE_ASSET_MANIFEST_URL", std::nullopt);
    testing::writeModelFolder(managedModel, "installed earlier");
    ModelAssetSources sources;
    // The manifest points at a loopback port the test chose free, so the install cannot reach a
    // server.
    sources.info["HushnoteAssetManifestURL"]
        = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/manifest.json";
    sources.downloadSession.temporaryDirectory = directory.path() / "tmp";
    coordinator.setModelAssetSources(sources);
    // Collects every clean-up state, to check the row never goes back to progress after failing.
    std::vector<SetupItemState> gemmaStates;
    diagnostics.addObserver([&](DiagnosticsStore::Property property) {
        if (property == DiagnosticsStore::Property::gemmaSetup) {
            gemmaStates.push_back(diagnostics.gemmaSetup());
        }
    });

    coordinator.configureLocalRuntimesAfterModelInstall(appSupport);
    loop.run();
    EXPECT_EQ(details.front(), "Preparing local models from asset server");
    ASSERT_GE(details.size(), 2u);
    // The second detail reports the install failure with its error text appended.
    EXPECT_TRUE(details[1].starts_with("Asset server install failed: ")) << details[1];
    const auto failed = find("Operation failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->category, "setup.assets");
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::ready, "Whisper is ready"));
    EXPECT_NE(coordinator.whisperTranscriber(), nullptr);

    // No clean-up runtime either: the failed install stays in view, in red, and the clean-up
    // model's row never turns back into progress after it failed.
    EXPECT_TRUE(diagnostics.detail().starts_with("Asset server install failed: ")) << diagnostics.detail();
    EXPECT_TRUE(diagnostics.hasError());
    // Exactly two details: nothing later overwrites the failure in the status line.
    EXPECT_EQ(details.size(), 2u) << details.back();
    ASSERT_FALSE(gemmaStates.empty());
    // Every state from the first failure on must also be failed.
    const auto firstFailure = std::find_if(gemmaStates.begin(), gemmaStates.end(),
        [](const SetupItemState& state) { return state.status == SetupItemStatus::failed; });
    ASSERT_NE(firstFailure, gemmaStates.end());
    for (auto state = firstFailure; state != gemmaStates.end(); ++state) {
        EXPECT_EQ(state->status, SetupItemStatus::failed) << state->detail;
    }
}

// Same failing asset server, but with the fake Ollama available. Once clean-up reaches ready the
// earlier install failure no longer counts as an error.
TEST_F(AppCoordinatorStartupTest, AFailedInstallIsClearedOnceBothModelsAreReadyAfterAll)
{
    ScopedEnvironment manifest("HUSHNOTE_ASSET_MANIFEST_URL", std::nullopt);
    ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string());
    testing::writeModelFolder(managedModel, "installed earlier");
    ModelAssetSources sources;
    sources.info["HushnoteAssetManifestURL"]
        = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/manifest.json";
    sources.downloadSession.temporaryDirectory = directory.path() / "tmp";
    coordinator.setModelAssetSources(sources);

    coordinator.configureLocalRuntimesAfterModelInstall(appSupport);
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return diagnostics.gemmaSetup().status == SetupItemStatus::ready; }));
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::ready, "Whisper is ready"));
    EXPECT_FALSE(diagnostics.hasError()) << "nothing is failed any more: " << diagnostics.detail();
    EXPECT_EQ(diagnostics.detail(), "Clean-up ready") << "product words, not the provider's name";
}

// A start stopped during a download leaves its temporary file; the next start clears what
// earlier runs left, and nothing else.
TEST_F(AppCoordinatorStartupTest, TemporaryDownloadsOfEarlierRunsAreRemovedAtStart)
{
    ScopedEnvironment manifest("HUSHNOTE_ASSET_MANIFEST_URL", std::nullopt);
    ModelAssetSources sources;
    sources.downloadSession.temporaryDirectory = directory.path() / "tmp";
    coordinator.setModelAssetSources(sources);
    // The scratch directory is derived from the session's temporary directory; leftovers are
    // placed inside it.
    const auto scratch = AssetTransfer::privateTemporaryDirectory(sources.downloadSession);
    // Three leftovers: a bare-named file, a directory with nested content, and an "update-"
    // prefixed directory with an archive. Each must be removed whole.
    const std::vector<fs::path> leftovers{scratch / "0F3C2D8E-6B1A-4C5D-9E7F-112233445566",
        scratch / "7A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", scratch / "update-5D6E7F80-91A2-4B3C-8D4E-5F60718293A4"};
    testing::writeFile(leftovers[0], "half an archive");
    testing::writeFile(leftovers[1] / "model" / "weights.bin", "half extracted");
    testing::writeFile(leftovers[2] / "update.zip", "half an update");
    // One name merely begins like a leftover and carries a suffix, and one is unrelated; both must
    // survive, so only whole names match.
    const std::vector<fs::path> others{scratch / "0F3C2D8E-6B1A-4C5D-9E7F-112233445566-whisper.wav",
        scratch / "notes.txt"};
    for (const auto& other : others) {
        testing::writeFile(other, "not a download");
    }

    coordinator.configureLocalRuntimesAfterModelInstall(appSupport);
    loop.run();

    for (const auto& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
    for (const auto& other : others) {
        EXPECT_TRUE(fs::exists(other)) << other;
    }
    const auto removed = find("Removed temporary downloads left by an earlier run");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->category, "setup.assets");
    // Three: one per top-level leftover, not one per file inside them.
    EXPECT_EQ(removed->metadata.at("count"), "3");
}

TEST_F(AppCoordinatorStartupTest, AMissingConfiguredOllamaBinaryShowsWhyCleanupIsUnavailable)
{
    // A configured binary is returned without any check, so a server object is still built, and
    // its preparation reports the missing binary.
    ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", (directory.path() / "no-such-ollama").string());
    configure();
    ASSERT_NE(coordinator.managedOllamaServer(), nullptr);
    EXPECT_EQ(diagnostics.gemmaSetup(), item(SetupItemStatus::failed, "Bundled Ollama server binary is missing"));
    EXPECT_EQ(diagnostics.detail(), "Bundled Ollama server binary is missing");
    const auto all = events();
    // The first setup.cleanup event carrying a provider key is that provider's status snapshot.
    const auto snapshot = std::find_if(all.begin(), all.end(), [](const LoggedEvent& event) {
        return event.category == "setup.cleanup" && event.metadata.contains("provider");
    });
    ASSERT_NE(snapshot, all.end()) << "each provider's snapshot is logged";
    EXPECT_EQ(snapshot->metadata.at("provider"), "managed-ollama");
    EXPECT_EQ(snapshot->metadata.at("status"), "failed");
    EXPECT_EQ(snapshot->metadata.at("model"), "gemma4:e2b");
}

TEST_F(AppCoordinatorStartupTest, TheManagedServerIsPreparedOnARandomPortAndQuitStopsItBeforeTerminating)
{
    ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string());
    configure();
    const auto server = coordinator.managedOllamaServer();
    ASSERT_NE(server, nullptr);
    const auto& configuration = server->configuration();
    // The port is chosen within 20000–49999 rather than a fixed default.
    EXPECT_GE(configuration.port, 20000);
    EXPECT_LE(configuration.port, 49999);
    EXPECT_EQ(configuration.modelsDirectory, appSupport / "models" / "ollama");
    EXPECT_EQ(configuration.homeDirectory, appSupport / "models" / "ollama-home");
    EXPECT_EQ(diagnostics.gemmaSetup(), item(SetupItemStatus::ready, "Gemma is ready"));
    EXPECT_EQ(diagnostics.detail(), "Clean-up ready") << "product words, not the provider's name";
    const auto orchestrator = std::dynamic_pointer_cast<CleanupOrchestrator>(coordinator.cleanupOrchestrator());
    ASSERT_NE(orchestrator, nullptr);
    // The guardrail ratios the coordinator gives the clean-up orchestrator.
    EXPECT_EQ(orchestrator->guardrail().maximumGrowthRatio, 1.75);
    EXPECT_EQ(orchestrator->guardrail().minimumRetentionRatio, 0.35);
    EXPECT_EQ(orchestrator->guardrail().minimumMeaningfulWordRetentionRatio, 0.7);
    const auto prepared = find("Cleanup provider prepared");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->metadata, (std::map<std::string, std::string>{{"provider", "managed-ollama"}, {"status", "ready"}}));

    const testing::FakeOllamaRecords records(configuration.modelsDirectory);
    ASSERT_EQ(records.launches().size(), 1u);
    // The pid comes from the fake's launch record; processGone being false means that process is
    // alive.
    const pid_t pid = records.launches().front().at("pid");
    EXPECT_FALSE(testing::processGone(pid));

    // quit() stops the server and then asks for termination; the loop must run for the callback to
    // fire.
    coordinator.quit();
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return terminations > 0; }));
    // Exactly one request to end the application.
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(pid); }));
}

// The clean-up model is missing: start-up pulls it once, showing the download in the window's
// Gemma item, and ends ready.
TEST_F(AppCoordinatorStartupTest, AModelDownloadAtStartShowsItsProgress)
{
    ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string());
    const testing::FakeOllamaRecords records(appSupport / "models" / "ollama");
    // Tells the fake to report its pull in four steps of 400 ms each.
    records.control({{"pullSteps", 4}, {"pullStepMs", 400}, {"quiet", true}});
    std::vector<SetupItemState> gemma;
    diagnostics.addObserver([&](DiagnosticsStore::Property property) {
        if (property == DiagnosticsStore::Property::gemmaSetup) {
            gemma.push_back(diagnostics.gemmaSetup());
        }
    });
    configure();
    bool sawProgress = false;
    // At least one setting-up state showed progress out of 4000 bytes with some already done.
    for (const auto& state : gemma) {
        sawProgress = sawProgress
            || (state.status == SetupItemStatus::settingUp && state.progress && state.progress->totalBytes == 4000
                && state.progress->bytesCompleted > 0);
    }
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(diagnostics.gemmaSetup(), item(SetupItemStatus::ready, "Gemma is ready"));
    // Exactly one pull request: start-up does not retry a pull that succeeded.
    EXPECT_EQ(records.requestsTo("/api/pull").size(), 1u);
}

// The termination-path stop blocks until the server is gone and never asks the application to end.
TEST_F(AppCoordinatorStartupTest, TerminationStopsTheServerWithinTheWait)
{
    const pid_t pid = configureWithFakeOllama();
    ASSERT_GT(pid, 0);
    coordinator.stopManagedServerForTermination();
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(pid); }, 2s));
    EXPECT_EQ(terminations, 0) << "the application is already terminating";
}

TEST_F(AppCoordinatorStartupTest, TerminationGivesUpOnAStopThatHangsAfterTwoSeconds)
{
    const pid_t pid = configureWithFakeOllama();
    ASSERT_GT(pid, 0);

    // Both of the runtimes' threads are busy, so the stop cannot even begin.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy = 0;
    // Posts two tasks that block on one shared future, occupying both pool threads so the stop
    // stays queued.
    for (int i = 0; i < 2; ++i) {
        asio::post(pool, [&busy, released] {
            ++busy;
            released.wait();
        });
    }
    // Waits until both tasks are running; otherwise the stop could still find a free thread.
    ASSERT_TRUE(testing::eventually([&] { return busy == 2; }));
    const auto start = std::chrono::steady_clock::now();
    // Blocks until its wait limit, because the stop never begins.
    coordinator.stopManagedServerForTermination();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Released only after measuring, so the queued stop can run on a freed thread afterwards.
    release.set_value();
    EXPECT_GE(waited, 1900ms) << "it waited for the server";
    EXPECT_LT(waited, 4s) << "but not past its limit";
    // The stop still happens once the threads are free.
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(pid); }));
}

TEST_F(AppCoordinatorStartupTest, AnOllamaCrashDuringADictationFallsBackAndTheNextDictationRelaunchesIt)
{
    ScopedEnvironment variable("HUSHNOTE_OLLAMA_BINARY", testing::fakeOllamaExecutable().string());
    configure();
    // A fake transcriber that always returns this text replaces Whisper for the dictations below.
    auto transcriber = std::make_shared<testing::FakeSpeechTranscriber>();
    transcriber->text = "hello world";
    coordinator.setWhisperTranscriber(transcriber);
    const testing::FakeOllamaRecords records(appSupport / "models" / "ollama");
    // The answer never comes: the server dies while the dictation waits for it.
    records.control({{"routes", {{"api/chat", {{"delayMs", 60000}}}}}});

    // One dictation: press, wait for recording, advance the fake clock 500 ms so the release is
    // not discarded as a short tap, then release.
    const auto dictate = [&] {
        spawn(loop.get_executor(), coordinator.handle(FunctionKeyEdge::pressed), {});
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return coordinator.state() == DictationState::recording; }));
        clock.advance(500ms);
        spawn(loop.get_executor(), coordinator.handle(FunctionKeyEdge::released), {});
    };
    // The warm-up at start sent one clean-up of its own.
    const auto warmUps = records.requestsTo("/api/chat").size();
    dictate();
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return records.requestsTo("/api/chat").size() > warmUps; }));
    const pid_t first = records.launches().at(0).at("pid");
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return inserter.inserted.size() == 1; }));
    // The raw transcript is inserted, with a trailing space.
    EXPECT_EQ(inserter.inserted.front(), "hello world ") << "the raw transcript, not lost";
    EXPECT_TRUE(find("Language model failed; using raw speech-model output"));
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return coordinator.state() == DictationState::idle; }));

    // An empty object clears the delay for the relaunched server.
    records.control(nlohmann::json::object());
    dictate();
    ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return inserter.inserted.size() == 2; }));
    EXPECT_EQ(inserter.inserted.back(), "Hello world. ") << "cleaned by the relaunched server";
    // A second launch: the next dictation started the server again.
    EXPECT_EQ(records.launches().size(), 2u);
}

TEST_F(AppCoordinatorStartupTest, AnUnwritableAppSupportDirectoryIsReportedAndNothingElseStops)
{
    // A plain file stands where a parent directory is needed, so the support path cannot be
    // created.
    testing::writeFile(directory.path() / "a-file", "not a directory");
    EXPECT_FALSE(coordinator.reportUnwritableAppSupport(directory.path() / "a-file" / "support"));
    EXPECT_TRUE(diagnostics.hasError());
    EXPECT_TRUE(diagnostics.detail().starts_with("Application support directory failed: ")) << diagnostics.detail();
    // A writable directory passes, and the probe file used for the check is removed afterwards.
    EXPECT_TRUE(coordinator.reportUnwritableAppSupport(appSupport));
    EXPECT_FALSE(fs::exists(appSupport / ".hushnote-write-check"));
}

TEST_F(AppCoordinatorStartupTest, StatusTextsNameTheConfiguredDictationKey)
{
    testing::FakeWorkspace workspace;
    LaunchAtLoginController launchAtLogin(directory.path() / "autostart", "/bin/true");
    // F13 is the configured key; the trailing empty strings are left unset.
    coordinator.setPermissionServices(PermissionServices{permissions, launchAtLogin, workspace, "F13", "", "", "", ""});
    // A fake transcriber is set so a press can start recording.
    coordinator.setWhisperTranscriber(std::make_shared<testing::FakeSpeechTranscriber>());
    // The key source in use decides what the user holds, or whether any key is held at all.
    const std::vector<std::pair<InputPaths, std::string>> cases{
        {{}, "Recording while F13 is held"},
        {{"XInput2", "Hold F13", "XTest"}, "Recording while F13 is held"},
        {{InputPaths::kGlobalShortcutsPortal, "Hold Ctrl+Alt+D", "RemoteDesktop portal"},
            "Recording while Ctrl+Alt+D is held"},
        {{InputPaths::kToggleCommand, "Run \"hushnote --toggle\" from a desktop shortcut", "clipboard only"},
            "Recording - run hushnote --toggle again to stop"},
    };
    for (const auto& [paths, expected] : cases) {
        SCOPED_TRACE(expected);
        // The input paths decide the status text; empty paths fall back to holding the configured
        // key.
        diagnostics.setInputPaths(paths);
        spawn(loop.get_executor(), coordinator.handle(FunctionKeyEdge::pressed), {});
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return coordinator.state() == DictationState::recording; }));
        EXPECT_EQ(diagnostics.detail(), expected);
        // The status line changes with the key, while the logged message stays fixed.
        EXPECT_EQ(events().back().message, "Recording while fn is held") << "log texts stay stable";
        // A tap this short is discarded, which ends the dictation.
        spawn(loop.get_executor(), coordinator.handle(FunctionKeyEdge::released), {});
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] { return coordinator.state() == DictationState::idle; }));
    }
}

// A small random checkpoint on a fake hub, catalogued as the only model, "test".
class SpeechModelDownloadTest : public AppCoordinatorStartupTest {
protected:
    // Every test here uses the fake hub's sources and records each Whisper setup state shown.
    SpeechModelDownloadTest()
    {
        coordinator.setModelAssetSources(downloadSources());
        diagnostics.addObserver([this](DiagnosticsStore::Property property) {
            if (property == DiagnosticsStore::Property::whisperSetup) {
                setups.push_back(diagnostics.whisperSetup());
            }
        });
    }

    ModelAssetSources downloadSources() const
    {
        ModelAssetSources sources;
        // Short connect and stall limits for the loopback hub.
        sources.downloadSession.temporaryDirectory = directory.path() / "tmp";
        sources.downloadSession.connectTimeout = std::chrono::seconds(5);
        sources.downloadSession.stallTimeout = std::chrono::seconds(60);
        return sources;
    }

    // Downloads "test" and lets everything it starts (the warm-up) finish.
    void download()
    {
        // downloadSpeechModel starts the download on the loop. restart and run wait for it and for
        // the warm-up it triggers.
        coordinator.downloadSpeechModel("test");
        loop.restart();
        loop.run();
    }

    // nullopt while no settings file exists; a file without speechModel would throw from at().
    std::optional<std::string> chosenInSettings()
    {
        const auto file = directory.path() / "config" / "hushnote" / "settings.json";
        if (!fs::exists(file)) {
            return std::nullopt;
        }
        return nlohmann::json::parse(testing::readFile(file)).at("speechModel").get<std::string>();
    }

    testing::HubCatalogue hub;
    // Where the "test" model is installed once downloaded.
    fs::path testModel = appSupport / "models" / "whisper" / "openai_whisper-test";
    // Points the catalogue and the hub endpoint at the fake, so no real service is reached.
    ScopedEnvironment catalogFile{"HUSHNOTE_MODEL_CATALOG", hub.catalogueFile().string()};
    ScopedEnvironment endpoint{"HUSHNOTE_HF_ENDPOINT", hub.hub().endpoint()};
    std::vector<SetupItemState> setups;
};

TEST_F(SpeechModelDownloadTest, WithoutAModelTheCatalogueIsOfferedAndADownloadConfiguresTheEngineAndTheSettings)
{
    // serve() with no hook serves every file intact.
    hub.serve();
    configure();
    const auto offer = diagnostics.speechModelOffer();
    EXPECT_EQ(offer.phase, SpeechModelOffer::Phase::offered);
    EXPECT_EQ(offer.preselected, "test");
    ASSERT_EQ(offer.choices.size(), 1u);
    const auto total = hub.totalBytes();
    // The offered download size equals the sum of the hub's file bodies.
    EXPECT_EQ(offer.choices[0].downloadBytes, total);
    EXPECT_FALSE(offer.estimateBasis.empty());
    EXPECT_EQ(coordinator.whisperTranscriber(), nullptr);

    download();
    const auto transcriber = std::dynamic_pointer_cast<WhisperTranscriber>(coordinator.whisperTranscriber());
    ASSERT_TRUE(transcriber) << diagnostics.whisperSetup().detail;
    EXPECT_EQ(transcriber->descriptor(), (WhisperModelDescriptor{"openai_whisper-test", testModel}));
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::ready, "Whisper is ready"));
    EXPECT_EQ(diagnostics.whisperModel(), "openai_whisper-test");
    EXPECT_EQ(diagnostics.speechModelOffer().phase, SpeechModelOffer::Phase::hidden);
    EXPECT_EQ(chosenInSettings(), "test");
    EXPECT_TRUE(find("Hushnote runtime is warm")) << "the downloaded model loads without a restart";

    // The download showed its progress in bytes up to the whole.
    const auto downloading = std::find_if(setups.begin(), setups.end(),
        [](const SetupItemState& s) { return s.status == SetupItemStatus::settingUp && s.progress; });
    ASSERT_NE(downloading, setups.end());
    EXPECT_EQ(downloading->detail, "Downloading the test speech model");
    EXPECT_EQ(downloading->progress->totalBytes, total);
    // The last state with progress reports every byte completed.
    const auto last = std::find_if(setups.rbegin(), setups.rend(), [](const SetupItemState& s) { return s.progress.has_value(); });
    EXPECT_EQ(last->progress->bytesCompleted, total);

    // The next start uses the model the settings name.
    configure();
    EXPECT_EQ(diagnostics.whisperModel(), "openai_whisper-test");
}

TEST_F(SpeechModelDownloadTest, AFailureShowsTheDownloadersTextAndARetryInstalls)
{
    hub.serve([](const std::string& name, testing::HubFile& file) {
        if (name == "model.safetensors") {
            // The advertised digest no longer matches the body, which the downloader reports as a
            // digest mismatch.
            file.digestHeader = std::string(64, '0');
        }
    });
    configure();
    download();
    const auto offer = diagnostics.speechModelOffer();
    EXPECT_EQ(offer.phase, SpeechModelOffer::Phase::failed);
    EXPECT_EQ(offer.model, "test");
    const std::string expected
        = "Speech model download failed: " + SpeechModelDownloadError::digestMismatch("model.safetensors").description();
    EXPECT_EQ(offer.error, expected);
    EXPECT_EQ(diagnostics.whisperSetup(), item(SetupItemStatus::failed, "Speech model download failed"));
    EXPECT_EQ(diagnostics.detail(), expected);
    EXPECT_EQ(coordinator.whisperTranscriber(), nullptr);
    // On failure nothing is left at the install path and the settings stay untouched.
    EXPECT_FALSE(fs::exists(testModel));
    EXPECT_EQ(chosenInSettings(), std::nullopt) << "nothing is chosen until a model is installed";

    // Serving again without the hook restores intact files for the retry.
    hub.serve();
    download();
    EXPECT_NE(coordinator.whisperTranscriber(), nullptr);
    EXPECT_EQ(diagnostics.speechModelOffer().phase, SpeechModelOffer::Phase::hidden);
    EXPECT_EQ(chosenInSettings(), "test");
}

TEST_F(SpeechModelDownloadTest, AQuitDuringTheDownloadKeepsWhatArrivedAndTheNextStartResumesItByItself)
{
    // The first transfer of the weights stalls partway, holding the connection open.
    hub.serve([](const std::string& name, testing::HubFile& file) { file.stallFirstTransfer = name == "model.safetensors"; });
    // The partial file lives in the downloader's working directory, derived from the model folder
    // and the catalogue revision.
    const auto part = SpeechModelDownloader::downloadDirectory(
                          testModel, SpeechModelEntry{.revision = testing::HubCatalogue::kRevision})
        / "model.safetensors.part";
    // The stalled transfer delivers half the body; the test waits for exactly that size.
    const auto half = hub.bodies().at("model.safetensors").size() / 2;
    {
        // A separate coordinator whose destruction at the end of this scope stands in for quitting
        // mid-download.
        AppCoordinator first(loop.get_executor(),
            CoordinatorComponents{diagnostics, monitor, recorder, inserter, clipboard, metricsStore, logger, clock});
        first.setModelAssetSources(downloadSources());
        first.configureLocalRuntimes(appSupport);
        first.downloadSpeechModel("test");
        ASSERT_TRUE(testing::runLoopUntil(loop, [&] {
            // The error_code overload keeps file_size from throwing before the partial file
            // exists.
            std::error_code error;
            return fs::file_size(part, error) == half;
        }));
        EXPECT_TRUE(first.speechModelDownloadRunning());
        // The application quits here; the hub still holds the connection open.
    }
    ASSERT_TRUE(fs::exists(part)) << "what arrived stays";
    EXPECT_EQ(fs::file_size(part), half);
    EXPECT_FALSE(fs::exists(testModel));

    // The next start goes on by itself.
    configure();
    EXPECT_NE(coordinator.whisperTranscriber(), nullptr) << diagnostics.whisperSetup().detail;
    EXPECT_TRUE(find("Resuming the speech model download"));
    // The first request carried no Range, and the resumed one asks for the bytes from the half
    // onwards.
    EXPECT_EQ(hub.hub().ranges("model.safetensors"), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
    EXPECT_EQ(chosenInSettings(), "test");
}

} // namespace
} // namespace hushnote
