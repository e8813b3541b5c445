// The coordinator's model installation: remote assets from the manifest, and seeding from the
// copies shipped with the application.
#include "HushnoteApp/AppCoordinator.h"

#include "HushnoteApp/ApplicationPaths.h"
#include "HushnoteApp/DiagnosticsError.h"
#include "HushnoteApp/RemoteAssetManifest.h"
#include "HushnoteCore/BackgroundWork.h"
#include "HushnoteCore/BundledModelSeeder.h"
#include "HushnoteCore/ModelInstallError.h"
#include "HushnoteCore/ModelInstallManager.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;
namespace fs = std::filesystem;

namespace {

// The Whisper model ID names both the bundled source folder (models/whisper/<id>) and the managed
// install folder under appSupport/models. It is also passed to the seeder as its seed ID.
constexpr const char* kWhisperModelID = "openai_whisper-small";
// The seed ID for merging the bundled Ollama copy. The remote path builds its own ID from the
// artifact's id and version instead.
constexpr const char* kBundledStoreSeedID = "ollama-gemma4-e2b-v1";
// Kind strings used to pick the published artifact out of the remote manifest.
constexpr const char* kWhisperKind = "whisper-coreml";
constexpr const char* kGemmaKind = "ollama-model-store";
// Used both for the initial item status and for every progress update, so the label stays the same
// while the bar moves.
constexpr const char* kDownloadingWhisper = "Downloading Whisper assets";
constexpr const char* kDownloadingGemma = "Downloading Gemma assets";

// Builds an in-progress item state. Without progress the UI gets no byte counts, as before the
// first transfer callback.
SetupItemState settingUp(std::string detail, std::optional<SetupItemProgress> progress = std::nullopt)
{
    return SetupItemState{SetupItemStatus::settingUp, std::move(detail), progress};
}

SetupItemState failedItem(std::string detail)
{
    return SetupItemState{SetupItemStatus::failed, std::move(detail), std::nullopt};
}

// Gives item progress only when the expected total is known and positive, and clamps received
// bytes into [0, total]. For example, 1200 received of 1000 expected reports 1000/1000, and -5
// reports 0/1000. An unknown or zero total gives no progress at all.
std::optional<SetupItemProgress> setupProgress(const ModelDownloadProgress& progress)
{
    if (!progress.totalBytesExpected || *progress.totalBytesExpected < 1) {
        return std::nullopt;
    }
    const auto total = *progress.totalBytesExpected;
    return SetupItemProgress{std::clamp<std::int64_t>(progress.bytesReceived, 0, total), total};
}

// The starting bar: 0 of the manifest's compressed size, or no bar when the manifest gives no
// size.
std::optional<SetupItemProgress> firstProgress(const std::optional<std::int64_t>& compressedSizeBytes)
{
    return setupProgress(ModelDownloadProgress{0, compressedSizeBytes});
}

// Uses the error_code overload, so a missing or unreadable path reads as false instead of
// throwing.
bool isRegularFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// For example, id "store" and version "2" give ".hushnote-store-2.remote". A new version in the
// manifest gives a new name, so the old marker no longer matches and the artifact is fetched
// again.
std::string remoteMarkerName(const RemoteAssetArtifact& artifact)
{
    return ".hushnote-" + artifact.id + "-" + artifact.version + ".remote";
}

// Unset and empty variables are treated alike, so setting the variable to an empty string does not
// override the Info.json value.
std::optional<std::string> nonEmptyEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

// Collects the install sources: the app's resource folder, the source tree's Resources folder, and
// the key/value pairs read from Info.json in the resource folder.
ModelAssetSources ModelAssetSources::installed()
{
    ModelAssetSources sources;
    sources.bundleResourcesDirectory = ApplicationPaths::resourceDirectory();
    sources.projectResourcesDirectory = AppCoordinator::projectResourcesDirectory();
    sources.info = readInfoDictionary(ApplicationPaths::resourceDirectory() / "Info.json");
    return sources;
}

std::optional<std::string> AppCoordinator::assetManifestURL()
{
    return assetManifestURL(readInfoDictionary(ApplicationPaths::resourceDirectory() / "Info.json"));
}

// The environment variable wins over Info.json, and either value goes through AssetURL::parse. If
// the environment value does not parse, the result is empty and Info.json is not consulted.
// installLocalModels then falls back to bundled seeding.
std::optional<std::string> AppCoordinator::assetManifestURL(const std::map<std::string, std::string>& info)
{
    if (const auto configured = nonEmptyEnvironment("HUSHNOTE_ASSET_MANIFEST_URL")) {
        return AssetURL::parse(*configured);
    }
    const auto it = info.find("HushnoteAssetManifestURL");
    if (it == info.end() || it->second.empty()) {
        return std::nullopt;
    }
    return AssetURL::parse(it->second);
}

// Only the exact value "1" forces a fresh download. Values such as "true" or "yes" leave installed
// assets in place.
bool AppCoordinator::forceAssetDownload()
{
    const char* value = std::getenv("HUSHNOTE_FORCE_ASSET_DOWNLOAD");
    return value != nullptr && std::string(value) == "1";
}

// The handler holds the coordinator's liveness token as a weak pointer and the diagnostics store
// as a raw pointer. The posted task checks the token first, so an update arriving after the
// coordinator is gone touches nothing. The flag selects the Whisper or Gemma item.
ModelDownloadProgressHandler AppCoordinator::progressPublisher(bool whisper)
{
    // Called on the transfer's thread: only the copy of the value crosses to the main loop.
    return [executor = mainLoop_, alive = std::weak_ptr<bool>(alive_), store = &diagnostics_, whisper](
               const ModelDownloadProgress& progress) {
        asio::post(executor, [alive, store, whisper, progress] {
            if (alive.expired()) {
                return;
            }
            if (whisper) {
                store->setWhisperSetup(settingUp(kDownloadingWhisper, setupProgress(progress)));
            } else {
                store->setGemmaSetup(settingUp(kDownloadingGemma, setupProgress(progress)));
            }
        });
    };
}

// Clears earlier setup state, then takes one of two paths: bundled seeding when no manifest URL
// resolves, remote install otherwise. Both items are marked in progress before the work starts, so
// the UI shows activity at once.
asio::awaitable<void> AppCoordinator::installLocalModels(fs::path appSupport)
{
    diagnostics_.restartSetup();
    setupFailure_.reset();
    const auto manifestURL = assetManifestURL(assetSources_.info);
    if (!manifestURL) {
        publishSetupDetail("Preparing bundled local models");
        diagnostics_.setWhisperSetup(settingUp("Installing bundled Whisper"));
        diagnostics_.setGemmaSetup(settingUp("Installing bundled Gemma"));
        co_await seedBundledModels(std::move(appSupport));
        co_return;
    }
    publishSetupDetail("Preparing local models from asset server");
    diagnostics_.setWhisperSetup(settingUp(kDownloadingWhisper));
    diagnostics_.setGemmaSetup(settingUp(kDownloadingGemma));
    co_await installRemoteAssets(*manifestURL, std::move(appSupport));
}

// Loads the manifest, with the Info.json public key when one is set, then installs Whisper before
// Gemma. The first exception skips the remaining steps. After the try block the captured failure
// becomes the user-facing detail, marks both items failed and is logged. Nothing is rethrown to
// the caller.
asio::awaitable<void> AppCoordinator::installRemoteAssets(std::string manifestURL, fs::path appSupport)
{
    std::optional<std::string> publicKey;
    if (const auto it = assetSources_.info.find("HushnoteAssetPublicKey");
        it != assetSources_.info.end() && !it->second.empty()) {
        publicKey = it->second;
    }
    std::exception_ptr failure;
    try {
        const auto manifest = co_await RemoteAssetManifest::load(manifestURL, assetSources_.downloadSession, publicKey);
        // The logged URL is the parsed form when parsing succeeds, otherwise the raw string.
        log(Level::info, "setup.assets", "Loaded remote asset manifest",
            {{"url", AssetURL::parse(manifestURL).value_or(manifestURL)}, {"version", manifest.manifestVersion}});
        co_await installRemoteWhisper(manifest, manifestURL, appSupport);
        co_await installRemoteGemma(manifest, manifestURL, appSupport);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    setupFailure_ = DiagnosticsError::userMessage(failure, "Asset server install");
    diagnostics_.setDetail(*setupFailure_);
    diagnostics_.setHasError(true);
    diagnostics_.setWhisperSetup(failedItem("Asset install failed"));
    diagnostics_.setGemmaSetup(failedItem("Asset install failed"));
    diagnosticsLogger_.error("setup.assets", failure, "Operation failed");
}

asio::awaitable<void> AppCoordinator::installRemoteWhisper(
    const RemoteAssetManifest& manifest, std::string manifestURL, fs::path appSupport)
{
    // A manifest without a published Whisper artifact only logs a warning. Setup carries on to
    // Gemma, and the Whisper item keeps its downloading state.
    const auto artifact = manifest.publishedArtifact(kWhisperKind);
    if (!artifact) {
        log(Level::warning, "setup.whisper", "Remote manifest has no published Whisper artifact", {});
        co_return;
    }
    const auto url = RemoteAssetManifest::downloadURL(*artifact, manifestURL);
    // The install manager is built for this one artifact under appSupport/models. Its snapshot's
    // ready status is what allows the download to be skipped.
    ModelInstallManager manager(appSupport / "models",
        ModelArtifact{artifact->id, url, artifact->sha256, artifact->relativeInstallPath, artifact->compressedSizeBytes});
    const auto snapshot = co_await manager.snapshot();
    // A ready install is kept unless the force variable is "1", in which case it is downloaded and
    // installed again.
    if (snapshot.status == ModelInstallStatus::ready && !forceAssetDownload()) {
        diagnostics_.setWhisperSetup(settingUp("Checking Whisper install"));
        log(Level::info, "setup.whisper", "Remote Whisper already installed", {});
        co_return;
    }
    publishSetupDetail("Downloading Whisper from asset server");
    // Shows 0 of the expected size before the first callback from the transfer.
    diagnostics_.setWhisperSetup(settingUp(kDownloadingWhisper, firstProgress(artifact->compressedSizeBytes)));
    log(Level::info, "setup.whisper", "Downloading remote Whisper artifact", {{"url", url.value_or("")}});
    co_await manager.downloadAndInstall(assetSources_.downloadSession, progressPublisher(true));
    // Reached only when downloadAndInstall returns. A throw from it propagates to
    // installRemoteAssets.
    diagnostics_.setWhisperSetup(settingUp("Checking Whisper install"));
}

asio::awaitable<void> AppCoordinator::installRemoteGemma(
    const RemoteAssetManifest& manifest, std::string manifestURL, fs::path appSupport)
{
    // Gemma is merged into the store under models/<relativeInstallPath>. A marker file for this id
    // and version, not the store contents, records that the merge was done.
    const auto artifact = manifest.publishedArtifact(kGemmaKind);
    if (!artifact) {
        log(Level::warning, "setup.cleanup", "Remote manifest has no published Gemma artifact", {});
        co_return;
    }
    const auto installDirectory = appSupport / "models" / artifact->relativeInstallPath;
    const auto marker = installDirectory / remoteMarkerName(*artifact);
    // The only check is whether this version's marker exists. The store itself is not inspected.
    if (isRegularFile(marker) && !forceAssetDownload()) {
        diagnostics_.setGemmaSetup(settingUp("Checking Gemma install"));
        log(Level::info, "setup.cleanup", "Remote Gemma already installed", {});
        co_return;
    }
    const auto url = RemoteAssetManifest::downloadURL(*artifact, manifestURL);
    // Unlike Whisper, a missing download URL throws here, which fails the whole remote setup.
    if (!url) {
        throw ModelInstallError::missingDownloadURL();
    }
    publishSetupDetail("Downloading Gemma from asset server");
    diagnostics_.setGemmaSetup(settingUp(kDownloadingGemma, firstProgress(artifact->compressedSizeBytes)));
    log(Level::info, "setup.cleanup", "Downloading remote Gemma artifact", {{"url", *url}});

    const auto session = assetSources_.downloadSession;
    // The download runs outside the try block. If it throws, the cleanup below does not run and
    // the error goes straight to installRemoteAssets.
    const auto archive = co_await ModelInstallManager::downloadArchive(
        *url, artifact->compressedSizeBytes, session, progressPublisher(false));
    std::optional<fs::path> extraction;
    std::exception_ptr failure;
    try {
        // Hashing and unpacking hundreds of megabytes stay off the main loop.
        // Named callables: GCC 12 destroys some temporaries of a co_await expression twice.
        auto unpack = [&archive, &session, &artifact] {
            // The archive check runs first. If it throws, extraction is never reached.
            ModelInstallManager::checkDownloadedArchive(archive, artifact->sha256);
            return ModelInstallManager::extractAndScan(archive.file, session);
        };
        extraction = co_await runOnOwnThread(std::move(unpack));
        // The seed ID reuses the marker's id-version pattern and ".remote" suffix, for example
        // "store-2.remote".
        const auto seedID = artifact->id + "-" + artifact->version + ".remote";
        co_await BundledModelSeeder::mergeOllamaStoreIfNeededAsync(*extraction, installDirectory, seedID);
        // The marker is written only after the merge succeeds, so an interrupted install leaves no
        // marker and is retried the next time setup runs. An empty file is enough, and an existing
        // one is left alone.
        if (!isRegularFile(marker)) {
            std::ofstream create(marker, std::ios::binary);
        }
        diagnostics_.setGemmaSetup(settingUp("Checking Gemma install"));
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and after failure. The archive file is always removed, and the extraction
    // folder only if extraction returned one. Removal errors are ignored, so they cannot replace
    // the install's own error.
    auto removeLeftovers = [&archive, &extraction] {
        std::error_code ignored;
        fs::remove(archive.file, ignored);
        if (extraction) {
            fs::remove_all(*extraction, ignored);
        }
    };
    // The captured failure is rethrown only after cleanup has finished.
    co_await runOnOwnThread(std::move(removeLeftovers));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::optional<fs::path> AppCoordinator::projectResourcesDirectory()
{
    // The source tree this build came from, given by the build (__FILE__ may be relative,
    // e.g. under a compiler cache that rewrites paths, and then depends on the working folder).
    return fs::path(HUSHNOTE_SOURCE_DIR) / "Resources";
}

// Returns the first candidate that is set and is an existing directory, in list order. Unset
// entries, missing paths and filesystem errors are skipped, so callers list their preferred
// locations first.
std::optional<fs::path> AppCoordinator::firstExistingDirectory(const std::vector<std::optional<fs::path>>& candidates)
{
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (candidate && fs::is_directory(*candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// Keeps an absent root absent, so it drops out of the candidate list.
std::optional<fs::path> below(const std::optional<fs::path>& root, const fs::path& relative)
{
    if (!root) {
        return std::nullopt;
    }
    return *root / relative;
}

} // namespace

std::optional<fs::path> AppCoordinator::bundledWhisperDirectory()
{
    return bundledWhisperDirectory(ApplicationPaths::resourceDirectory(), projectResourcesDirectory());
}

// The app's resource folder is tried before the source tree's Resources folder. With neither
// present the result is empty.
std::optional<fs::path> AppCoordinator::bundledWhisperDirectory(
    const std::optional<fs::path>& bundleResources, const std::optional<fs::path>& projectResources)
{
    const auto relative = fs::path("models") / "whisper" / kWhisperModelID;
    return firstExistingDirectory({below(bundleResources, relative), below(projectResources, relative)});
}

std::optional<fs::path> AppCoordinator::bundledOllamaModelsDirectory()
{
    return bundledOllamaModelsDirectory(ApplicationPaths::resourceDirectory(), projectResourcesDirectory());
}

// Same order as for Whisper, but the source is the whole models/ollama folder.
std::optional<fs::path> AppCoordinator::bundledOllamaModelsDirectory(
    const std::optional<fs::path>& bundleResources, const std::optional<fs::path>& projectResources)
{
    const auto relative = fs::path("models") / "ollama";
    return firstExistingDirectory({below(bundleResources, relative), below(projectResources, relative)});
}

// Seeds both models from the bundled copies into appSupport/models. A Whisper failure marks only
// that item failed and is logged, then Gemma is still tried. Nothing is rethrown and setupFailure_
// is not set on this path.
asio::awaitable<void> AppCoordinator::seedBundledModels(fs::path appSupport)
{
    const auto models = appSupport / "models";
    // Named values, not temporaries of the co_await expressions: GCC 12 mishandles those.
    const auto managedWhisper = models / "whisper" / kWhisperModelID;
    const auto managedStore = models / "ollama";
    const auto whisperSource
        = bundledWhisperDirectory(assetSources_.bundleResourcesDirectory, assetSources_.projectResourcesDirectory);
    const auto storeSource
        = bundledOllamaModelsDirectory(assetSources_.bundleResourcesDirectory, assetSources_.projectResourcesDirectory);
    std::exception_ptr failure;
    try {
        // A true result means the seeder installed the model, false that it found nothing to do.
        // An absent source is passed through as it is.
        const bool installed
            = co_await BundledModelSeeder::installWhisperIfNeededAsync(whisperSource, managedWhisper, kWhisperModelID);
        if (installed) {
            publishSetupDetail("Installed bundled Whisper model");
            log(Level::info, "setup.whisper", "Installed bundled Whisper model", {});
        } else {
            diagnostics_.setWhisperSetup(settingUp("Checking Whisper install"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        diagnostics_.setWhisperSetup(failedItem("Bundled Whisper setup failed"));
        diagnosticsLogger_.error("setup.whisper", failure, "Operation failed");
        // Cleared so that a Whisper error is not reported a second time as a Gemma error.
        failure = nullptr;
    }
    try {
        const bool merged
            = co_await BundledModelSeeder::mergeOllamaStoreIfNeededAsync(storeSource, managedStore, kBundledStoreSeedID);
        if (merged) {
            publishSetupDetail("Installed bundled Gemma model");
            log(Level::info, "setup.cleanup", "Installed bundled Gemma model", {});
        } else {
            diagnostics_.setGemmaSetup(settingUp("Checking Gemma install"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        diagnostics_.setGemmaSetup(failedItem("Bundled Gemma setup failed"));
        diagnosticsLogger_.error("setup.cleanup", failure, "Operation failed");
    }
}

} // namespace hushnote
