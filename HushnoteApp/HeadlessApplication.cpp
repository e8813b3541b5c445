#include "HushnoteApp/HeadlessApplication.h"

#include "Foundation/ClosableContext.h"
#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/Platform/PulseAudioCaptureSource.h"
#include "HushnoteApp/Platform/SingleInstance.h"
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"
#include "HushnoteCore/LoopbackHttpSession.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

LineOutput::LineOutput(int fd) : fd_(fd) {}

std::string LineOutput::line(const std::string& text)
{
    std::string line;
    line.reserve(text.size() + 1);
    for (const char c : text) {
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    // The space that separates pasted dictations means nothing at the end of a line.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    line += '\n';
    return line;
}

InsertionDestination LineOutput::insert(const std::string& text)
{
    const auto whole = line(text);
    std::string_view left = whole;
    while (!left.empty()) {
        const auto written = ::write(fd_, left.data(), left.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "standard output");
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    return InsertionDestination::standardOutput;
}

namespace {

// What a person at the terminal needs to know, on standard error: each model's set-up as it
// ends, and every failure the status line would show in red.
class StatusPrinter {
public:
    explicit StatusPrinter(DiagnosticsStore& store) : store_(store)
    {
        observer_ = store_.addObserver([this](DiagnosticsStore::Property property) { changed(property); });
    }
    ~StatusPrinter() { store_.removeObserver(observer_); }

    StatusPrinter(const StatusPrinter&) = delete;
    StatusPrinter& operator=(const StatusPrinter&) = delete;

private:
    void changed(DiagnosticsStore::Property property)
    {
        using P = DiagnosticsStore::Property;
        if (property == P::whisperSetup) {
            printSetup("Speech model", store_.whisperSetup(), whisperShown_);
        } else if (property == P::gemmaSetup) {
            printSetup("Clean-up model", store_.gemmaSetup(), gemmaShown_);
        } else if ((property == P::detail || property == P::hasError) && store_.hasError()
            && store_.detail() != errorShown_) {
            errorShown_ = store_.detail();
            std::fprintf(stderr, "hushnote: %s\n", errorShown_.c_str());
        }
    }

    static void printSetup(const char* name, const SetupItemState& state, std::string& shown)
    {
        if (state.status != SetupItemStatus::ready && state.status != SetupItemStatus::failed) {
            return;
        }
        const auto text = std::string(name) + (state.status == SetupItemStatus::ready ? ": " : " failed: ") + state.detail;
        if (text != shown) {
            shown = text;
            std::fprintf(stderr, "hushnote: %s\n", text.c_str());
        }
    }

    DiagnosticsStore& store_;
    DiagnosticsStore::ObserverID observer_ = 0;
    std::string whisperShown_;
    std::string gemmaShown_;
    std::string errorShown_;
};

asio::awaitable<void> checkMicrophone(
    Permissions& permissions, DiagnosticsStore& diagnostics, MicrophoneRecorder& recorder)
{
    // Kept out of the condition: GCC 12 miscompiles co_await inside one.
    const bool granted = co_await permissions.requestMicrophone();
    if (!granted) {
        std::fprintf(stderr,
            "hushnote: the sound server (PulseAudio or PipeWire) gave no capture stream from its default input\n");
    }
    diagnostics.refreshPermissions(false);
    // The first dictation then resumes a paused stream instead of connecting.
    recorder.prepare();
}

} // namespace

int runHeadless(const std::filesystem::path& appSupportDirectory, const std::filesystem::path& resourceDirectory,
    std::shared_ptr<SingleInstance> instance)
{
    // A reader of standard output that goes away must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    // The pools outlive the loop: work the loop still holds when it is destroyed (a status
    // refresh owning the clean-up providers) uses strands of these pools.
    Closable<asio::thread_pool> blocking{2};
    // The managed server, its provider and the orchestrator: off the loop, which waits for the
    // server's stop when the application quits.
    Closable<asio::thread_pool> runtimes{2};
    Closable<asio::io_context> loop;
    auto keepRunning = asio::make_work_guard(loop);
    SystemClock clock;
    PulseAudioCaptureSource microphoneSource;
    NoKeystrokeSender keystrokes("Hushnote runs without a display: each dictation is written to standard output");
    LaunchAtLoginController launchAtLogin = LaunchAtLoginController::forCurrentUser();
    DesktopPermissions permissions(blocking.get_executor(), keystrokes, microphoneSource, launchAtLogin);
    const auto facts = SystemFacts::current(resourceDirectory);
    DiagnosticsStore diagnostics(permissions, facts);
    StatusPrinter printer(diagnostics);
    FlowMetricsStore metricsStore(appSupportDirectory / "metrics.json", 20);
    DiagnosticsLogger logger(appSupportDirectory / "logs", clock);
    FunctionKeyMonitor monitor;
    MicrophoneRecorder recorder(
        loop.get_executor(), permissions, microphoneSource, MicrophoneRecorder::defaultDirectory(), clock);
    LineOutput output(STDOUT_FILENO);
    AppCoordinator coordinator(loop.get_executor(),
        CoordinatorComponents{diagnostics, monitor, recorder, output, output, metricsStore, logger, clock});

    // Registered before anything announces the start, so an early SIGINT or SIGTERM quits
    // cleanly instead of killing the process.
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    diagnostics.setMetrics(metricsStore.snapshot());
    logger.record(Level::info, "lifecycle", "Application started",
        {{"appVersion", facts.appVersion}, {"macOS", facts.macOSVersion},
            {"memoryBytes", std::to_string(facts.memory)}});
    const auto leftovers = MicrophoneRecorder::deleteLeftoverRecordings(MicrophoneRecorder::defaultDirectory());
    if (!leftovers.empty()) {
        logger.record(Level::info, "lifecycle", "Deleted recordings left by an earlier run",
            {{"count", std::to_string(leftovers.size())}});
    }

    // The toggle command is the only key this mode has.
    bool keySourceFailed = false;
    monitor.onSourceFailure = [&](std::exception_ptr error) {
        keySourceFailed = true;
        logger.error("input.fn", error, "Dictation key source unavailable", {{"source", InputPaths::kToggleCommand}});
    };
    monitor.addSource(std::make_unique<ToggleCommandKeySource>(loop.get_executor()));
    coordinator.connectFunctionKeyMonitor();
    monitor.start();
    if (keySourceFailed) {
        std::fprintf(stderr, "hushnote: cannot receive \"hushnote --toggle\" at %s\n",
            ToggleCommandKeySource::defaultSocketPath().c_str());
        return 1;
    }
    diagnostics.setInputPaths(InputPaths{InputPaths::kToggleCommand,
        "Run \"hushnote --toggle\" to start and again to end a dictation", "standard output"});
    logger.record(Level::info, "input.fn", "Dictation key monitor started", {{"source", InputPaths::kToggleCommand}});
    // A stream that ends by itself (microphone unplugged) ends the dictation as the command would.
    recorder.onCaptureEnded = [&] {
        logger.record(Level::warning, "input.microphone", "Microphone stream ended during recording", {});
        monitor.observe(false);
    };
    recorder.onPausedStreamEnded = [&] {
        logger.record(Level::warning, "input.microphone", "Paused microphone stream ended between dictations", {});
    };

    diagnostics.refreshPermissions(false);
    coordinator.logPermissionSnapshot("lifecycle.permissions");
    spawn(loop.get_executor(), checkMicrophone(permissions, diagnostics, recorder), [](std::exception_ptr) {});
    if (instance) {
        instance->listen(loop.get_executor(), [&] {
            logger.record(Level::info, "lifecycle", "Another start asked for the window", {});
            std::fprintf(stderr, "hushnote: another start asked for a window; this one runs without a display\n");
        });
    }

    coordinator.setLocalRuntimeServices(LocalRuntimeServices{
        runtimes.get_executor(), std::make_shared<LoopbackHttpSession>(), [&loop] { loop.stop(); }});
    coordinator.reportUnwritableAppSupport(appSupportDirectory);
    coordinator.setDictationHistory(std::make_shared<DictationHistory>(appSupportDirectory / DictationHistory::kFileName));
    coordinator.applyUserSettings();
    coordinator.refresh();
    coordinator.configureLocalRuntimesAfterModelInstall(appSupportDirectory);
    std::fprintf(stderr, "hushnote: running without a display; \"hushnote --toggle\" starts and ends a dictation, "
                         "whose text is written here on standard output\n");

    signals.async_wait([&](const std::error_code& error, int signal) {
        if (!error) {
            logger.record(Level::info, "lifecycle", "Application terminating", {{"signal", std::to_string(signal)}});
        }
        monitor.stop();
        coordinator.stopManagedServerForTermination();
        loop.stop();
    });
    loop.run();

    instance.reset();
    monitor.stop();
    blocking.join();
    // Work still queued there (a model pull, a clean-up call) is dropped, not awaited.
    runtimes.stop();
    runtimes.join();
    // Queued work refers to the components above and crosses between the loop and the pools:
    // it goes while all of them still exist.
    dropQueuedWork(runtimes, blocking, loop);
    return 0;
}

} // namespace hushnote
