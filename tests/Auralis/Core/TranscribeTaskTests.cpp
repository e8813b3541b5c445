/*
 * Runs TranscribeTask end to end with scripted stages, so each test controls which tokens come
 * out. The stages are a feature extractor that records every window it is given, an encoder that
 * ignores its input, and a ScriptedTextDecoder that answers each prediction from a list of
 * ScriptedStep. The Task fixture wires these into one TranscribeTask and waits for the decoder's
 * progress callbacks after every run. The tests cover window placement in samples, temperature
 * fallback, cancellation, signpost intervals and the compression ratio that flags repetition.
 */
#include "Auralis/Core/TranscribeTask.h"

#include "Auralis/Utilities/Signposts.h"
#include "Auralis/Utilities/TextUtilities.h"
#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/LogCapture.h"
#include "tests/Auralis/Support/ScriptedDecoding.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace auralis {
namespace {

using namespace auralis::testing;

constexpr std::int64_t kA = 10;
constexpr std::int64_t kB = 11;

// A step whose only candidate is token, scored 10, so the decoder has exactly one choice at that
// prediction.
ScriptedStep certain(std::int64_t token)
{
    return {{{token, 10.0f}}};
}

// Mel stage stand-in: records the windows it was given and returns a small array.
class RecordingFeatureExtractor final : public FeatureExtracting {
public:
    std::optional<int> melCount() const override { return 80; }
    // The tests below read 160000 samples as 10 s, so 480000 samples is a 30 s window; shorter
    // audio is padded up to it.
    std::optional<int> windowSamples() const override { return 480000; }
    asio::awaitable<std::optional<runtime::MultiArray>> logMelSpectrogram(runtime::MultiArray fromAudio) override
    {
        // Keeps a clone of every window handed in, so tests can count the windows and read their
        // samples afterwards.
        windows.push_back(fromAudio.clone());
        // The shape and the 0.25 fill are arbitrary, because the scripted encoder ignores its
        // input and the decoder follows its script.
        co_return runtime::MultiArray({1, 80, 1, 4}, runtime::MultiArrayDataType::float32, 0.25);
    }
    std::vector<runtime::MultiArray> windows;
};

class ScriptedAudioEncoder final : public AudioEncoding {
public:
    // Uses the scripted decoder's own embedding size so the shapes passed between the stages
    // agree.
    std::optional<int> embedSize() const override { return static_cast<int>(ScriptedTextDecoder::kEmbed); }
    asio::awaitable<std::optional<runtime::MultiArray>> encodeFeatures(runtime::MultiArray) override
    {
        co_return scriptedEncoderOutput();
    }
};

struct Task {
    explicit Task(std::vector<ScriptedStep> steps)
        : features(std::make_shared<RecordingFeatureExtractor>()),
          decoder(std::make_shared<ScriptedTextDecoder>(std::move(steps))),
          tokenizer(std::make_shared<TableTokenizer>(std::map<std::int64_t, std::string>{{kA, " A"}, {kB, " B"}})),
          task(TranscriptionTimings{}, nullptr, nullptr, std::make_shared<ScriptedAudioEncoder>(), features,
              std::make_shared<SegmentSeeker>(), decoder, tokenizer)
    {
        // Set after construction because the decoder and tokenizer are both created in the
        // initializer list above.
        decoder->setTokenizer(tokenizer);
    }

    std::shared_ptr<TranscriptionResult> run(std::vector<float> audio, std::optional<DecodingOptions> options,
        TranscriptionCallback callback = {})
    {
        auto result = runAwaitable(task.run(std::move(audio), std::move(options), std::move(callback)));
        // Waits for any outstanding progress callbacks, so tests that inspect callback results see
        // every one.
        decoder->waitForProgressCallbacks();
        return result;
    }

