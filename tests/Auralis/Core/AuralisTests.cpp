/*
 * Exercises the Auralis engine end to end: loading and unloading models with the state callback,
 * transcribing arrays, batches and files, voice-activity chunking of long audio, the fast and
 * reference compute paths, creation failures and variant detection. The AuralisModel fixture
 * imports one model for the whole suite, and each test gets a fresh config pointing at its folder.
 * AuralisScripted instead builds small scripted models whose decoder emits a fixed token sequence,
 * so speech, silence and fallback decisions can be checked exactly. Test audio comes from
 * toneBursts, a synthetic 16 kHz signal, and every asynchronous engine call is driven through
 * runAwaitable.
 */
#include "Auralis/Core/Auralis.h"
#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Runtime/PackedMatrix.h"

#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/AudioFixtures.h"
#include "tests/Auralis/Support/LogCapture.h"
#include "tests/Auralis/Support/ScriptedDecoding.h"
#include "tests/Support/ImportedWhisperModel.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace auralis {
namespace {

using namespace auralis::testing;
namespace fs = std::filesystem;

// A spoken-like test signal: a few tones with pauses, `seconds` long.
std::vector<float> toneBursts(double seconds)
{
    // Assumes 16 kHz and truncates the count, so 0.5 s gives 8000 samples and 30.5 s gives 488000.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        // Sound fills the first 0.6 s of each second and the other 0.4 s stays zero, which leaves
        // short pauses for a voice-activity chunker to find.
        if (std::fmod(t, 1.0) < 0.6) {
            // The pitch rises 40 Hz with each whole second (220 Hz in second 0, 260 Hz in second
            // 1), so neighbouring bursts differ. An amplitude of 0.3 keeps samples well inside
            // [-1, 1].
            samples[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220 + 40 * std::floor(t)) * t));
        }
    }
    return samples;
}

// SetUpTestSuite runs once before the suite's first test and TearDownTestSuite once after its
// last, so every test here reads the same imported model folder.
class AuralisModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new hushnote::testing::ImportedWhisperModel(); }
    static void TearDownTestSuite()
    {
        delete model_;
        model_ = nullptr;
    }

    // Each call returns a new config with only the model folder set, so a test can change load or
    // computeOptions without affecting other tests.
    static AuralisConfig localConfig()
    {
        AuralisConfig config;
        config.modelFolder = model_->modelFolder().string();
        return config;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite, which also resets it to null.
    static inline hushnote::testing::ImportedWhisperModel* model_ = nullptr;
};

TEST_F(AuralisModel, LoadsTheStagesAndTheTokenizerFromTheModelFolder)
{
    // Collects each (from, to) pair the callback reports; the whole sequence is compared at the
    // end.
    std::vector<std::pair<std::optional<ModelLoadState>, ModelLoadState>> changes;
    auto config = localConfig();
    // With load off, create returns an unloaded engine, so the callback can be attached before the
    // first transition happens.
    config.load = false;
    auto engine = runAwaitable(Auralis::create(config));
    EXPECT_EQ(engine->modelState(), ModelLoadState::unloaded);
    // Attached after create, so only transitions caused by the explicit loadModels and
    // unloadModels calls below are recorded.
    engine->modelStateCallback = [&](std::optional<ModelLoadState> from, ModelLoadState to) { changes.emplace_back(from, to); };
    runAwaitable(engine->loadModels(false));
    EXPECT_EQ(engine->modelState(), ModelLoadState::loaded);
    ASSERT_NE(engine->tokenizer, nullptr);
    // The decoder holds the same tokenizer pointer as the engine.
    EXPECT_EQ(engine->textDecoder->tokenizer(), engine->tokenizer);
    EXPECT_TRUE(engine->textDecoder->isModelMultilingual());
    // 51865 logits and a 64-wide encoder: not a known width, so the multilingual default.
    EXPECT_EQ(engine->modelVariant, ModelVariant::base);
    EXPECT_GT(engine->currentTimings.decoderLoadTime, 0);
    EXPECT_GT(engine->currentTimings.modelLoading, 0);

    // Unloading drops the models but keeps the tokenizer, and the decoder then reports no logits
    // size.
    runAwaitable(engine->unloadModels());
    EXPECT_EQ(engine->modelState(), ModelLoadState::unloaded);
    EXPECT_NE(engine->tokenizer, nullptr);
    EXPECT_FALSE(engine->textDecoder->logitsSize().has_value());
    {
        // Scoped so that the capture covers only the second load, which finds the kept tokenizer
        // and logs that it skips loading it again.
        LogCapture log;
        runAwaitable(engine->loadModels(false));
        EXPECT_TRUE(log.contains(LogLevel::debug, "Tokenizer already exists on Auralis, skipping load"));
    }
    using S = ModelLoadState;
    // Six transitions make two full load cycles with one unload between them. Each from value
    // equals the previous to value, so no step is skipped or repeated.
    EXPECT_EQ(changes, (std::vector<std::pair<std::optional<S>, S>>{
                           {S::unloaded, S::loading}, {S::loading, S::loaded}, {S::loaded, S::unloading},
                           {S::unloading, S::unloaded}, {S::unloaded, S::loading}, {S::loading, S::loaded}}));
}

