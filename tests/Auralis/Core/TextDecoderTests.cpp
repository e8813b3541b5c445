/*
 * Exercises TextDecoder against a scripted model that replays fixed logits, one ScriptedStep per
 * prediction, with a small table tokenizer that turns ids into text. The Decoding fixture connects
 * decoder and tokenizer, creates DecodingInputs on the first decode, runs one window through
 * decodeText with a greedy sampler, and then waits for the progress callbacks that run apart from
 * the loop. The tests check how inputs are sized, prefilled and reset, how the prompt is forced
 * and samples are kept, and the token filters, fallback reasons, progress reports and early stop.
 * They also cover alignment and KV cache writes, rejected requests, and single-step language
 * detection.
 */
#include "Auralis/Core/TextDecoder.h"

#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/LogCapture.h"
#include "tests/Auralis/Support/ReferenceData.h"
#include "tests/Auralis/Support/ScriptedDecoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

namespace auralis {
namespace {

using namespace auralis::testing;

// Plain text ids, which the fixture's table tokenizer turns into " Hello" and " world".
constexpr std::int64_t kHello = 100;
constexpr std::int64_t kWorld = 200;

// A step that makes `token` the certain choice.
ScriptedStep certain(std::int64_t token)
{
    // A step with one candidate gives it all the probability, so its log probability is 0; that is
    // why the tests expect log probabilities of 0 for steps built with this helper.
    return {{{token, 10.0f}}};
}

// Test fixture that pairs a scripted decoder with a table tokenizer and keeps one set of decoder
// inputs across decode calls.
struct Decoding {
    // Steps are replayed in order, one per prediction; multilingual sets the model flag that
    // prefill reads, and alignment makes the scripted decoder emit alignment weights.
    explicit Decoding(std::vector<ScriptedStep> steps, bool multilingual = false, bool alignment = false)
        : decoder(std::make_shared<ScriptedTextDecoder>(std::move(steps), alignment)),
          tokenizer(std::make_shared<TableTokenizer>(std::map<std::int64_t, std::string>{{kHello, " Hello"}, {kWorld, " world"}}))
    {
        // decodeText needs a tokenizer; the rejection test clears it afterwards to get
        // tokenizerUnavailable.
        decoder->setTokenizer(tokenizer);
        decoder->setIsModelMultilingual(multilingual);
    }

    // prompt only takes effect when the inputs are created here, so a second call on the same
    // fixture continues on the existing caches and ignores it.
    DecodedWindow decode(const DecodingOptions& options, std::vector<std::int64_t> prompt = {kStartOfTranscript},
        TranscriptionCallback callback = {}, float temperature = 0)
    {
        // Inputs are created only when missing, so a test can build and alter d.inputs first (as
        // the short-sample case does with cacheLength) and its state is kept.
        if (!inputs) {
            inputs = decoder->prepareDecoderInputs({kStartOfTranscript});
            inputs->initialPrompt() = std::move(prompt);
        }
        // kEnd is given to the sampler as the end token, and the float temperature is converted to
        // half precision for it.
        GreedyTokenSampler sampler(runtime::Float16::fromFloat(temperature), kEnd, options);
        // decodeText is awaitable; runAwaitable makes the call synchronous so the returned window
        // can be checked directly.
        auto window = runAwaitable(decoder->decodeText(scriptedEncoderOutput(), inputs, sampler, options, callback));
        // Progress callbacks run apart from the decoding loop, so without this wait a test could
        // read what its callback recorded before the callback has run.
        decoder->waitForProgressCallbacks();
        return window;
    }

    std::shared_ptr<ScriptedTextDecoder> decoder;
    std::shared_ptr<TableTokenizer> tokenizer;
    // Null until the first decode, unless a test sets it beforehand.
    std::shared_ptr<DecodingInputs> inputs;
};

// Only withoutTimestamps is set; every other option keeps its default, including suppressBlank and
// suppressTokens, which the filter test turns off on purpose.
DecodingOptions withoutTimestamps()
{
    DecodingOptionsArguments arguments;
    arguments.withoutTimestamps = true;
    return DecodingOptions(arguments);
}

TEST(TextDecoder, PrepareCreatesInputsSizedFromTheModel)
{
    Decoding d({certain(kEnd)});
    const auto inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
    // The scripted model has 4 cache channels and a 224-token context; 224 also bounds the
    // decoding loop and the number of alignment rows.
    EXPECT_EQ(inputs->keyCache.shape(), (std::vector<std::int64_t>{1, 4, 1, 224}));
    EXPECT_EQ(inputs->alignmentWeights.shape(), (std::vector<std::int64_t>{224, 16}));
    // Only slot 0 is open for the first cache write; a padding value of 0 lets a position be
    // attended to, and -10000 masks it out.
    EXPECT_EQ(inputs->kvCacheUpdateMask.value(0), 1);
    EXPECT_EQ(inputs->kvCacheUpdateMask.value(1), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.value(0), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.value(223), -10000);
    EXPECT_EQ(inputs->initialPrompt(), std::vector<std::int64_t>{kStartOfTranscript});

    // A default-constructed decoder has no model, so the cache embedding size cannot be read and
    // preparation throws.
    TextDecoder unloaded;
    try {
        unloaded.prepareDecoderInputs({kStartOfTranscript});
        FAIL() << "prepared without a model";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, "Unable to determine kvCacheEmbedDim"));
    }
}

