// The coordinator's start-up side: model installation, the speech model and the clean-up
// runtime, their warm-up, activation refreshes, and stopping the managed server at the end.
#include "HushnoteApp/AppCoordinator.h"

#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/CleanupOrchestrator.h"
#include "HushnoteCore/LoopbackHttpSession.h"
#include "HushnoteCore/ManagedOllamaCleanupProvider.h"
#include "HushnoteCore/ManagedOllamaServer.h"
#include "HushnoteCore/SpeechModelCatalog.h"
#include "HushnoteCore/WhisperModelResolver.h"
#include "HushnoteCore/WhisperTranscriber.h"

#include <nlohmann/json.hpp>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <system_error>
#include <utility>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;
namespace fs = std::filesystem;

namespace {

// Speech model ID used when neither the settings nor the catalogue can supply one.
constexpr const char* kWhisperModelID = "openai_whisper-small";
constexpr const char* kCleanupModel = "gemma4:e2b";
// These three ratios go to CleanupGuard, in this order, when the orchestrator is built.
constexpr double kMaximumGrowthRatio = 1.75;
constexpr double kMinimumRetentionRatio = 0.35;
constexpr double kMinimumMeaningfulWordRetentionRatio = 0.7;
// How long termination waits for the managed server to stop before going on without it.
constexpr auto kTerminationStopWait = std::chrono::seconds(2);
// Poll period for the Gemma download progress while cleanup preparation waits.
constexpr auto kDownloadProgressInterval = std::chrono::milliseconds(250);

// An unset variable and an empty one are treated alike, so an empty setting never names a path.
std::optional<std::string> nonEmptyEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// True only for a regular file this process may execute. A directory or a broken link fails the
// stat or the S_ISREG test.
bool isExecutableFile(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

SetupItemState setupItem(SetupItemStatus status, std::string detail)
{
    return SetupItemState{status, std::move(detail), std::nullopt};
}

// Holds the server until its stop has run.
asio::awaitable<void> stopServer(std::shared_ptr<ManagedOllamaServer> server)
{
    co_await server->stop();
}

std::string sourceName(WhisperModelLocation::Source source)
{
    return std::string(toString(source));
}

} // namespace

OllamaExecutableSearch OllamaExecutableSearch::current()
{
    OllamaExecutableSearch search;
    // The path is taken as given; ollamaExecutable does not check it.
    search.configuredBinary = nonEmptyEnvironment("HUSHNOTE_OLLAMA_BINARY");
    std::error_code error;
    // If /proc/self/exe cannot be read, executableDirectory stays empty and that search step is
    // skipped.
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        search.executableDirectory = executable.parent_path();
    }
    search.projectResourcesDirectory = AppCoordinator::projectResourcesDirectory();
    search.searchPath = nonEmptyEnvironment("PATH");
    return search;
}

fs::path AppCoordinator::appSupportDirectory()
{
    const auto directory = ApplicationPaths::appSupportDirectory();
    std::error_code ignored;
    // Errors are ignored here; reportUnwritableAppSupport is where a bad directory gets reported.
    fs::create_directories(directory, ignored);
    return directory;
}