TEST_F(AuralisModel, TranscribesAnArrayWithFilledTimingsAndDeterministicTokens)
{
    auto engine = runAwaitable(Auralis::create(localConfig()));
    const auto samples = toneBursts(5.0);
    DecodingOptionsArguments arguments;
    // sampleLength 24 keeps the test short. With temperature fallback off, each window is decoded
    // once, which the repeatability checks below rely on.
    arguments.sampleLength = 24;
    arguments.temperatureFallbackCount = 0;
    arguments.wordTimestamps = true;
    const DecodingOptions options(arguments);
    const auto first = runAwaitable(engine->transcribe(samples, options));
    ASSERT_EQ(first.size(), 1u);
    const auto snapshot = first[0]->snapshot();
    EXPECT_FALSE(snapshot.segments.empty());
    // A single unchunked input carries no seek time; the chunked results in the next test do.
    EXPECT_FALSE(snapshot.seekTime.has_value());
    EXPECT_EQ(snapshot.timings.totalEncodingRuns, 1);
    EXPECT_GT(snapshot.timings.decodingPredictions, 0);
    EXPECT_GT(snapshot.timings.totalDecodingLoops, 0);
    EXPECT_GT(snapshot.timings.fullPipeline, 0);
    // 5 s at 16 kHz is 80000 samples, reported as 5.0 seconds of input.
    EXPECT_DOUBLE_EQ(snapshot.timings.inputAudioSeconds, 5.0);
    EXPECT_EQ(snapshot.timings.totalTimestampAlignmentRuns, 1);
    for (const auto& segment : snapshot.segments) {
        EXPECT_TRUE(segment.words.has_value());
        // Only the segment with id 0 may begin with token 50258; every later segment must begin
        // with some other token.
        EXPECT_EQ(segment.tokens.front() == 50258, segment.id == 0);
    }
    const auto second = runAwaitable(engine->transcribe(samples, options));
    const auto again = second[0]->snapshot();
    // Each transcription reports its own work, not the engine's running total.
    EXPECT_EQ(again.timings.totalEncodingRuns, 1);
    EXPECT_EQ(again.timings.totalDecodingLoops, snapshot.timings.totalDecodingLoops);
    EXPECT_EQ(again.timings.modelLoading, snapshot.timings.modelLoading);
    ASSERT_EQ(again.segments.size(), snapshot.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i) {
        EXPECT_EQ(again.segments[i].tokens, snapshot.segments[i].tokens);
    }
    EXPECT_EQ(again.text, snapshot.text);

    // clearState resets the timings to these sentinel values: 0.001 s of input audio and a
    // pipeline start equal to the largest double.
    engine->clearState();
    EXPECT_EQ(engine->currentTimings.inputAudioSeconds, 0.001);
    EXPECT_EQ(engine->currentTimings.pipelineStart, std::numeric_limits<double>::max());

    // Exactly one window is never chunked, even when voice-activity chunking is asked for.
    arguments.chunkingStrategy = ChunkingStrategy::vad;
    // 480000 zero samples is exactly 30 s at 16 kHz, which is one window.
    const auto window = runAwaitable(engine->transcribe(std::vector<float>(480000, 0.0f), DecodingOptions(arguments)));
    ASSERT_EQ(window.size(), 1u);
    EXPECT_FALSE(window[0]->seekTime().has_value());

    // Run on the same 5 s clip; the call must return a non-empty language and exactly one element
    // in its second member.
    const auto language = runAwaitable(engine->detectLangauge(samples));
    EXPECT_FALSE(language.first.empty());
    EXPECT_EQ(language.second.size(), 1u);
}