TEST(TextDecoder, PrefillBuildsTheForcedPrompt)
{
    struct Case {
        const char* name;
        bool multilingual;
        DecodingOptionsArguments arguments;
        std::vector<std::int64_t> expected;
    };
    DecodingOptionsArguments german;
    german.language = "de";
    // The previous-text prompt ends with the end token, yet the expected prompt holds only 10 and
    // 20 after kStartOfPrevious, so prefill drops that end token.
    german.promptTokens = std::vector<std::int64_t>{10, 20, kEnd};
    DecodingOptionsArguments translateNoTimestamps;
    translateNoTimestamps.task = DecodingTask::translate;
    translateNoTimestamps.withoutTimestamps = true;
    // "xx" is no known language; the expected prompt shows kEnglish in its place.
    translateNoTimestamps.language = "xx";
    DecodingOptionsArguments prefix;
    // 200 prefix ids, of which the expected prompt keeps only the last 112, after sot and the 0.00
    // s timestamp.
    prefix.prefixTokens = std::vector<std::int64_t>(200, 7);
    std::vector<std::int64_t> prefixed{kStartOfTranscript, kTimeBegin};
    prefixed.insert(prefixed.end(), 112, 7);
    const Case cases[] = {
        {"multilingual German with a previous-text prompt", true, german,
            {kStartOfPrevious, 10, 20, kStartOfTranscript, kGerman, kTranscribe, kTimeBegin}},
        {"unknown language falls back to English", true, translateNoTimestamps,
            {kStartOfTranscript, kEnglish, kTranslate, kNoTimestamps}},
        {"English-only model has no language or task", false, {}, {kStartOfTranscript, kTimeBegin}},
        {"prefix keeps its last 112 ids", false, prefix, prefixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding d({certain(kEnd)}, c.multilingual);
        std::shared_ptr<DecodingInputsType> inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
        // Prefill returns the inputs it filled, so the result replaces the pointer.
        inputs = runAwaitable(d.decoder->prefillDecoderInputs(inputs, DecodingOptions(c.arguments)));
        EXPECT_EQ(inputs->initialPrompt(), c.expected);
    }
}

TEST(TextDecoder, ResetReopensTheFirstSlotOnly)
{
    Decoding d({certain(kEnd)});
    const auto inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
    // Opens the first ten slots in both masks, as a decoded window would, so that reset has
    // something to close.
    for (std::size_t p = 0; p < 10; ++p) {
        inputs->kvCacheUpdateMask.setValue(p, 1);
        inputs->decoderKeyPaddingMask.setValue(p, 0);
    }
    inputs->cacheLength().setValue(0, 7);
    inputs->keyCache.setValue(0, 3);
    // reset takes the context length used; it returns cacheLength to 0 and leaves slot 0 as the
    // only open slot, as on fresh inputs.
    inputs->reset(5);
    EXPECT_EQ(inputs->cacheLength().value(0), 0);
    EXPECT_EQ(inputs->kvCacheUpdateMask.value(0), 1);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.value(0), 0);
    for (std::size_t p = 1; p < 5; ++p) {
        EXPECT_EQ(inputs->kvCacheUpdateMask.value(p), 0) << p;
        EXPECT_EQ(inputs->decoderKeyPaddingMask.value(p), -10000) << p;
    }
    // Slots from n on are closed too (a window may have opened one past its context); the
    // caches are left alone.
    EXPECT_EQ(inputs->kvCacheUpdateMask.value(5), 0);
    EXPECT_EQ(inputs->decoderKeyPaddingMask.value(5), -10000);
    EXPECT_EQ(inputs->keyCache.value(0), 3);
}

