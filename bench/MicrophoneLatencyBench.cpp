// How close recordings follow the key: from the pressed edge's start() to the first captured
// sample, and from the released edge's stop() to a closed WAV file. Both run against a private
// headless PulseAudio whose default source is fed in real time (as in the tests). Target for
// both: under 50 ms.
//
// The first captured sample is measured two ways: when the recorder's first read returns
// (wall time after start()), and where in the microphone's signal the recording begins
// against where the signal was at the press (the feed is a ramp, so each sample names its own
// position): the audio lost at the press. Every press comes after the recorder was idle for a
// while, as a dictation does.
#include "HushnoteApp/LaunchAtLoginController.h"
#include "HushnoteApp/MicrophoneRecorder.h"
#include "HushnoteApp/Platform/DesktopPermissions.h"
#include "HushnoteApp/Platform/PulseAudioCaptureSource.h"
#include "tests/Support/LoopWait.h"
#include "tests/Support/PulseAudioServer.h"
#include "tests/Support/TemporaryDirectory.h"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

// Notes when the first samples of each dictation reach the recorder, and the first of them.
class TimedCaptureSource final : public hushnote::AudioCaptureSource {
public:
    std::unique_ptr<hushnote::AudioCaptureStream> open() override
    {
        return std::make_unique<Stream>(inner_.open(), *this);
    }
    std::unique_ptr<hushnote::AudioCaptureStream> openPaused() override
    {
        if (!pausing) {
            return nullptr;
        }
        auto inner = inner_.openPaused();
        if (!inner) {
            return nullptr;
        }
        return std::make_unique<Stream>(std::move(inner), *this);
    }

    // Before each press.
    void reset()
    {
        firstSampleValue.store(0);
        firstSample.store(Clock::time_point{});
    }

    // Off: no stream is kept between dictations, each press connects (the comparison).
    bool pausing = true;
    std::atomic<Clock::time_point> firstSample{};
    std::atomic<std::int16_t> firstSampleValue{0};

private:
    class Stream final : public hushnote::AudioCaptureStream {
    public:
        Stream(std::unique_ptr<hushnote::AudioCaptureStream> inner, TimedCaptureSource& source)
            : inner_(std::move(inner)), source_(source)
        {
        }
        bool read(std::span<std::int16_t> samples) override
        {
            const bool ok = inner_->read(samples);
            if (ok && source_.firstSample.load() == Clock::time_point{}) {
                source_.firstSampleValue.store(samples[0]);
                source_.firstSample.store(Clock::now());
            }
            return ok;
        }
        std::size_t pendingSamples() override { return inner_->pendingSamples(); }
        bool pause() override { return source_.pausing && inner_->pause(); }
        bool resume() override { return inner_->resume(); }
        void setEndedHandler(std::function<void()> handler) override { inner_->setEndedHandler(std::move(handler)); }

    private:
        std::unique_ptr<hushnote::AudioCaptureStream> inner_;
        TimedCaptureSource& source_;
    };

    hushnote::PulseAudioCaptureSource inner_;
};

struct Setup {
    hushnote::testing::PulseAudioServer server;
    hushnote::testing::TemporaryDirectory directory;
    asio::io_context loop;
    asio::thread_pool blocking{1};
    hushnote::NoKeystrokeSender keystrokes{""};
    TimedCaptureSource source;
    hushnote::LaunchAtLoginController launchAtLogin{directory.path() / "autostart", "/usr/bin/hushnote"};
    hushnote::DesktopPermissions permissions{blocking.get_executor(), keystrokes, source, launchAtLogin};
    hushnote::SystemClock clock;
    hushnote::MicrophoneRecorder recorder{loop.get_executor(), permissions, source, directory.path() / "Hushnote", clock};

    void start()
    {
        bool started = false;
        asio::co_spawn(loop, recorder.start(), [&](std::exception_ptr error) {
            if (error) {
                std::rethrow_exception(error);
            }
            started = true;
        });
        hushnote::testing::runLoopUntil(loop, [&] { return started; });
    }
};