TEST_F(AuralisModel, LongAudioIsChunkedAtPausesAndEachChunkKeepsItsPlaceInTime)
{
    auto engine = runAwaitable(Auralis::create(localConfig()));
    // 50 s: tone bursts, a 6 s pause from 22 s, bursts again.
    auto samples = toneBursts(50.0);
    // Zeroes samples 352000 to 448000, making 22 s to 28 s silent, a pause far longer than the 0.4
    // s gaps toneBursts leaves.
    std::fill(samples.begin() + 22 * 16000, samples.begin() + 28 * 16000, 0.0f);
    DecodingOptionsArguments arguments;
    arguments.sampleLength = 8;
    arguments.temperatureFallbackCount = 0;
    arguments.chunkingStrategy = ChunkingStrategy::vad;
    const auto results = runAwaitable(engine->transcribe(samples, DecodingOptions(arguments)));
    // 50 s is more than one 30 s window, so the chunker has to produce at least two results.
    ASSERT_GE(results.size(), 2u) << "more than one window of audio";
    // Starts below 0 so that the first chunk, at 0.0 s, passes the strictly increasing check.
    float previous = -1;
    for (const auto& result : results) {
        const auto snapshot = result->snapshot();
        ASSERT_TRUE(snapshot.seekTime.has_value());
        EXPECT_GT(*snapshot.seekTime, previous) << "chunks in order";
        EXPECT_LT(*snapshot.seekTime, 50.0f);
        previous = *snapshot.seekTime;
        for (const auto& segment : snapshot.segments) {
            // Segment times are shifted by the chunk's start, so no segment can start before its
            // chunk.
            EXPECT_GE(segment.start, *snapshot.seekTime) << "segments moved to the chunk's place";
            // seek counts samples, so a chunk at 23.4 s starts at sample 374400. The -1 allows for
            // rounding when the float seekTime is multiplied by 16000 and truncated.
            EXPECT_GE(segment.seek, static_cast<std::int64_t>(*snapshot.seekTime * 16000) - 1);
        }
    }
    EXPECT_EQ(*results.front()->snapshot().seekTime, 0.0f);
    // The first chunk ends in the pause, within one window.
    EXPECT_FALSE(results[1]->snapshot().segments.empty()) << "the offsets above were checked on something";
    const float second = *results[1]->snapshot().seekTime;
    // A second chunk after 22 s shows the split did not come before the pause. The 30 s bound is
    // the one-window limit on the first chunk.
    EXPECT_GT(second, 22.0f);
    EXPECT_LE(second, 30.0f);
}