TEST(TextDecoder, ForcesThePromptAndKeepsTokensSampledAfterIt)
{
    // Prompt of four tokens: iterations 0 to 2 feed the prompt and discard their samples.
    Decoding d({certain(kWorld), certain(kWorld), certain(kWorld), certain(kHello), certain(kWorld), certain(kEnd)});
    // With a four-token prompt the three certain(kWorld) steps are thrown away, so Hello, World
    // and the end come from the fourth to sixth steps.
    const auto window = d.decode(withoutTimestamps(), {kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps});
    // The end token is never fed back; only the prompt and the two kept samples reach the model,
    // at positions 0 to 5.
    EXPECT_EQ(d.decoder->fedTokens,
        (std::vector<std::int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps, kHello, kWorld}));
    EXPECT_EQ(d.decoder->fedPositions, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(window.result.tokens,
        (std::vector<std::int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps, kHello, kWorld, kEnd}));
    EXPECT_EQ(window.result.text, "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello world<|endoftext|>");
    ASSERT_TRUE(window.result.timings);
    // Six loops, one per scripted step, but only five cache updates, because the step that samples
    // the end token writes nothing.
    EXPECT_EQ(window.result.timings->totalDecodingLoops, 6);
    EXPECT_EQ(window.result.timings->totalKVUpdateRuns, 5);
    // Cache slot i holds the entries of the step at position i; slot 5 (the end step) is not kept.
    for (std::size_t slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(d.inputs->keyCache.value(slot), static_cast<double>(slot + 1)) << slot;
        // 224 * 3 + slot reads the fourth of the four channels, so the column is written into
        // every channel and not only the first.
        EXPECT_EQ(d.inputs->valueCache.value(224 * 3 + slot), static_cast<double>(slot + 1)) << slot;
    }
    EXPECT_EQ(d.inputs->keyCache.value(5), 0);
    // After five kept steps the open slot has moved to 5 (mask 1, padding 0) and slot 4 is closed
    // again, so the update mask moves one slot per step.
    EXPECT_EQ(d.inputs->decoderKeyPaddingMask.value(5), 0);
    EXPECT_EQ(d.inputs->kvCacheUpdateMask.value(5), 1);
    EXPECT_EQ(d.inputs->kvCacheUpdateMask.value(4), 0);
    EXPECT_EQ(window.result.language, "en");
    // The language comes from the forced <|en|> token of the prompt.
    EXPECT_EQ(window.result.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
    EXPECT_FALSE(window.result.fallback.has_value());
}

TEST(TextDecoder, OnlyStartOfTranscriptLetsTheModelChooseEverything)
{
    Decoding d({certain(kEnglish), certain(kTranscribe), certain(kHello), certain(kEnd)});
    DecodingOptionsArguments arguments;
    arguments.withoutTimestamps = true;
    // Without the prefill prompt, and with only sot forced, the model samples the language and the
    // task itself.
    arguments.usePrefillPrompt = false;
    const auto window = d.decode(DecodingOptions(arguments));
    EXPECT_EQ(window.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kHello, kEnd}));
    // The language is read from the sampled kEnglish token; its certain step gives a log
    // probability of 0.
    EXPECT_EQ(window.result.language, "en");
    ASSERT_EQ(window.result.languageProbs.size(), 1u);
    EXPECT_NEAR(window.result.languageProbs.at("en"), 0.0f, 1e-3);
}

TEST(TextDecoder, ReplacesATimestampPromptEndingByTheSampledTimestamp)
{
    LogCapture log;
    // Token id of the 0.40 s timestamp, taken from the support helper.
    const auto sampled = timestamp(0.40);
    // Step 0 (forcing sot) samples a timestamp; the prompt's 0.00 s is then replaced by it.
    Decoding d({certain(sampled), certain(kHello), certain(kEnd)});
    DecodingOptionsArguments arguments;
    arguments.noSpeechThreshold = std::nullopt;
    const auto window = d.decode(DecodingOptions(arguments), {kStartOfTranscript, kTimeBegin});
    // kTimeBegin from the prompt is never fed; the sampled timestamp takes its place at position
    // 1.
    EXPECT_EQ(d.decoder->fedTokens, (std::vector<std::int64_t>{kStartOfTranscript, sampled, kHello}));
    EXPECT_EQ(window.result.tokens.at(1), sampled);
    // The replacement is logged at debug level with the prompt index it skipped.
    EXPECT_TRUE(log.containsPrefix(LogLevel::debug, "Skipping prompt tokenIndex: 1, token: " + std::to_string(sampled)));
}