    std::shared_ptr<RecordingFeatureExtractor> features;
    std::shared_ptr<ScriptedTextDecoder> decoder;
    std::shared_ptr<TableTokenizer> tokenizer;
    // Declared last because members are initialized in declaration order, and its initializer uses
    // features, decoder and tokenizer.
    TranscribeTask task;
};

DecodingOptionsArguments plainArguments()
{
    DecodingOptionsArguments arguments;
    // With timestamps off, a segment's tokens carry kNoTimestamps after the start token, as the
    // first test checks.
    arguments.withoutTimestamps = true;
    return arguments;
}

// Per window: forcing sot, then " A" after the no-timestamps token, then the end.
std::vector<ScriptedStep> windowsSaying(std::int64_t token, int windows)
{
    std::vector<ScriptedStep> steps;
    for (int w = 0; w < windows; ++w) {
        steps.insert(steps.end(), {certain(kB), certain(token), certain(kEnd)});
    }
    return steps;
}

TEST(TranscribeTask, TenSecondsMakeOnePaddedWindow)
{
    Task t(windowsSaying(kA, 1));
    // 160000 samples is 10 s of audio, one third of a window.
    std::vector<float> audio(160000, 0.5f);
    const auto result = t.run(audio, DecodingOptions(plainArguments()));
    ASSERT_EQ(t.features->windows.size(), 1u);
    const auto& window = t.features->windows[0];
    // The single window has full length: samples 0 to 159999 keep the input, and the rest are zero
    // padding.
    EXPECT_EQ(window.shape(), std::vector<std::int64_t>{480000});
    EXPECT_EQ(window.value(159999), 0.5);
    EXPECT_EQ(window.value(160000), 0.0);
    EXPECT_EQ(result->text(), "A");
    EXPECT_EQ(result->language(), "en");
    const auto segments = result->segments();
    ASSERT_EQ(segments.size(), 1u);
    // Three scripted steps yield four tokens, since the start token leads the segment ahead of the
    // first scripted prediction.
    EXPECT_EQ(segments[0].tokens, (std::vector<std::int64_t>{kStartOfTranscript, kNoTimestamps, kA, kEnd}));
    EXPECT_FLOAT_EQ(segments[0].end, 10.0f);
    const auto timings = result->timings();
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, 10.0);
    EXPECT_EQ(timings.totalAudioProcessingRuns, 1);
    EXPECT_EQ(timings.totalLogmelRuns, 1);
    EXPECT_EQ(timings.totalEncodingRuns, 1);
    EXPECT_EQ(timings.totalDecodingWindows, 1);
    // One decoding loop per scripted step.
    EXPECT_EQ(timings.totalDecodingLoops, 3);
    EXPECT_GT(timings.fullPipeline, 0);
    // Below the value in a fresh TranscriptionTimings, so the run recorded the time of its first
    // token.
    EXPECT_LT(timings.firstTokenTime, TranscriptionTimings{}.firstTokenTime);
    // Progress is counted in samples, reaching the full 160000.
    EXPECT_EQ(t.task.progress->completedUnitCount(), 160000);
    EXPECT_EQ(t.task.progress->totalUnitCount(), 160000);
}

TEST(TranscribeTask, ClipsChooseWhereWindowsStart)
{
    {
        // Half a second ("Yes.") is a window of its own; only an explicit window clip time
        // skips a clip that short.
        Task t(windowsSaying(kA, 1));
        auto arguments = plainArguments();
        // One clip from 0 s to 0.5 s, which is 8000 samples.
        arguments.clipTimestamps = {0.0f, 0.5f};
        const auto result = t.run(std::vector<float>(160000), DecodingOptions(arguments));
        ASSERT_EQ(t.features->windows.size(), 1u);
        EXPECT_EQ(result->text(), "A");

        Task clipped(windowsSaying(kA, 1));
        // A window clip time of 1.0 s exceeds the 0.5 s clip, so no window is cut at all and the
        // text is empty.
        arguments.windowClipTime = 1.0f;
        EXPECT_EQ(clipped.run(std::vector<float>(160000), DecodingOptions(arguments))->text(), "");
        EXPECT_TRUE(clipped.features->windows.empty());
    }
    {
        Task t(windowsSaying(kA, 2));
        auto arguments = plainArguments();
        // A single start at 5 s (sample 80000) with no end, so the clip runs to the end of the
        // audio.
        arguments.clipTimestamps = {5.0f};
        std::vector<float> audio(960000, 0.0f);
        // Marks the first sample of the clip, so the check below proves the first window starts
        // exactly there.
        audio[80000] = 0.75f;
        const auto result = t.run(audio, DecodingOptions(arguments));
        // 960000 samples is 60 s; minus the 5 s skipped, 55 s are transcribed.
        EXPECT_DOUBLE_EQ(result->timings().inputAudioSeconds, 55.0);
        ASSERT_EQ(t.features->windows.size(), 2u);
        EXPECT_EQ(t.features->windows[0].value(0), 0.75);
        const auto segments = result->segments();
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_EQ(segments[0].seek, 80000);
        // The second window starts one full window later: 80000 + 480000 = 560000.
        EXPECT_EQ(segments[1].seek, 560000);
        EXPECT_EQ(segments[1].id, 1);
    }
    {
        // A clip reaching past the audio stops with it.
        Task t(windowsSaying(kA, 2));
        auto arguments = plainArguments();
        // The clip ends at 100 s, but the audio lasts only 10 s.
        arguments.clipTimestamps = {0.0f, 100.0f};
        const auto result = t.run(std::vector<float>(160000), DecodingOptions(arguments));
        EXPECT_EQ(t.features->windows.size(), 1u);
        EXPECT_EQ(result->segments().size(), 1u);
    }
    {
        Task t(windowsSaying(kA, 3));
        auto arguments = plainArguments();
        // Caps each seek advance at 16000 samples (1 s), so 48000 samples (3 s) yield windows at
        // 0, 16000 and 32000.
        arguments.maxWindowSeek = 16000;
        const auto result = t.run(std::vector<float>(48000), DecodingOptions(arguments));
        const auto segments = result->segments();
        // The last second is a window too.
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(segments[0].seek, 0);
        EXPECT_EQ(segments[1].seek, 16000);
        EXPECT_EQ(segments[2].seek, 32000);
    }
}