// Wall time from start() to the first read's return. Counters: start() itself (until the
// stream runs), and the audio lost at the press (ms from the press to the first recorded
// sample's place in the signal; negative: the recording begins before the press), mean and
// worst. Argument 1 keeps the stream paused between dictations (the application's way),
// 0 connects at each press.
void BM_KeyDownToFirstCapturedSample(benchmark::State& state)
{
    using namespace std::chrono_literals;
    Setup setup;
    setup.source.pausing = state.range(0) != 0;
    setup.start(); // the first start checks the sound server once; later ones do not
    // Some audio first: a stop before any is an empty recording, which throws.
    hushnote::testing::runLoopUntil(setup.loop, [&] { return setup.source.firstSample.load() != Clock::time_point{}; });
    std::filesystem::remove(setup.recorder.stop());
    double startSum = 0;
    double lostSum = 0;
    double lostWorst = -1e9;
    for (auto _ : state) {
        // Idle for a moment, as between dictations.
        hushnote::testing::runLoopUntil(setup.loop, [] { return false; }, 300ms);
        if (setup.source.pausing && !setup.recorder.hasPausedStream()) {
            state.SkipWithError("no paused stream was kept");
            break;
        }
        setup.source.reset();
        const auto pressedAt = setup.server.position();
        const auto begin = Clock::now();
        setup.start();
        startSum += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        hushnote::testing::runLoopUntil(setup.loop, [&] { return setup.source.firstSample.load() != Clock::time_point{}; });
        state.SetIterationTime(std::chrono::duration<double>(setup.source.firstSample.load() - begin).count());
        // The ramp wraps every 65536 samples (4 s): the difference, taken in 16 bits, is exact
        // within 2 s either way.
        const auto offset = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(setup.source.firstSampleValue.load()) - static_cast<std::uint16_t>(pressedAt));
        const double lost = offset / 16.0;
        lostSum += lost;
        lostWorst = std::max(lostWorst, lost);
        std::filesystem::remove(setup.recorder.stop());
    }
    const auto count = static_cast<double>(state.iterations());
    state.counters["start_ms_mean"] = startSum / count;
    state.counters["lost_ms_mean"] = lostSum / count;
    state.counters["lost_ms_worst"] = lostWorst;
}
BENCHMARK(BM_KeyDownToFirstCapturedSample)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_KeyUpToClosedWav(benchmark::State& state)
{
    Setup setup;
    for (auto _ : state) {
        setup.start();
        const auto file = *setup.recorder.outputURL();
        // A short dictation's worth of audio.
        hushnote::testing::runLoopUntil(setup.loop, [&] { return std::filesystem::file_size(file) > 44 + 32000 / 5; });
        const auto begin = Clock::now();
        const auto closed = setup.recorder.stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        std::filesystem::remove(closed);
    }
}
BENCHMARK(BM_KeyUpToClosedWav)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Context switches of all this process's threads so far: each is a wake-up.
long contextSwitches()
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What this process spends between dictations over 2 s: 0 holds no stream, 1 a corked stream
// (the application's way), 2 a running stream read and thrown away (what keeping audio from
// before the press would need). Counters per second: wake-ups and CPU time of this process
// (the sound server's own work is not in them).
void BM_IdleBetweenDictations(benchmark::State& state)
{
    hushnote::testing::PulseAudioServer server;
    hushnote::PulseAudioCaptureSource source;
    std::unique_ptr<hushnote::AudioCaptureStream> stream;
    std::atomic<bool> stopping{false};
    std::thread reader;
    if (state.range(0) == 1) {
        stream = source.openPaused();
    } else if (state.range(0) == 2) {
        stream = source.open();
        reader = std::thread([&] {
            std::vector<std::int16_t> chunk(hushnote::MicrophoneRecorder::kChunkSamples);
            while (!stopping && stream->read(chunk)) {
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double wakeups = 0;
    double cpu = 0;
    for (auto _ : state) {
        const auto switchesBefore = contextSwitches();
        const auto cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        wakeups += static_cast<double>(contextSwitches() - switchesBefore) / 2;
        cpu += (processCpuSeconds() - cpuBefore) / 2;
    }
    stopping = true;
    if (reader.joinable()) {
        reader.join();
    }
    state.counters["wakeups_per_s"] = wakeups / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_s"] = 1000 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleBetweenDictations)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