TEST(TextDecoder, CompletionAtTheFirstStepStillEndsWithTheEndToken)
{
    Decoding d({certain(kEnd)});
    const auto window = d.decode(withoutTimestamps());
    EXPECT_EQ(window.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kEnd}));
    // One log-probability map per token, sot included; the end token's entry holds 0 from its
    // certain step.
    ASSERT_EQ(window.result.tokenLogProbs.size(), 2u);
    EXPECT_EQ(window.result.tokenLogProbs[1], (std::map<std::int64_t, float>{{kEnd, 0.0f}}));
}

TEST(TextDecoder, LoopStopsAtIndex223WhateverTheSampleLength)
{
    // The single step is reused for every prediction, so only the context limit can end this
    // window.
    Decoding d({certain(kHello)});
    DecodingOptionsArguments arguments;
    arguments.withoutTimestamps = true;
    arguments.sampleLength = 448;
    // Hundreds of repeated Hello tokens compress very well; turning the threshold off keeps that
    // check out of the result.
    arguments.compressionRatioThreshold = std::nullopt;
    const auto window = d.decode(DecodingOptions(arguments));
    // Positions 0 to 222 are fed (223 predictions); the sample at index 223 is not kept, and the
    // end token takes its place.
    EXPECT_EQ(d.decoder->fedPositions.back(), 222);
    // sot, 222 Hello tokens and the end token make 224, the full context, even though sampleLength
    // asked for 448.
    EXPECT_EQ(window.result.tokens.size(), 224u);
    EXPECT_EQ(window.result.tokens.back(), kEnd);
}

TEST(TextDecoder, AnUnlikelyFirstTokenStopsTheWindowOnlyAtTheFirstStep)
{
    // Eight equal candidates: the first wins at temperature 0 with log(1/8) = -2.08 < -1.5.
    std::map<std::int64_t, float> spread;
    for (std::int64_t t = 0; t < 8; ++t) {
        spread[t] = 0.0f;
    }
    Decoding first({ScriptedStep{spread}, certain(kEnd)});
    const auto stopped = first.decode(withoutTimestamps());
    // The window is cut to sot plus the end token, and only sot was ever fed, so the second step
    // never runs.
    EXPECT_EQ(stopped.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kEnd}));
    ASSERT_TRUE(stopped.result.fallback);
    EXPECT_TRUE(stopped.result.fallback->needsFallback);
    EXPECT_EQ(stopped.result.fallback->fallbackReason, "firstTokenLogProbThreshold");
    EXPECT_EQ(first.decoder->fedTokens.size(), 1u);

    // The same spread later in the window has no effect.
    Decoding later({certain(kHello), ScriptedStep{spread}, certain(kEnd)});
    const auto kept = later.decode(withoutTimestamps());
    // Later in the window the tied step just yields token 0, the lowest id, and decoding goes on.
    EXPECT_EQ(kept.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kHello, 0, kEnd}));
    EXPECT_FALSE(kept.result.fallback.has_value());
}

TEST(TextDecoder, JudgesWhatTheModelChoseNotTheForcedPrompt)
{
    // Step 0 (after <|startoftranscript|>) is where the model says how likely silence is and
    // which language it hears; both are forced away by the prompt, so the English guess at
    // 30 % must not count as an unlikely first token, and <|nospeech|>'s 70 % is read before
    // the filters forbid it.
    constexpr std::int64_t kNoSpeech = 50362;
    // The logits are given as log probabilities, so softmax turns them back into 70 % and 30 %.
    Decoding d({ScriptedStep{{{kNoSpeech, std::log(0.7f)}, {kEnglish, std::log(0.3f)}}}, certain(kTranscribe),
        certain(kNoTimestamps), ScriptedStep{{{kHello, std::log(0.6f)}, {kWorld, std::log(0.4f)}}},
        ScriptedStep{{{kEnd, std::log(0.6f)}, {kWorld, std::log(0.4f)}}}});
    const auto window = d.decode(withoutTimestamps(), {kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps});
    EXPECT_EQ(window.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps, kHello, kEnd}));
    // The no-speech probability is read from the raw logits of step 0, before forcing and the
    // filters apply.
    EXPECT_NEAR(window.result.noSpeechProb, 0.7f, 1e-3);
    // Hello and the end token, each at 60 %: the prompt's zeros do not dilute it.
    EXPECT_NEAR(window.result.avgLogProb, std::log(0.6f), 1e-3);
    // Silence with an average above -1: not a fallback, and not skipped either.
    ASSERT_TRUE(window.result.fallback);
    // The silence reason is recorded without asking for a fallback.
    EXPECT_FALSE(window.result.fallback->needsFallback);
    EXPECT_EQ(window.result.fallback->fallbackReason, "silence");
}