TEST(TranscribeTask, ProgressOfEachWindowCarriesItsIdentifier)
{
    Task t(windowsSaying(kA, 3));
    std::mutex mutex;
    std::vector<std::int64_t> ids;
    // 1120000 samples is 70 s, which splits into windows of 30, 30 and 10 s.
    const auto result = t.run(std::vector<float>(1120000), DecodingOptions(plainArguments()),
        [&](const TranscriptionProgress& progress) {
            // Guards the vector in case callbacks arrive on other threads.
            std::lock_guard lock(mutex);
            ids.push_back(progress.windowId);
            return std::optional<bool>();
        });
    // Each window reports twice, in window order.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(result->segments().size(), 3u);
    EXPECT_EQ(result->text(), "A A A");
}

TEST(TranscribeTask, FallsBackThroughEveryTemperatureAndKeepsTheLastAttempt)
{
    // Captures info-level log lines so the fallback messages can be checked.
    LogCapture log(LogLevel::info);
    // Eight equal candidates at every step: each attempt's first token is too unlikely.
    std::map<std::int64_t, float> spread;
    for (std::int64_t token = 0; token < 8; ++token) {
        spread[token] = 0.0f;
    }
    Task t({ScriptedStep{spread}});
    const auto result = t.run(std::vector<float>(32000), DecodingOptions(plainArguments()));
    const auto timings = result->timings();
    // Six temperatures, from 0 to 1.0, mean five fallbacks after the first attempt.
    EXPECT_EQ(timings.totalDecodingFallbacks, 5);
    EXPECT_EQ(timings.totalDecodingWindows, 1);
    EXPECT_GT(timings.decodingFallback, 0);
    const auto segments = result->segments();
    ASSERT_EQ(segments.size(), 1u);
    // The attempt at the last temperature is the one kept.
    EXPECT_EQ(segments[0].temperature, 1.0f);
    // The log holds six numbered fallback lines, one per attempt, each giving the first-token
    // threshold as the reason.
    for (int attempt = 1; attempt <= 6; ++attempt) {
        EXPECT_TRUE(log.contains(LogLevel::info, "Fallback #" + std::to_string(attempt) + " (firstTokenLogProbThreshold)"));
    }
}

TEST(TranscribeTask, FallbackTemperaturesAreComputedIn16BitFloats)
{
    // 0.2 is 0.19995117 in 16 bits; 3 x that is a tie that rounds to the even 0.59960938.
    std::vector<float> temperatures;
    // The temperatures that default options produce.
    for (const auto t : TranscribeTask::fallbackTemperatures(DecodingOptions{})) {
        temperatures.push_back(t.toFloat());
    }
    EXPECT_EQ(temperatures, (std::vector<float>{0.0f, 0.19995117f, 0.39990234f, 0.59960938f, 0.79980469f, 1.0f}));
}