// The default compute units run the fast path (bfloat16 matrix products), CPU only runs the
// float32 reference path; a greedy transcription gives the same tokens on both.
TEST_F(AuralisModel, FastAndReferencePathsTranscribeTheSameTokens)
{
    // Without BF16 support both engines would take the same float32 path, and the comparison would
    // show nothing.
    if (!auralis::runtime::cpuFeatures().avx512bf16) {
        GTEST_SKIP() << "this processor has no AVX512_BF16, so every compute-unit choice runs the float32 path";
    }
    auto referenceConfig = localConfig();
    // cpuOnly for all three stages selects the float32 reference path; the second engine keeps the
    // default compute units.
    referenceConfig.computeOptions = ModelComputeOptions(MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly);
    auto reference = runAwaitable(Auralis::create(referenceConfig));
    auto fast = runAwaitable(Auralis::create(localConfig()));
    DecodingOptionsArguments arguments;
    arguments.sampleLength = 24;
    arguments.temperatureFallbackCount = 0;
    const DecodingOptions options(arguments);
    const auto samples = toneBursts(5.0);
    const auto expected = runAwaitable(reference->transcribe(samples, options)).at(0)->snapshot();
    const auto actual = runAwaitable(fast->transcribe(samples, options)).at(0)->snapshot();
    // Counts tokens across all segments so the final check can show the decoding produced more
    // than a prompt.
    std::size_t tokens = 0;
    ASSERT_EQ(actual.segments.size(), expected.segments.size());
    for (std::size_t i = 0; i < expected.segments.size(); ++i) {
        EXPECT_EQ(actual.segments[i].tokens, expected.segments[i].tokens) << "segment " << i;
        tokens += expected.segments[i].tokens.size();
    }
    EXPECT_GT(tokens, 4u) << "the greedy decoding should go past the prompt";
    EXPECT_EQ(actual.text, expected.text);
}

TEST_F(AuralisModel, BatchesKeepTheirOrderAndRefuseUnbalancedLists)
{
    auto engine = runAwaitable(Auralis::create(localConfig()));
    DecodingOptionsArguments arguments;
    arguments.sampleLength = 8;
    arguments.temperatureFallbackCount = 0;
    const DecodingOptions options(arguments);
    // Three arrays against two option sets: the whole call yields a single error outcome instead
    // of one outcome per input.
    const auto unbalanced = runAwaitable(engine->transcribeWithOptions(
        {toneBursts(2), toneBursts(2), toneBursts(2)}, {options, options}));
    ASSERT_EQ(unbalanced.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(unbalanced[0]));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(unbalanced[0]));
    } catch (const WhisperError& error) {
        // The exact description text is part of what is checked.
        EXPECT_EQ(error.description(), "The number of audio arrays and decoding options must be balanced.");
    }
    // One worker handles both inputs, and the outcomes must still come back in input order, told
    // apart by their lengths of 2 s and 3 s.
    arguments.concurrentWorkerCount = 1;
    const auto outcomes = runAwaitable(engine->transcribeWithOptions(
        {toneBursts(2), toneBursts(3)}, {DecodingOptions(arguments), DecodingOptions(arguments)}));
    ASSERT_EQ(outcomes.size(), 2u);
    // std::get<0> throws std::bad_variant_access if an outcome holds an exception instead of
    // results, and that fails the test.
    const auto& first = std::get<0>(outcomes[0]);
    const auto& second = std::get<0>(outcomes[1]);
    EXPECT_DOUBLE_EQ(first[0]->timings().inputAudioSeconds, 2.0);
    EXPECT_DOUBLE_EQ(second[0]->timings().inputAudioSeconds, 3.0);
}