TEST(TextDecoder, FirstSampledTokenIsNeitherBlankNorEndNorNonSpeech)
{
    constexpr std::int64_t kParenthesis = 300;
    constexpr std::int64_t kSpace = 220;
    const std::vector<std::int64_t> prompt{kStartOfTranscript, kEnglish, kTranscribe, kNoTimestamps};
    // What the model would like first: the end token, a blank, then "(" and the task token;
    // Hello comes last.
    const ScriptedStep eager{{{kEnd, 4.0f}, {kSpace, 3.0f}, {kParenthesis, 2.0f}, {kTranscribe, 1.5f}, {kHello, 1.0f}}};
    // Builds its own decoder, because its tokenizer table must know "(" and the blank so that the
    // filters can classify them.
    const auto decodeWith = [&](const DecodingOptions& options) {
        auto decoder = std::make_shared<ScriptedTextDecoder>(
            std::vector<ScriptedStep>{certain(kWorld), certain(kWorld), certain(kWorld), eager, certain(kEnd)});
        decoder->setTokenizer(std::make_shared<TableTokenizer>(
            std::map<std::int64_t, std::string>{{kHello, " Hello"}, {kParenthesis, " ("}, {kSpace, " "}}));
        decoder->setIsModelMultilingual(true);
        auto inputs = decoder->prepareDecoderInputs({kStartOfTranscript});
        inputs->initialPrompt() = prompt;
        GreedyTokenSampler sampler(runtime::Float16::fromFloat(0), kEnd, options);
        return runAwaitable(decoder->decodeText(scriptedEncoderOutput(), inputs, sampler, options, {})).result.tokens;
    };
    auto expected = prompt;
    expected.insert(expected.end(), {kHello, kEnd});
    // With the default filters the end token, the blank, "(" and the task token are all removed at
    // the first sampled step, and Hello, the lowest, wins.
    EXPECT_EQ(decodeWith(withoutTimestamps()), expected);

    // Without suppression the window would end before it began.
    DecodingOptionsArguments unfiltered;
    unfiltered.withoutTimestamps = true;
    unfiltered.suppressBlank = false;
    // An empty list turns off the non-speech and special suppression that the default list gives.
    unfiltered.suppressTokens = std::vector<std::int64_t>{};
    auto empty = prompt;
    empty.push_back(kEnd);
    // Unfiltered, the end token has the highest logit and closes the window with no text.
    EXPECT_EQ(decodeWith(DecodingOptions(unfiltered)), empty);
}

TEST(TextDecoder, NonSpeechTokensOfTheRealVocabulary)
{
    // The text tokens the multilingual Whisper models are published to suppress (their
    // generation config lists these below <|endoftext|>).
    const std::vector<std::int64_t> published{1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90,
        91, 92, 93, 359, 503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253, 3268, 3536,
        3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
        15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302,
        32470, 36865, 42863, 47425, 49870, 50254};
    // The reference multilingual tokenizer that the support data provides.
    const auto& tokenizer = referenceWrapper("multilingual");
    const auto tokens = TextDecoder::nonSpeechTokens(tokenizer);
    // Equality with the ascending published list shows the result is sorted, which the
    // binary_search below relies on.
    EXPECT_EQ(tokens, published);
    // Ordinary punctuation and words stay.
    for (const auto text : {".", ",", "?", "!", " the", "-", "'"}) {
        // Each text must map to exactly one id, so the membership check tests one token and not a
        // fragment.
        const auto ids = tokenizer.encode(text);
        ASSERT_EQ(ids.size(), 1u) << text;
        EXPECT_FALSE(std::binary_search(tokens.begin(), tokens.end(), ids.front())) << text;
    }
}

TEST(TextDecoder, ResetAfterACappedWindowLeavesTheInputsAsFresh)
{
    // A window that runs to its sample length opens the slot after its last token; the next
    // window must not attend to it.
    Decoding d({certain(kHello)});
    DecodingOptionsArguments arguments;
    arguments.withoutTimestamps = true;
    // A sample length of 25 caps the window early, leaving slot 25 open after the last kept token.
    arguments.sampleLength = 25;
    arguments.compressionRatioThreshold = std::nullopt;
    d.decode(DecodingOptions(arguments));
    // reset(25) must close that extra slot as well as slots 1 to 24.
    d.inputs->reset(25);
    const auto fresh = d.decoder->prepareDecoderInputs({kStartOfTranscript});
    // Every one of the 224 slots in both masks must match newly prepared inputs.
    for (std::size_t p = 0; p < 224; ++p) {
        EXPECT_EQ(d.inputs->decoderKeyPaddingMask.value(p), fresh->decoderKeyPaddingMask.value(p)) << p;
        EXPECT_EQ(d.inputs->kvCacheUpdateMask.value(p), fresh->kvCacheUpdateMask.value(p)) << p;
    }
}