TEST(TranscribeTask, ARepetitiveFirstAttemptIsDecodedAgainWarmer)
{
    LogCapture log(LogLevel::info);
    // The first attempt is a forced kB, then 100 copies of kA and the end; the retry is kB, kB and
    // the end, which yields "B".
    std::vector<ScriptedStep> steps{certain(kB)};
    steps.insert(steps.end(), 100, certain(kA));
    steps.push_back(certain(kEnd));
    steps.insert(steps.end(), {certain(kB), certain(kB), certain(kEnd)});
    Task t(steps);
    const auto result = t.run(std::vector<float>(32000), DecodingOptions(plainArguments()));
    EXPECT_TRUE(log.contains(LogLevel::info, "Fallback #1 (compressionRatioThreshold)"));
    EXPECT_FALSE(log.containsPrefix(LogLevel::info, "Fallback #2"));
    // The fallback counter stays at 0 even though one compression-ratio fallback is logged.
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 0);
    EXPECT_EQ(result->text(), "B");
    ASSERT_EQ(result->segments().size(), 1u);
    EXPECT_FLOAT_EQ(result->segments()[0].temperature, 0.2f);
}

TEST(TranscribeTask, ARaisedCancellationFlagEndsTheRunAtTheNextWindowOrDecoderStep)
{
    // Three windows of three predictions each; the flag goes up on another thread just before
    // the scripted model computes prediction k.
    struct Case {
        const char* name;
        std::optional<std::size_t> raiseAtPrediction;
        std::size_t predictions;
        std::size_t windowsCut;
    };
    const Case cases[] = {
        {"raised before the run", std::nullopt, 0, 0},
        {"raised during the first step", 0, 1, 1},
        {"raised during the last step of the first window", 2, 3, 1},
        {"raised during the second window", 4, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task t(windowsSaying(kA, 3));
        // The flag starts raised only in the case with no chosen prediction.
        const auto flag = std::make_shared<CancellationFlag>(!c.raiseAtPrediction);
        t.task.cancellation = flag;
        t.decoder->beforePrediction = [&](std::size_t k) {
            // A nullopt never equals k, so that case never raises the flag here.
            if (k == c.raiseAtPrediction) {
                // Stores from a separate thread and joins it, so the flag is up before prediction
                // k runs and was raised off the run's own thread.
                std::thread([&] { flag->store(true); }).join();
            }
        };
        try {
            t.run(std::vector<float>(1120000), DecodingOptions(plainArguments()));
            ADD_FAILURE() << "the run was not cancelled";
        } catch (const std::system_error& error) {
            // Cancellation surfaces as a system_error carrying asio's operation_aborted code.
            EXPECT_EQ(error.code(), asio::error::operation_aborted);
        }
        // Prediction k still runs, so k + 1 predictions are fed; when the flag is up before the
        // run, none are.
        EXPECT_EQ(t.decoder->fedTokens.size(), c.predictions);
        // Counts the windows reaching the mel stage: only those started before the stop.
        EXPECT_EQ(t.features->windows.size(), c.windowsCut);
    }
}

TEST(TranscribeTask, TheCancellationFlagOfOneRunDoesNotReachTheNext)
{
    Task t(windowsSaying(kA, 2));
    const auto flag = std::make_shared<CancellationFlag>(false);
    t.task.cancellation = flag;
    EXPECT_EQ(t.run(std::vector<float>(32000), DecodingOptions(plainArguments()))->text(), "A");
    flag->store(true);
    // The same encoder and decoder in the next transcription, which has no stop request.
    TranscribeTask next(TranscriptionTimings{}, nullptr, nullptr, t.task.audioEncoder, t.features,
        std::make_shared<SegmentSeeker>(), t.decoder, t.tokenizer);
    EXPECT_EQ(runAwaitable(next.run(std::vector<float>(32000), DecodingOptions(plainArguments())))->text(), "A");
    // Needed here because this run bypasses the fixture's run, which normally does this wait.
    t.decoder->waitForProgressCallbacks();
}

TEST(TranscribeTask, RejectsNegativeFallbackCounts)
{
    auto arguments = plainArguments();
    // A negative count makes the run throw WhisperError.
    arguments.temperatureFallbackCount = -1;
    Task t(windowsSaying(kA, 1));
    EXPECT_THROW(t.run(std::vector<float>(32000), DecodingOptions(arguments)), WhisperError);
}

// Collects the engine's interval edges as "begin Name" / "end Name", checking that each end
// closes the identifier its begin opened.
class IntervalRecorder {
public:
    // Installs a global observer, so only one recorder should exist at a time.
    IntervalRecorder()
    {
        Signposter::setObserver([this](std::string_view name, std::uint64_t identifier, Signposter::Edge edge) {
            std::lock_guard lock(mutex_);
            if (edge == Signposter::Edge::begin) {
                // Remembers the latest identifier opened under each name.
                open_[std::string(name)] = identifier;
                edges_.push_back("begin " + std::string(name));
            } else {
                // Turns false for good once any end carries an identifier other than its name's
                // last begin. An end with no begin compares against the map's default of 0.
                matched_ = matched_ && open_[std::string(name)] == identifier;
                edges_.push_back("end " + std::string(name));
            }
        });
    }
    // Clears the global observer, so later edges do not call into a destroyed recorder.
    ~IntervalRecorder() { Signposter::setObserver({}); }

    std::vector<std::string> edges() const
    {
        std::lock_guard lock(mutex_);
        return edges_;
    }
    bool endsMatchBegins() const
    {
        std::lock_guard lock(mutex_);
        return matched_;
    }

private:
    // Mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> edges_;
    std::map<std::string, std::uint64_t> open_;
    bool matched_ = true;
};

TEST(TranscribeTask, DecodingOfEachWindowIsAnIntervalInsideTheTranscription)
{
    // Each case expects exactly one decode interval nested inside the transcription interval.
    const std::vector<std::string> nested {"begin TranscribeAudio", "begin Decode", "end Decode", "end TranscribeAudio"};
    {
        // One window decoded twice (a fallback) is still one "Decode" interval.
        std::vector<ScriptedStep> steps {certain(kB)};
        steps.insert(steps.end(), 100, certain(kA));
        steps.insert(steps.end(), {certain(kEnd), certain(kB), certain(kB), certain(kEnd)});
        Task t(steps);
        IntervalRecorder recorder;
        t.run(std::vector<float>(32000), DecodingOptions(plainArguments()));
        EXPECT_EQ(recorder.edges(), nested);
        EXPECT_TRUE(recorder.endsMatchBegins());
    }
    {
        // A failure inside decoding still closes both intervals.
        auto arguments = plainArguments();
        // The negative fallback count makes decoding throw after both intervals have begun.
        arguments.temperatureFallbackCount = -1;
        Task t(windowsSaying(kA, 1));
        IntervalRecorder recorder;
        EXPECT_THROW(t.run(std::vector<float>(32000), DecodingOptions(arguments)), WhisperError);
        EXPECT_EQ(recorder.edges(), nested);
        EXPECT_TRUE(recorder.endsMatchBegins());
    }
}

TEST(Signposter, IntervalsAreStaticProbesAProfilerCanFind)
{
    // On Linux, /proc/self/exe links to the running test binary.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    // The path is single-quoted for the shell, and 2>&1 sends readelf's errors into the captured
    // text, so a failure shows them.
    const std::string command = "readelf --notes --wide '" + executable.string() + "' 2>&1";
    // pclose is the deleter, so the pipe is closed on every exit from the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string notes;
    char buffer[4096];
    // fread returns 0 at end of stream, which ends the loop.
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
        notes.append(buffer, n);
    }
    // On failure, prints the first 2000 characters of the notes to help diagnosis.
    EXPECT_NE(notes.find("Provider: auralis"), std::string::npos) << notes.substr(0, 2000);
    EXPECT_NE(notes.find("Name: interval_begin"), std::string::npos);
    EXPECT_NE(notes.find("Name: interval_end"), std::string::npos);
}

TEST(TextUtilities, CompressionRatioSeparatesRepetitionFromText)
{
    // 2.4 is the cutoff these checks straddle: three distinct tokens fall below it and 400 repeats
    // of one token rise above it.
    EXPECT_LT(compressionRatio(std::vector<std::int64_t>{10, 20, 30}), 2.4f);
    EXPECT_GT(compressionRatio(std::vector<std::int64_t>(400, 1234)), 2.4f);
    // An empty list gives 0 over the length of the empty stream.
    EXPECT_EQ(compressionRatio(std::vector<std::int64_t>{}), 0.0f);
    // Both an empty string and a list with the single token 1 << 40 give infinity.
    EXPECT_TRUE(std::isinf(compressionRatio(std::string_view())));
    EXPECT_GT(compressionRatio(std::string_view("la la la la la la la la la la la la la la la la la la")), 2.4f);
    EXPECT_TRUE(std::isinf(compressionRatio(std::vector<std::int64_t>{std::int64_t{1} << 40})));
}

} // namespace
} // namespace auralis