std::optional<fs::path> AppCoordinator::ollamaExecutable(const OllamaExecutableSearch& search)
{
    // Precedence: the configured binary, then ollama-runtime/ollama beside the executable, then
    // server/ollama/ollama in the project resources, then the first absolute PATH entry that holds
    // an executable ollama. Only the configured binary is returned without the executable test.
    if (search.configuredBinary && !search.configuredBinary->empty()) {
        return fs::path(*search.configuredBinary);
    }
    if (search.executableDirectory) {
        const auto beside = *search.executableDirectory / "ollama-runtime" / "ollama";
        if (isExecutableFile(beside)) {
            return beside;
        }
    }
    if (search.projectResourcesDirectory) {
        const auto bundled = *search.projectResourcesDirectory / "server" / "ollama" / "ollama";
        if (isExecutableFile(bundled)) {
            return bundled;
        }
    }
    if (search.searchPath) {
        std::istringstream directories(*search.searchPath);
        // PATH is split on colons. Example: "/usr/bin::bin" checks only /usr/bin/ollama.
        for (std::string directory; std::getline(directories, directory, ':');) {
            // An empty entry means the working directory, which is no place to run a server from.
            if (directory.empty() || directory.front() != '/') {
                continue;
            }
            const auto candidate = fs::path(directory) / "ollama";
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

// Returns false when the directory cannot be created or written. The message then goes to the
// window detail, the error flag, the log and stderr.
bool AppCoordinator::reportUnwritableAppSupport(const fs::path& appSupport)
{
    std::error_code error;
    fs::create_directories(appSupport, error);
    if (!error) {
        // Directory permissions do not bind root: only a real write tells.
        const auto probe = appSupport / ".hushnote-write-check";
        // O_TRUNC reuses a probe left behind by an earlier run. The probe is removed as soon as it
        // is closed.
        const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            error = std::error_code(errno, std::generic_category());
        } else {
            ::close(descriptor);
            ::unlink(probe.c_str());
        }
    }
    if (!error) {
        return true;
    }
    // Wrapped in a filesystem_error, so userMessage formats it like any other path failure.
    const auto failure = std::make_exception_ptr(fs::filesystem_error("Cannot write here", appSupport, error));
    const auto message = DiagnosticsError::userMessage(failure, "Application support directory");
    diagnostics_.setDetail(message);
    diagnostics_.setHasError(true);
    diagnosticsLogger_.error("lifecycle", failure, "Operation failed", {{"directory", appSupport.string()}});
    std::fprintf(stderr, "hushnote: %s\n", message.c_str());
    return false;
}

void AppCoordinator::setLocalRuntimeServices(LocalRuntimeServices services)
{
    runtimeServices_ = std::move(services);
}

void AppCoordinator::configureLocalRuntimesAfterModelInstall(fs::path appSupport)
{
    spawnOnMainLoop(installThenConfigure(std::move(appSupport)), "setup");
}

asio::awaitable<void> AppCoordinator::installThenConfigure(fs::path appSupport)
{
    std::weak_ptr<bool> alive = alive_;
    // Old temporary transfers are cleared before the install starts. The count is logged only when
    // something was removed.
    if (const auto removed = AssetTransfer::removeLeftoverTransfers(assetSources_.downloadSession); removed > 0) {
        log(Level::info, "setup.assets", "Removed temporary downloads left by an earlier run",
            {{"count", std::to_string(removed)}});
    }
    // installLocalModels publishes the set-up items and never fails towards its caller.
    co_await installLocalModels(appSupport);
    // Configures only if the coordinator outlived the install.
    if (!alive.expired()) {
        configureLocalRuntimes(appSupport);
    }
}

// Picks the saved choice if the catalogue knows it, else the catalogue default, else
// kWhisperModelID when the catalogue cannot load. A failed settings read is logged and treated as
// no choice.
std::string AppCoordinator::chosenSpeechModelID()
{
    std::optional<std::string> chosen;
    try {
        chosen = UserSettings().speechModel();
    } catch (...) {
        diagnosticsLogger_.error("setup.whisper", std::current_exception(), "Operation failed", {});
    }
    try {
        const auto catalog = SpeechModelCatalog::load(ApplicationPaths::speechModelCatalog());
        if (chosen) {
            if (const auto* entry = catalog.find(*chosen)) {
                return entry->id;
            }
            log(Level::warning, "setup.whisper", "Chosen speech model is not in the catalogue", {{"speechModel", *chosen}});
        }
        return catalog.defaultEntry().id;
    } catch (...) {
        diagnosticsLogger_.error("setup.whisper", std::current_exception(), "Operation failed", {});
    }
    return kWhisperModelID;
}

std::string AppCoordinator::speechModelName(const fs::path& directory)
{
    // The folder name is the fallback. A path that ends in a slash has an empty filename, so the
    // parent's name is used: /models/small/ yields small.
    const std::string fallback = directory.filename().empty() ? directory.parent_path().filename().string()
                                                              : directory.filename().string();
    nlohmann::json config;
    try {
        std::ifstream file(directory / "config.json");
        // A missing file or bad JSON throws, and the folder name is returned instead.
        config = nlohmann::json::parse(file);
    } catch (...) {
        return fallback;
    }
    if (!config.is_object()) {
        return fallback;
    }
    // A checkpoint names itself ("openai/whisper-small"); a converted one may only carry its shape.
    const auto named = config.find("_name_or_path");
    if (named != config.end() && named->is_string()) {
        std::string name = named->get<std::string>();
        // Keeps the part after the last slash: openai/whisper-small becomes whisper-small, then
        // "Whisper small".
        name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
        // size > 8 rejects a bare "whisper-" with nothing after the prefix.
        if (name.starts_with("whisper-") && name.size() > 8) {
            return "Whisper " + name.substr(8);
        }
    }
    const auto number = [&](const char* key) {
        const auto value = config.find(key);
        // A missing or non-integer key counts as 0, which matches no shape.
        return value != config.end() && value->is_number_integer() ? value->get<int>() : 0;
    };
    struct Shape {
        int width;
        int layers;
        const char* size;
    };
    // Each size is recognised by its d_model width and encoder layer count together.
    const Shape shapes[] = {{384, 4, "tiny"}, {512, 6, "base"}, {768, 12, "small"}, {1024, 24, "medium"}, {1280, 32, "large"}};
    for (const auto& shape : shapes) {
        if (number("d_model") == shape.width && number("encoder_layers") == shape.layers) {
            const int vocabulary = number("vocab_size");
            const int melBins = number("num_mel_bins");
            std::string size = shape.size;
            // Example: d_model 768, 12 encoder layers and vocab_size 51864 give "Whisper
            // small.en"; a large with vocab_size 51866 or 128 mel bins gives "Whisper large-v3".
            if (vocabulary == 51864) {
                size += ".en";
            } else if (size == "large" && (vocabulary == 51866 || melBins == 128)) {
                size += "-v3";
            }
            return "Whisper " + size;
        }
    }
    return fallback;
}

void AppCoordinator::configureSpeechModel(const fs::path& appSupport, const std::string& modelID)
{
    const auto managedDirectory = appSupport / "models" / "whisper" / modelID;
    const auto configuredPath = nonEmptyEnvironment("HUSHNOTE_MODEL_PATH");
    // The managed directory and HUSHNOTE_MODEL_PATH both go to the resolver. The source it reports
    // is logged, so the log shows which one was used.
    const auto location = WhisperModelResolver::resolve(managedDirectory, configuredPath);
    if (!location) {
        // The previous transcriber is dropped, so no transcriber stays in use while the row says
        // the model is missing.
        whisperTranscriber_.reset();
        diagnostics_.setWhisperModel("Not installed");
        diagnostics_.setWhisperSetup(setupItem(SetupItemStatus::failed, "Whisper model is missing"));
        log(Level::warning, "setup.whisper", "Whisper model directory does not exist",
            {{"expectedDirectory", managedDirectory.string()}});
        offerSpeechModelDownload(appSupport);
        return;
    }
    // A model was found, so any download offer is withdrawn.
    diagnostics_.setSpeechModelOffer({});
    const auto source = sourceName(location->source);
    const DiagnosticsMetadata where{{"source", source}, {"directory", location->directory.string()}};
    try {
        // Construction throws for a folder that cannot be loaded. The catch below reports that,
        // and no transcriber is kept.
        whisperTranscriber_ = std::make_shared<WhisperTranscriber>(WhisperModelDescriptor{modelID, location->directory});
        diagnostics_.setWhisperModel(speechModelName(location->directory));
        diagnostics_.setWhisperSetup(setupItem(SetupItemStatus::ready, "Whisper is ready"));
        log(Level::info, "setup.whisper", "Whisper model is ready", where);
    } catch (...) {
        whisperTranscriber_.reset();
        diagnostics_.setWhisperModel(speechModelName(location->directory) + ": not a usable model folder");
        diagnostics_.setWhisperSetup(setupItem(SetupItemStatus::failed, "Whisper model is invalid"));
        diagnosticsLogger_.error("setup.whisper", std::current_exception(), "Operation failed", where);
    }
}

void AppCoordinator::configureLocalRuntimes(const fs::path& appSupport)
{
    // Stored first; installSpeechModel later reads it instead of the default directory.
    appSupport_ = appSupport;
    configureSpeechModel(appSupport, chosenSpeechModelID());

    // Kept across calls, so a later reconfiguration reuses the same executor and session.
    if (!runtimeServices_) {
        // Without a composition root's services everything runs on the main loop.
        runtimeServices_ = LocalRuntimeServices{mainLoop_, std::make_shared<LoopbackHttpSession>(), {}};
    }
    // The server from an earlier configuration is stopped without waiting; stopServer keeps it
    // alive until its stop completes.
    if (const auto previous = std::exchange(managedOllamaServer_, nullptr)) {
        spawn(runtimeServices_->executor, stopServer(previous), {});
    }
    std::vector<std::shared_ptr<CleanupProvider>> providers;
    // With no Ollama binary there is no server, and runCleanupPreparation later reports cleanup as
    // off.
    if (const auto executable = ollamaExecutable()) {
        // Each configuration gives the server a fresh random port.
        managedOllamaServer_ = std::make_shared<ManagedOllamaServer>(runtimeServices_->executor,
            ManagedOllamaConfiguration(
                *executable, appSupport / "models" / "ollama", std::nullopt, ManagedOllamaConfiguration::randomPort()),
            runtimeServices_->session);
        try {
            providers.push_back(std::make_shared<ManagedOllamaCleanupProvider>(
                runtimeServices_->executor, managedOllamaServer_, kCleanupModel));
        } catch (...) {
            // The provider list stays empty; preparation reports that nothing is available.
        }
    }
    // The orchestrator is rebuilt even when it has no providers, so preparation always has one to
    // ask.
    cleanupOrchestrator_ = std::make_shared<CleanupOrchestrator>(runtimeServices_->executor, std::move(providers),
        CleanupGuard(kMaximumGrowthRatio, kMinimumRetentionRatio, kMinimumMeaningfulWordRetentionRatio));

    refresh();
    warmLocalRuntimes();
}

void AppCoordinator::warmLocalRuntimes()
{
    prepareCleanup();
    // Cleanup preparation has already started; only a WhisperTranscriber gets the speech warm-up.
    if (!std::dynamic_pointer_cast<WhisperTranscriber>(whisperTranscriber_)) {
        return;
    }
    log(Level::info, "setup.whisper", "Prewarming Hushnote runtime", {});
    spawnOnMainLoop(runWarmup(whisperTranscriber_), "setup.whisper");
}

asio::awaitable<void> AppCoordinator::runWarmup(std::shared_ptr<SpeechTranscriber> transcriber)
{
    std::weak_ptr<bool> alive = alive_;
    const auto whisper = std::dynamic_pointer_cast<WhisperTranscriber>(transcriber);
    std::exception_ptr failure;
    try {
        co_await whisper->warmup();
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked after the await, because the coordinator can be destroyed during warm-up.
    if (alive.expired()) {
        co_return;
    }
    if (!failure) {
        log(Level::info, "setup.whisper", "Hushnote runtime is warm", {});
        // A warm runtime can be measured, so it is passed on to choose the live preview default.
        co_await chooseLivePreviewDefault(whisper);
        co_return;
    }
    log(Level::warning, "setup.whisper", "Hushnote warmup deferred until first transcription",
        DiagnosticsError::metadata(failure));
    // Nothing to measure: only the settings file can turn the preview on.
    co_await chooseLivePreviewDefault(nullptr);
}

void AppCoordinator::publishSetupDetail(const std::string& text)
{
    // A stored setup failure is cleared only when the detail still shows it and both rows are
    // ready. Any other error state keeps its detail, and the new text is not shown.
    if (setupFailure_ && diagnostics_.detail() == *setupFailure_
        && diagnostics_.whisperSetup().status == SetupItemStatus::ready
        && diagnostics_.gemmaSetup().status == SetupItemStatus::ready) {
        setupFailure_.reset();
        diagnostics_.setHasError(false);
    }
    if (diagnostics_.hasError()) {
        return;
    }
    diagnostics_.setDetail(text);
}

void AppCoordinator::prepareCleanup()
{
    // Shown before the coroutine starts, so the window changes at once.
    publishSetupDetail("Preparing local Gemma cleanup");
    diagnostics_.setGemmaSetup(setupItem(SetupItemStatus::settingUp, "Starting Gemma cleanup runtime"));
    log(Level::info, "setup.cleanup", "Automatically preparing local Gemma cleanup", {});
    spawnOnMainLoop(runCleanupPreparation(), "setup.cleanup");
}

asio::awaitable<void> AppCoordinator::runCleanupPreparation()
{
    std::weak_ptr<bool> alive = alive_;
    const auto orchestrator = cleanupOrchestrator_;
    std::optional<CleanupRuntimeSnapshot> prepared;
    if (orchestrator) {
        using namespace asio::experimental::awaitable_operators;
        // The preparation may wait for a model download; meanwhile the window shows how far it is.
        auto outcome = co_await (orchestrator->prepareFirstAvailable() || publishModelDownload(orchestrator));
        if (outcome.index() == 0) {
            prepared = std::get<0>(std::move(outcome));
        }
    }
    if (alive.expired()) {
        co_return;
    }
    if (prepared) {
        diagnostics_.setGemmaSetup(setupItem(SetupItemStatus::ready, "Gemma is ready"));
        // The provider's name and its server's words are for the log; the user reads what works.
        publishSetupDetail("Clean-up ready");
        log(Level::info, "setup.cleanup", "Cleanup provider prepared",
            {{"provider", prepared->provider}, {"status", std::string(toString(prepared->status))}});
        refresh();
        co_return;
    }
    std::vector<CleanupRuntimeSnapshot> snapshots;
    if (orchestrator) {
        // Snapshots are gathered only when preparation failed; they explain the failure and are
        // logged below.
        snapshots = co_await orchestrator->snapshots();
    }
    if (alive.expired()) {
        co_return;
    }
    std::optional<std::string> failureDetail;
    if (!managedOllamaServer_) {
        // No Ollama on this machine: dictation goes on with raw transcripts, which is no error.
        failureDetail = kCleanupOffNoOllama;
    }
    // A failed provider's own detail takes precedence over the no-Ollama text, and the first
    // failed provider wins.
    for (const auto& snapshot : snapshots) {
        if (snapshot.status == CleanupRuntimeSnapshot::Status::failed) {
            failureDetail = snapshot.detail;
            break;
        }
    }
    // With neither, generic texts fill the detail line and the Gemma row.
    publishSetupDetail(failureDetail.value_or("No local cleanup provider is available"));
    diagnostics_.setGemmaSetup(setupItem(SetupItemStatus::failed, failureDetail.value_or("Gemma cleanup is unavailable")));
    log(Level::warning, "setup.cleanup", "No local cleanup provider is available", {});
    // Named arguments: GCC 12 destroys some temporaries of a co_await expression twice.
    std::string category = "setup.cleanup";
    std::optional<std::vector<CleanupRuntimeSnapshot>> list = std::move(snapshots);
    co_await logCleanupSnapshots(std::move(category), std::move(list));
    if (!alive.expired()) {
        refresh();
    }
}

asio::awaitable<void> AppCoordinator::publishModelDownload(std::shared_ptr<TranscriptCleaner> orchestrator)
{
    std::weak_ptr<bool> alive = alive_;
    std::optional<CleanupRuntimeSnapshot::Download> shown;
    // Ends only when alive expires or when the || in runCleanupPreparation cancels it.
    for (;;) {
        co_await sleepFor(kDownloadProgressInterval);
        const auto snapshots = co_await orchestrator->snapshots();
        if (alive.expired()) {
            co_return;
        }
        for (const auto& snapshot : snapshots) {
            // The row updates only when the download figures change, so repeated identical
            // snapshots do not rewrite it. One changed snapshot is shown per tick.
            if (snapshot.download && snapshot.download != shown) {
                shown = snapshot.download;
                diagnostics_.setDetail("Downloading local Gemma model");
                diagnostics_.setGemmaSetup(SetupItemState{SetupItemStatus::settingUp, "Downloading Gemma model",
                    SetupItemProgress{shown->completed, shown->total}});
                break;
            }
        }
    }
}

void AppCoordinator::stopManagedServerForTermination()
{
    // Runs on the terminating thread. It blocks for at most kTerminationStopWait.
    const auto server = managedOllamaServer_;
    if (!server || !runtimeServices_) {
        return;
    }
    // The stop runs on the server's own strand, off this thread, which only waits.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    asio::co_spawn(
        runtimeServices_->executor, stopServer(server), [stopped](std::exception_ptr) { stopped->set_value(); });
    // The result is ignored: after the timeout, termination goes on whether or not the server has
    // stopped.
    done.wait_for(kTerminationStopWait);
}

void AppCoordinator::quit()
{
    spawnOnMainLoop(stopServerThenTerminate(), "lifecycle");
}

asio::awaitable<void> AppCoordinator::stopServerThenTerminate()
{
    std::weak_ptr<bool> alive = alive_;
    // The stop is awaited before terminate, so the server is down before the process ends.
    if (const auto server = managedOllamaServer_) {
        co_await server->stop();
    }
    // Terminates only if the coordinator still exists and the services supply a terminate
    // callback.
    if (!alive.expired() && runtimeServices_ && runtimeServices_->terminate) {
        runtimeServices_->terminate();
    }
}

void AppCoordinator::applicationDidBecomeActive()
{
    refresh();
    logPermissionSnapshot("permissions.activation");
}

void AppCoordinator::startPeriodicRefresh(std::chrono::steady_clock::duration period)
{
    spawnOnMainLoop(refreshPeriodically(period), "permissions.activation");
}

asio::awaitable<void> AppCoordinator::refreshPeriodically(std::chrono::steady_clock::duration period)
{
    std::weak_ptr<bool> alive = alive_;
    for (;;) {
        co_await sleepFor(period);
        if (alive.expired()) {
            co_return;
        }
        // Read before refreshPermissions, so a change can be detected against the new values.
        const auto accessibility = diagnostics_.accessibility();
        const auto microphone = diagnostics_.microphone();
        diagnostics_.refreshPermissions(true);
        // Logging a snapshot on every tick would flood the log: only a change is worth one,
        // as a return from the settings would be.
        if (diagnostics_.accessibility() != accessibility || diagnostics_.microphone() != microphone) {
            applicationDidBecomeActive();
        } else {
            refresh();
        }
    }
}

} // namespace hushnote