TEST_F(AuralisModel, PathBatchesGiveEachFileItsOwnOutcome)
{
    hushnote::testing::TemporaryDirectory directory;
    const auto twoSeconds = directory.path() / "two.wav";
    const auto oneSecond = directory.path() / "one.wav";
    // 16 kHz mono 16-bit PCM, the same rate as toneBursts, so the durations read back as 2.0 s and
    // 1.0 s.
    writeAudioFile(twoSeconds, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, toneBursts(2));
    writeAudioFile(oneSecond, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, toneBursts(1));
    // The missing file sits between two good files, to show that a failure in the middle neither
    // shifts nor stops the others.
    const std::vector<fs::path> paths {twoSeconds, directory.path() / "missing.wav", oneSecond};
    DecodingOptionsArguments arguments;
    arguments.sampleLength = 8;
    arguments.temperatureFallbackCount = 0;
    const DecodingOptions options(arguments);
    auto engine = runAwaitable(Auralis::create(localConfig()));

    const auto outcomes = runAwaitable(engine->transcribeWithResults(paths, options));
    ASSERT_EQ(outcomes.size(), 3u);
    // Index 0 means the variant holds results, not an exception_ptr.
    ASSERT_EQ(outcomes[0].index(), 0u);
    EXPECT_DOUBLE_EQ(std::get<0>(outcomes[0]).at(0)->timings().inputAudioSeconds, 2.0);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1]));
    // Any std::exception is accepted; no particular error type is required for a missing file.
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcomes[1])), std::exception);
    ASSERT_EQ(outcomes[2].index(), 0u);
    EXPECT_DOUBLE_EQ(std::get<0>(outcomes[2]).at(0)->timings().inputAudioSeconds, 1.0);

    // The plain batch form keeps the places and reports the failure in the engine's log.
    LogCapture log(LogLevel::error);
    // This overload returns optionals. A failed path becomes an empty optional, and its error goes
    // to the log instead of the result.
    const auto results = runAwaitable(engine->transcribe(paths, options));
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].has_value());
    EXPECT_DOUBLE_EQ(results[0]->at(0)->timings().inputAudioSeconds, 2.0);
    EXPECT_FALSE(results[1].has_value());
    ASSERT_TRUE(results[2].has_value());
    // The same file with the same options gives the same text through both batch forms.
    EXPECT_EQ(results[2]->at(0)->text(), std::get<0>(outcomes[2]).at(0)->text());
    EXPECT_TRUE(log.containsPrefix(LogLevel::error, "Transcription failed: "));

    // The array form of the same 1 s clip gives the same text as the path form, so reading it from
    // a WAV file changes nothing in the result.
    const auto arrays = runAwaitable(engine->transcribe(std::vector<std::vector<float>> {toneBursts(1)}, options));
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_TRUE(arrays[0].has_value());
    EXPECT_EQ(arrays[0]->at(0)->text(), results[2]->at(0)->text());
}

// Decisions about speech and silence on a model whose decoder says a script whatever it hears.
class AuralisScripted : public ::testing::Test {
protected:
    // Passed as the first prediction in AnUnsureLanguageGuessKeepsTheGreedyResult.
    static constexpr std::int64_t kEnglish = 50259;

    static std::vector<std::int64_t> words(const std::string& text)
    {
        // Builds a new tokenizer from the 51865-token test vocabulary on every call and encodes
        // the text with it.
        return BPETokenizer::fromJson(hushnote::testing::whisperTestTokenizerJson(51865))->encode(text);
    }

    // The transcript [<|0.00|>, text, <|endSeconds|>, end] after `first`, the prediction at
    // <|startoftranscript|>; text tokens at `textLogit` (none: certain).
    static std::vector<hushnote::testing::ScriptedPrediction> script(hushnote::testing::ScriptedPrediction first,
        const std::vector<std::int64_t>& text, double endSeconds, std::optional<float> textLogit = std::nullopt)
    {
        // Starts from the plain English transcript and replaces only its first prediction.
        auto predictions = hushnote::testing::ScriptedWhisperModel::englishTranscript(text, endSeconds, textLogit);
        predictions[0] = first;
        return predictions;
    }

    static std::vector<std::shared_ptr<TranscriptionResult>> transcribe(
        const hushnote::testing::ScriptedWhisperModel& model, std::vector<float> samples)
    {
        // A fresh engine with default decoding options for each call, so every scripted test runs
        // against the default thresholds.
        AuralisConfig config;
        config.modelFolder = model.modelFolder().string();
        auto engine = runAwaitable(Auralis::create(config));
        return runAwaitable(engine->transcribe(std::move(samples), DecodingOptions{}));
    }
};

TEST_F(AuralisScripted, HalfASecondOfSpeechIsTranscribed)
{
    // (The test vocabulary spells few words as one token; " the" is one.)
    const hushnote::testing::ScriptedWhisperModel model(
        hushnote::testing::ScriptedWhisperModel::englishTranscript(words(" the cat"), 0.4));
    // 0.5 s is 8000 samples, much shorter than a 30 s window; the 0.4 s end timestamp falls inside
    // the audio.
    const auto results = transcribe(model, toneBursts(0.5));
    ASSERT_EQ(results.size(), 1u);
    // The leading space of " the cat" is absent from the result text.
    EXPECT_EQ(results[0]->text(), "the cat");
}