TEST(TextDecoder, TheLoopNeverWaitsForAProgressCallback)
{
    Decoding d({certain(kHello), certain(kHello), certain(kEnd)});
    const auto options = withoutTimestamps();
    auto inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
    GreedyTokenSampler sampler(runtime::Float16::fromFloat(0), kEnd, options);
    // Every callback blocks until the window has been decoded.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    const TranscriptionCallback callback = [&calls, released](const TranscriptionProgress&) {
        ++calls;
        released.wait();
        return std::optional<bool>(true);
    };
    auto decoding = std::async(std::launch::async,
        [&] { return runAwaitable(d.decoder->decodeText(scriptedEncoderOutput(), inputs, sampler, options, callback)); });
    // If the loop waited on a callback it could not finish before release, so the future would
    // still not be ready after 20 seconds.
    const bool finished = decoding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before get and before the fixture waits, so the blocked callbacks and the async
    // task finish even when the check fails.
    release.set_value();
    EXPECT_TRUE(finished) << "the window waited for its progress callback";
    const auto window = decoding.get();
    d.decoder->waitForProgressCallbacks();
    EXPECT_EQ(window.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kHello, kHello, kEnd}));
    // Two Hello tokens give two reports; the step that samples the end token gives none.
    EXPECT_EQ(calls.load(), 2) << "one progress report per kept token";
}

TEST(TextDecoder, ACallbackAnsweringFalseStopsTheWindowButNotDuringPromptForcing)
{
    {
        Decoding d({certain(kHello)});
        // The first step's callback answers only once the second prediction begins, and that
        // prediction waits for the answer: the stop lands at a known step however the threads
        // are scheduled.
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        // The hook gets the prediction index; at the second prediction it opens the gate and then
        // waits for the callbacks, so the false answer is in place before that step ends.
        d.decoder->beforePrediction = [decoder = d.decoder.get(), &gate](std::size_t call) {
            if (call == 1) {
                gate.set_value();
                decoder->waitForProgressCallbacks();
            }
        };
        DecodingOptionsArguments arguments;
        arguments.withoutTimestamps = true;
        arguments.compressionRatioThreshold = std::nullopt;
        std::atomic<int> calls = 0;
        // Waiting on the gate keeps this callback from answering before the second prediction has
        // started.
        const auto window = d.decode(DecodingOptions(arguments), {kStartOfTranscript}, [&calls, open](const TranscriptionProgress& progress) {
            ++calls;
            open.wait();
            EXPECT_EQ(progress.tokens.front(), kStartOfTranscript);
            return std::optional<bool>(false);
        });
        // The flag is read at the end of the step that waited for it.
        EXPECT_EQ(window.result.tokens, (std::vector<std::int64_t>{kStartOfTranscript, kHello, kHello, kEnd}));
        // Only sot and the first Hello were fed; the second Hello was sampled in the step that saw
        // the stop, then the end token was appended.
        EXPECT_EQ(d.decoder->fedTokens.size(), 2u);
        EXPECT_GE(calls.load(), 1);
        // The early-stop actor holds no entry once the window is done, even for an answer that
        // arrives late.
        EXPECT_EQ(d.decoder->earlyStopActor->size(), 0u) << "a late answer does not register the finished window again";
    }
    {
        // Answers false only for progress of the forced steps (the prompt's three tokens):
        // the window still runs to its end, many iterations later.
        std::vector<ScriptedStep> steps{certain(kWorld), certain(kWorld)};
        // Two kWorld steps are thrown away while the three-token prompt is forced, then thirty
        // Hello steps and the end follow.
        steps.insert(steps.end(), 30, certain(kHello));
        steps.push_back(certain(kEnd));
        Decoding d(steps);
        DecodingOptionsArguments arguments;
        arguments.withoutTimestamps = true;
        arguments.compressionRatioThreshold = std::nullopt;
        const auto window = d.decode(DecodingOptions(arguments), {kStartOfTranscript, kEnglish, kTranscribe},
            [](const TranscriptionProgress& progress) { return std::optional<bool>(progress.tokens.size() != 3); });
        // Three prompt tokens and thirty Hello tokens were fed, so the false answers during
        // forcing did not stop the window.
        EXPECT_EQ(d.decoder->fedTokens.size(), 33u);
        EXPECT_EQ(window.result.tokens.size(), 3u + 30u + 1u);
    }
}

TEST(TextDecoder, ProgressCarriesTheTokensTextAndAverageLogProbability)
{
    Decoding d({certain(kHello), certain(kWorld), certain(kEnd)});
    std::mutex mutex;
    std::vector<TranscriptionProgress> seen;
    DecodingOptionsArguments arguments;
    arguments.withoutTimestamps = true;
    // Special tokens are left out of the progress text, so sot does not appear in it.
    arguments.skipSpecialTokens = true;
    d.decode(DecodingOptions(arguments), {kStartOfTranscript}, [&](const TranscriptionProgress& progress) {
        std::lock_guard lock(mutex);
        seen.push_back(progress);
        return std::optional<bool>();
    });
    // One report each for Hello and World; the end token adds none.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tokens, (std::vector<std::int64_t>{kStartOfTranscript, kHello, kWorld}));
    EXPECT_EQ(seen[1].text, " Hello world");
    EXPECT_EQ(seen[1].windowId, 0);
    EXPECT_FALSE(seen[1].temperature.has_value());
    ASSERT_TRUE(seen[1].avgLogprob);
    // Both steps are certain, so the average log probability is 0.
    EXPECT_NEAR(*seen[1].avgLogprob, 0.0f, 1e-3);
    EXPECT_TRUE(seen[1].compressionRatio.has_value());
}

TEST(TextDecoder, WritesAlignmentWeightsIntoTheRowOfTheNextToken)
{
    Decoding d({certain(kHello), certain(kWorld), certain(kEnd)}, false, true);
    const auto window = d.decode(withoutTimestamps());
    ASSERT_TRUE(window.cache && window.cache->alignmentWeights);
    const auto& weights = *window.cache->alignmentWeights;
    // The window's weights share storage with the inputs' array and are not a copy.
    EXPECT_TRUE(weights.sharesStorageWith(d.inputs->alignmentWeights));
    // Row 0 is never written; step k (column k set) lands in row k + 1.
    for (std::size_t c = 0; c < 16; ++c) {
        EXPECT_EQ(weights.value(c), 0) << c;
    }
    // Rows are 16 wide: step 0 sets column 0 in row 1, and step 1 sets column 1 in row 2.
    EXPECT_EQ(weights.value(16 * 1 + 0), 1);
    EXPECT_EQ(weights.value(16 * 2 + 1), 1);
    EXPECT_EQ(weights.value(16 * 2 + 0), 0);
}

TEST(TextDecoder, UpdateKVCacheCopiesOneColumnPerChannelByStrides)
{
    // Caches of 3 channels by 8 positions, and slices of 2 positions that hold 1 to 6 and -1 to
    // -6.
    runtime::MultiArray keys({1, 3, 1, 8}, runtime::MultiArrayDataType::float16, 0);
    runtime::MultiArray values({1, 3, 1, 8}, runtime::MultiArrayDataType::float16, 0);
    runtime::MultiArray keySlice({1, 3, 1, 2}, runtime::MultiArrayDataType::float16, 0);
    runtime::MultiArray valueSlice({1, 3, 1, 2}, runtime::MultiArrayDataType::float16, 0);
    for (std::size_t i = 0; i < 6; ++i) {
        keySlice.setValue(i, static_cast<double>(i + 1));
        valueSlice.setValue(i, -static_cast<double>(i + 1));
    }
    // Offset 5: for channel e, slice column j goes to cache index e * 8 + 5 + j; for example,
    // channel 1's values 3 and 4 land at 13 and 14.
    TextDecoding::updateKVCache(keys, keySlice, values, valueSlice, 5);
    for (std::int64_t e = 0; e < 3; ++e) {
        for (std::int64_t j = 0; j < 2; ++j) {
            const auto at = static_cast<std::size_t>(e * 8 + 5 + j);
            EXPECT_EQ(keys.value(at), static_cast<double>(e * 2 + j + 1));
            EXPECT_EQ(values.value(at), -static_cast<double>(e * 2 + j + 1));
        }
        // The position before the offset in each channel is not touched.
        EXPECT_EQ(keys.value(static_cast<std::size_t>(e * 8 + 4)), 0);
    }
}