TEST_F(AuralisScripted, SilenceTheModelDoubtsIsSkippedButConfidentWordsAreKept)
{
    // Two seconds of zeros at 16 kHz.
    const std::vector<float> silence(32000, 0.0f);
    // <|nospeech|> is certain after <|startoftranscript|>; the words that follow are guesses
    // at e^8 against 51864 others (log-probability -2.9 each).
    const hushnote::testing::ScriptedWhisperModel doubtful(
        hushnote::testing::ScriptedWhisperModel::heardAsSilence(words(" thank you"), 1.0, 8.0f));
    // An average log-probability of -2.9 is below the default logProbThreshold of -1.0 and
    // no-speech is certain, so the window counts as silence and is dropped.
    const auto skipped = transcribe(doubtful, silence);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]->text(), "");
    EXPECT_TRUE(skipped[0]->segments().empty());

    const hushnote::testing::ScriptedWhisperModel confident(
        hushnote::testing::ScriptedWhisperModel::heardAsSilence(words(" thank you"), 1.0, std::nullopt));
    // Certain text tokens put the average log-probability near 0, above the threshold, so the
    // words stay even though no-speech is above 0.99.
    const auto kept = transcribe(confident, silence);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->text(), "thank you");
    ASSERT_FALSE(kept[0]->segments().empty());
    EXPECT_GT(kept[0]->segments()[0].noSpeechProb, 0.99f);
}

TEST_F(AuralisScripted, AnUnsureLanguageGuessKeepsTheGreedyResult)
{
    // English at e^9 against 51864 others (log-probability -2.0) after <|startoftranscript|>:
    // the prompt forces English anyway, so the greedy transcript stands.
    const hushnote::testing::ScriptedWhisperModel model(script({kEnglish, 9.0f}, words(" the cat"), 1.0));
    const auto results = transcribe(model, toneBursts(2.0));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->text(), "the cat");
    const auto segments = results[0]->segments();
    ASSERT_EQ(segments.size(), 1u);
    // Temperature 0 and zero fallbacks show that the unsure language guess caused no retry.
    EXPECT_EQ(segments[0].temperature, 0.0f);
    EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, 0);
}

TEST_F(AuralisScripted, AWindowEndingInATimestampIsDoneAndTheTailIsTranscribed)
{
    // Every window says "the cat" and closes at 1.00 s: nothing follows, so the next window
    // starts after this one (not at 1.00 s), and the last half second is a window of its own.
    const hushnote::testing::ScriptedWhisperModel model(
        hushnote::testing::ScriptedWhisperModel::englishTranscript(words(" the cat"), 1.0));
    // 30.5 s is 488000 samples: one full 480000-sample window plus an 8000-sample tail.
    const auto results = transcribe(model, toneBursts(30.5));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->timings().totalDecodingWindows, 2);
    const auto segments = results[0]->segments();
    ASSERT_EQ(segments.size(), 2u);
    // The second window starts at sample 480000, where the first window ends, not at sample 16000
    // where its closing 1.00 s timestamp lies.
    EXPECT_EQ(segments[1].seek, 480000);
    EXPECT_EQ(results[0]->text(), "the cat the cat");
}

TEST_F(AuralisScripted, WordTimesFallInsideTheAudioAndInOrder)
{
    // Two seconds of audio in a 30-second window: the words are aligned on those two seconds,
    // not on the padding after them.
    const hushnote::testing::ScriptedWhisperModel model(
        hushnote::testing::ScriptedWhisperModel::englishTranscript(words(" the cat sat on the mat"), 1.8));
    AuralisConfig config;
    config.modelFolder = model.modelFolder().string();
    auto engine = runAwaitable(Auralis::create(config));
    DecodingOptionsArguments arguments;
    // The test builds its own engine because word timestamps must be turned on, which the
    // fixture's transcribe helper does not do.
    arguments.wordTimestamps = true;
    const auto results = runAwaitable(engine->transcribe(toneBursts(2.0), DecodingOptions(arguments)));
    ASSERT_EQ(results.size(), 1u);
    const auto allWords = results[0]->allWords();
    ASSERT_GE(allWords.size(), 3u);
    float previousStart = 0;
    for (const auto& word : allWords) {
        EXPECT_GE(word.start, previousStart) << word.word;
        EXPECT_LE(word.start, word.end) << word.word;
        // No word may end past 2.0 s, the length of the audio, even though the padded window runs
        // to 30 s.
        EXPECT_LE(word.end, 2.0f) << word.word;
        previousStart = word.start;
    }
}