TEST(TextDecoder, RejectsRequestsItCannotDecode)
{
    struct Case {
        const char* name;
        std::function<void(Decoding&)> arrange;
        std::vector<std::int64_t> prompt;
        DecodingOptionsArguments arguments;
        WhisperError expected;
    };
    DecodingOptionsArguments shortSample;
    shortSample.withoutTimestamps = true;
    shortSample.sampleLength = 2;
    DecodingOptionsArguments nanTimestamp;
    // NaN fails the 0 to 30 seconds range check and is shown as "nan" in the message.
    nanTimestamp.maxInitialTimestamp = std::nanf("");
    DecodingOptionsArguments lateTimestamp;
    lateTimestamp.maxInitialTimestamp = 31.0f;
    const Case cases[] = {
        {"empty prompt", [](Decoding&) {}, {}, {}, {WhisperError::Kind::decodingFailed, "The initial prompt is empty"}},
        {"sample length below the prefilled index", [](Decoding& d) {
             d.inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
             d.inputs->cacheLength().setValue(0, 3);
         },
            {kStartOfTranscript}, shortSample,
            {WhisperError::Kind::decodingFailed, "Sample length 2 is below the prefilled index 3"}},
        {"missing logits", [](Decoding& d) { d.decoder->omitLogits = true; }, {kStartOfTranscript}, {},
            {WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits"}},
        {"missing value cache", [](Decoding& d) { d.decoder->omitValueCache = true; }, {kStartOfTranscript}, {},
            {WhisperError::Kind::decodingLogitsFailed, "Invalid model output"}},
        {"non-finite maxInitialTimestamp", [](Decoding&) {}, {kStartOfTranscript}, nanTimestamp,
            {WhisperError::Kind::decodingFailed, "Invalid maxInitialTimestamp nan: must be between 0 and 30 seconds"}},
        {"maxInitialTimestamp past the window", [](Decoding&) {}, {kStartOfTranscript}, lateTimestamp,
            {WhisperError::Kind::decodingFailed, "Invalid maxInitialTimestamp 31.000000: must be between 0 and 30 seconds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoding d({certain(kEnd)});
        c.arrange(d);
        try {
            d.decode(DecodingOptions(c.arguments), c.prompt);
            ADD_FAILURE() << "decoded";
        } catch (const WhisperError& error) {
            EXPECT_EQ(error, c.expected);
        }
        // No early-stop flag outlives a failed window.
        EXPECT_EQ(d.decoder->earlyStopActor->size(), 0u);
    }

    Decoding noTokenizer({certain(kEnd)});
    // The tokenizer is removed after construction, so decodeText finds none.
    noTokenizer.decoder->setTokenizer(nullptr);
    try {
        noTokenizer.decode(withoutTimestamps());
        ADD_FAILURE() << "decoded without a tokenizer";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable"));
    }
}

TEST(TextDecoder, DetectsTheLanguageFromOneStep)
{
    {
        // Hello has the highest logit, but only language tokens are sampled; over German at 2 and
        // English at 1, log(e^2 / (e^2 + e)) = -log(1 + e^-1) ≈ -0.3133.
        Decoding d({ScriptedStep{{{kGerman, 2.0f}, {kEnglish, 1.0f}, {kHello, 9.0f}}}}, true);
        const auto inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
        GreedyTokenSampler sampler(runtime::Float16::fromFloat(0), kEnd, DecodingOptions{});
        const auto result = runAwaitable(d.decoder->detectLanguage(scriptedEncoderOutput(), inputs, sampler, DecodingOptions{}, 0));
        EXPECT_EQ(result.language, "de");
        ASSERT_EQ(result.languageProbs.size(), 1u);
        EXPECT_NEAR(result.languageProbs.at("de"), -0.3133f, 1e-3);
        // Detection returns no tokens and feeds only sot.
        EXPECT_TRUE(result.tokens.empty());
        EXPECT_EQ(d.decoder->fedTokens, std::vector<std::int64_t>{kStartOfTranscript});
        ASSERT_TRUE(result.timings);
        // firstTokenTime stays at its default, because detection samples no first text token.
        EXPECT_EQ(result.timings->firstTokenTime, TranscriptionTimings{}.firstTokenTime);
        // The caches are not touched.
        EXPECT_EQ(inputs->kvCacheUpdateMask.value(1), 0);
    }
    {
        // Every language logit at minus infinity still samples a token; an unknown text
        // defaults to en.
        LogCapture log(LogLevel::error);
        // Only Hello has a logit, so the sampled token maps to no known language; the result falls
        // back to en and the miss is logged as an error.
        Decoding d({ScriptedStep{{{kHello, 1.0f}}}}, true);
        const auto inputs = d.decoder->prepareDecoderInputs({kStartOfTranscript});
        GreedyTokenSampler sampler(runtime::Float16::fromFloat(0), kEnd, DecodingOptions{});
        const auto result = runAwaitable(d.decoder->detectLanguage(scriptedEncoderOutput(), inputs, sampler, DecodingOptions{}, 0));
        EXPECT_EQ(result.language, "en");
        EXPECT_TRUE(log.containsPrefix(LogLevel::error, "Detected language "));
    }
}

} // namespace
} // namespace auralis