TEST(Auralis, CreationAndLoadingFailures)
{
    // No folder and no load request: an unloaded engine.
    const auto idle = runAwaitable(Auralis::create(AuralisConfig{}));
    EXPECT_EQ(idle->modelState(), ModelLoadState::unloaded);
    try {
        runAwaitable(idle->loadModels(false));
        ADD_FAILURE() << "loaded without a folder";
    } catch (const WhisperError& error) {
        // Loading without a folder fails with modelsUnavailable and this exact message.
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::modelsUnavailable, "Model folder is not set."));
    }

    hushnote::testing::TemporaryDirectory directory;
    const auto folder = directory.path() / "model";
    // The mel stage is a compiled .mlmodelc folder and the encoder is a package whose
    // model.mlmodel lies under Data/com.apple.CoreML; no decoder exists.
    fs::create_directories(folder / "MelSpectrogram.mlmodelc");
    fs::create_directories(folder / "AudioEncoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel");
    // The decoder is reported at its .mlmodelc path even though nothing exists there.
    const auto locations = Auralis::modelLocations(folder);
    EXPECT_EQ(locations[0], folder / "MelSpectrogram.mlmodelc");
    EXPECT_EQ(locations[1], folder / "AudioEncoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel");
    EXPECT_EQ(locations[2], folder / "TextDecoder.mlmodelc");

    AuralisConfig config;
    config.modelFolder = folder.string();
    try {
        // Creating from this folder fails, and the error names the path of the missing decoder.
        runAwaitable(Auralis::create(config));
        ADD_FAILURE() << "created from an incomplete folder";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::modelsUnavailable,
                             "Model file not found at " + (folder / "TextDecoder.mlmodelc").string()));
    }
    config.load = false;
    auto engine = runAwaitable(Auralis::create(config));
    EXPECT_THROW(runAwaitable(engine->loadModels(false)), WhisperError);
    // A failed load leaves the reported state at loading.
    EXPECT_EQ(engine->modelState(), ModelLoadState::loading);

    AuralisConfig download;
    // A config that asks only for a download, with nothing else set, fails at create.
    download.download = true;
    EXPECT_THROW(runAwaitable(Auralis::create(download)), WhisperError);
}

TEST(Auralis, DetectsTheVariantFromVocabularyAndEncoderWidth)
{
    struct Case {
        std::int64_t logits;
        std::int64_t encoder;
        ModelVariant expected;
    };
    // A vocabulary of 51864 gives English-only variants and 51865 multilingual ones, with the size
    // chosen by encoder width. 51866 gives largev3 at any width. An unknown width gives base
    // (baseEn for 51864 at 1280), and an unknown vocabulary such as 1000 also gives base.
    const Case cases[] = {
        {51864, 384, ModelVariant::tinyEn}, {51864, 512, ModelVariant::baseEn}, {51864, 768, ModelVariant::smallEn},
        {51864, 1024, ModelVariant::mediumEn}, {51864, 1280, ModelVariant::baseEn}, {51865, 384, ModelVariant::tiny},
        {51865, 512, ModelVariant::base}, {51865, 768, ModelVariant::small}, {51865, 1024, ModelVariant::medium},
        {51865, 1280, ModelVariant::largev2}, {51865, 640, ModelVariant::base}, {51865, 100, ModelVariant::base},
        {51866, 64, ModelVariant::largev3}, {51866, 1280, ModelVariant::largev3}, {1000, 384, ModelVariant::base},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Auralis::detectVariant(c.logits, c.encoder), c.expected) << c.logits << " " << c.encoder;
    }
}

} // namespace
} // namespace auralis
