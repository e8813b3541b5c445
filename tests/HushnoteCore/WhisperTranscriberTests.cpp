/*
 * Tests the Whisper model resolver and WhisperTranscriber against scripted models whose decoder
 * emits a fixed token at each position. Helpers create stage folders, synthesise a 440 Hz tone at
 * 16 kHz, encode " the cat" and collect diagnostic events. await runs one coroutine to completion
 * on a private io_context. The tests cover folder validation, the four diagnostic events of a run,
 * how a vocabulary turns into a previous-text prompt, each catalogued model shape, empty and
 * no-speech outcomes, the fixed decoding options, and preview passes stopped through a shared
 * flag.
 */
#include "HushnoteCore/WhisperTranscriber.h"

#include "Auralis/Core/DecodingOptions.h"
#include "Auralis/Core/Text/BPETokenizer.h"
#include "HushnoteCore/WhisperModelResolver.h"
#include "HushnoteCore/WhisperTranscriberError.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace hushnote {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedWhisperModel;

// Spawns the awaitable on a fresh io_context and runs it until it finishes. future.get rethrows
// any exception from the coroutine, which lets the failure tests catch errors thrown inside
// transcribe.
template <typename T>
T await(asio::awaitable<T> operation)
{
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
}

// Creates empty directories only. The default names are the three stage folders the validator
// requires.
void makeStageFolders(const fs::path& folder, std::vector<std::string> names = {"AudioEncoder.mlmodelc", "TextDecoder.mlmodelc", "MelSpectrogram.mlmodelc"})
{
    for (const auto& name : names) {
        fs::create_directories(folder / name);
    }
}

// A 440 Hz sine sampled at 16 kHz, so 16000 samples last one second and 51200 samples last 3.2 s.
std::vector<float> tone(std::size_t samples, float amplitude)
{
    std::vector<float> out(samples);
    for (std::size_t n = 0; n < samples; ++n) {
        out[n] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(n) / 16000));
    }
    return out;
}

// " the cat" in the generated checkpoint's tokenizer.
std::vector<std::int64_t> theCat()
{
    // Uses the same generated tokenizer, with 51865 tokens, that the scripted models use. The
    // scripted predictions therefore decode back to "the cat".
    return auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865))->encode(" the cat");
}

// Collects every diagnostic event in order.
struct Recorded {
    std::vector<TranscriptionDiagnosticEvent> events;
    TranscriptionDiagnostics sink()
    {
        // The sink captures this, so the Recorded must outlive any transcription given its sink.
        return [this](const TranscriptionDiagnosticEvent& event) { events.push_back(event); };
    }
};

TEST(WhisperModelResolver, PrefersTheManagedFolderAndSkipsInvalidCandidates)
{
    testing::TemporaryDirectory directory;
    const auto managed = directory.path() / "managed";
    const auto configured = directory.path() / "configured";
    makeStageFolders(configured);
    makeStageFolders(managed, {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc"});

    // The managed folder lacks TextDecoder.mlmodelc. The configured folder is therefore chosen,
    // even though managed is otherwise preferred.
    EXPECT_EQ(WhisperModelResolver::resolve(managed, configured.string()),
        (WhisperModelLocation{configured, WhisperModelLocation::Source::configured}));
    // With no usable configured path, an invalid managed folder resolves to nothing. An empty
    // string and nullopt give the same result.
    EXPECT_EQ(WhisperModelResolver::resolve(managed, std::string()), std::nullopt);
    EXPECT_EQ(WhisperModelResolver::resolve(managed, std::nullopt), std::nullopt);
    // Once the managed folder is complete, it wins over the still-valid configured one.
    makeStageFolders(managed);
    EXPECT_EQ(WhisperModelResolver::resolve(managed, configured.string()),
        (WhisperModelLocation{managed, WhisperModelLocation::Source::managed}));
    EXPECT_EQ(toString(WhisperModelLocation::Source::configured), "configured");
}

TEST(WhisperTranscriber, CreationValidatesTheFolderButBuildsNoEngine)
{
    testing::TemporaryDirectory directory;
    // Validation runs in the constructor, so a bad folder throws before any transcription.
    try {
        WhisperTranscriber transcriber({"openai_whisper-small", directory.path() / "missing"});
        ADD_FAILURE() << "accepted a missing folder";
    } catch (const WhisperTranscriberError& error) {
        EXPECT_EQ(error, WhisperTranscriberError::modelPathMissing());
    }
    makeStageFolders(directory.path(), {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc"});
    try {
        WhisperTranscriber transcriber({"openai_whisper-small", directory.path()});
        ADD_FAILURE() << "accepted a folder without a decoder";
    } catch (const WhisperTranscriberError& error) {
        EXPECT_EQ(error, WhisperTranscriberError::requiredModelFileMissing("TextDecoder.mlmodelc"));
    }

    // Stage folders without models validate; the engine fails only when it is created, with no event.
    makeStageFolders(directory.path());
    // Empty stage folders pass validation. The engine is created at the first transcription and
    // throws there, because the folders hold no model.
    WhisperTranscriber transcriber({"openai_whisper-small", directory.path()});
    Recorded recorded;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(1600, 0.1f));
    EXPECT_ANY_THROW(await(transcriber.transcribe(recording, recorded.sink())));
    // That failure happens before any diagnostic event, so not even the VAD event is recorded.
    EXPECT_TRUE(recorded.events.empty());
    // A missing recording fails before any engine work.
    try {
        await(transcriber.transcribe(directory.path() / "gone.wav", recorded.sink()));
        ADD_FAILURE() << "transcribed a missing file";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(recorded.events.empty());
}

TEST(WhisperTranscriber, TranscribesARecordingAndReportsEachStage)
{
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript(theCat(), 2.0));
    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    // Warms up once, then reuses the same transcriber for both cases.
    await(transcriber.warmup());
    testing::TemporaryDirectory directory;

    struct Case {
        const char* name;
        std::vector<float> samples;
        std::map<std::string, std::string> vad;
    };
    // 51200 samples give 3200 ms and 32 frames, so each frame holds 1600 samples (100 ms). One
    // extra sample, 51201, still reports 3200 ms but adds a 33rd, partial frame. Silent audio
    // yields zero active frames, yet the speech model still runs.
    const Case cases[] = {
        {"3.2 s of tone", tone(51200, 0.3f),
            {{"detector", "Auralis.EnergyVAD"}, {"audioDurationMilliseconds", "3200"}, {"frameCount", "32"},
                {"activeFrameCount", "32"}, {"speechDetected", "true"}}},
        {"silence still runs the speech model", std::vector<float>(51201, 0.0f),
            {{"detector", "Auralis.EnergyVAD"}, {"audioDurationMilliseconds", "3200"}, {"frameCount", "33"},
                {"activeFrameCount", "0"}, {"speechDetected", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recording = directory.path() / "take.wav";
        testing::writeWav16kMono(recording, c.samples);
        Recorded recorded;
        const auto result = await(transcriber.transcribe(recording, recorded.sink()));
        EXPECT_EQ(result, (TranscriptResult{"the cat", "openai_whisper-small"}));

        // Four events are expected: VAD triggered, VAD succeeded, speech model triggered, speech
        // model succeeded.
        ASSERT_EQ(recorded.events.size(), 4u);
        using Stage = TranscriptionDiagnosticStage;
        using Status = TranscriptionDiagnosticStatus;
        EXPECT_EQ(recorded.events[0], (TranscriptionDiagnosticEvent{Stage::vad, Status::triggered, {{"detector", "Auralis.EnergyVAD"}}}));
        auto vad = recorded.events[1];
        EXPECT_EQ(vad.stage, Stage::vad);
        EXPECT_EQ(vad.status, Status::succeeded);
        EXPECT_TRUE(vad.metadata.contains("durationMilliseconds"));
        // The duration differs from run to run, so it is only checked for presence. The rest of
        // the metadata must match exactly.
        vad.metadata.erase("durationMilliseconds");
        EXPECT_EQ(vad.metadata, c.vad);
        EXPECT_EQ(recorded.events[2], (TranscriptionDiagnosticEvent{Stage::speechModel, Status::triggered, {{"model", "openai_whisper-small"}}}));
        auto speech = recorded.events[3];
        EXPECT_EQ(speech.status, Status::succeeded);
        ASSERT_TRUE(speech.metadata.contains("durationMilliseconds"));
        // The speech model's duration is written with a fractional part.
        EXPECT_NE(speech.metadata.at("durationMilliseconds").find('.'), std::string::npos);
        speech.metadata.erase("durationMilliseconds");
        // One result and one segment for the scripted " the cat".
        EXPECT_EQ(speech.metadata, (std::map<std::string, std::string>{{"model", "openai_whisper-small"}, {"resultCount", "1"}, {"segmentCount", "1"}}));
    }
}

// The scripted decoder predicts by position, so a previous-text prompt moves the transcript to
// the positions after it: the script says "the cat" where the unprompted transcript starts,
// "the" where it starts behind the prompt of "Kubernetes" (<|startofprev|> and the tokens of
// " Kubernetes") and "the Hushnote" behind the prompt of the whole vocabulary. (Each begins
// with " the": a bare space is never the first sampled token.)
TEST(WhisperTranscriber, TheVocabularyPromptsTheDecoder)
{
    const auto tokenizer = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865));
    constexpr std::int64_t kStartOfTranscript = 50258;
    std::vector<std::int64_t> script;
    // Positions a prompt occupies are forced; the last one feeds <|startoftranscript|>.
    const auto transcriptAfter = [&](std::size_t promptLength, const std::string& text) {
        ASSERT_LE(script.size(), promptLength);
        script.resize(promptLength, kStartOfTranscript);
        const auto predictions = ScriptedWhisperModel::englishTranscript(tokenizer->encode(text), 2.0);
        script.insert(script.end(), predictions.begin(), predictions.end());
    };
    transcriptAfter(0, " the cat");
    // A single entry is prompted as " Kubernetes": a leading space and no separator.
    transcriptAfter(1 + tokenizer->encode(" Kubernetes").size(), " the");
    // Two entries are joined oldest first with ", ", matching Vocabulary::promptTokens. The longer
    // prompt places this transcript after the previous one.
    transcriptAfter(1 + tokenizer->encode(" Hushnote, Kubernetes").size(), " the Hushnote");
    const ScriptedWhisperModel model(script);

    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(32000, 0.3f));

    EXPECT_EQ(await(transcriber.transcribe(recording, {})).text, "the cat");
    transcriber.setVocabulary({"Kubernetes"});
    EXPECT_EQ(await(transcriber.transcribe(recording, {})).text, "the");
    transcriber.setVocabulary({"Hushnote", "Kubernetes"});
    EXPECT_EQ(await(transcriber.transcribe(recording, {})).text, "the Hushnote");
    // An empty vocabulary removes the prompt, and the unprompted transcript returns.
    transcriber.setVocabulary({});
    EXPECT_EQ(await(transcriber.transcribe(recording, {})).text, "the cat");

    // Explicit prompt tokens pass straight into promptTokens. Without them, promptTokens stays
    // unset.
    const auto options = WhisperTranscriber::decodingOptions({5, 6});
    EXPECT_EQ(options.promptTokens, (std::vector<std::int64_t>{5, 6}));
    EXPECT_FALSE(WhisperTranscriber::decodingOptions().promptTokens.has_value());
}

// A decoder that heeds the prompt's content: it hears " the K" but is unsure of the K (logit
// 10), and a "Q" anywhere before tips it to Q. Two vocabularies of the same token length put
// the transcript at the same positions, so only their words differ.
TEST(WhisperTranscriber, TheVocabularyTipsAWordTheModelIsUnsureOf)
{
    const auto tokenizer = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865));
    constexpr std::int64_t kStartOfTranscript = 50258;
    // "Q" must encode to a single token; that token is what tips the model.
    const auto q = tokenizer->encode("Q").at(0);
    const auto heard = tokenizer->encode(" the K");
    const auto promptLength = 1 + tokenizer->encode(" Qt").size();
    // Both prompts must have the same token length, so each transcript sits at the same scripted
    // positions.
    ASSERT_EQ(promptLength, 1 + tokenizer->encode(" Kt").size());

    // Forced positions of the prompt, the last feeding <|startoftranscript|>; then " the K"
    // with only the K uncertain.
    std::vector<testing::ScriptedPrediction> script(promptLength, {kStartOfTranscript, std::nullopt});
    auto transcript = ScriptedWhisperModel::englishTranscript(heard, 2.0, std::nullopt);
    // The offset of 3 skips the scripted tokens ahead of the text, landing on the last token of "
    // the K". Setting that token's logit to 10 makes it the one the prompt can tip.
    transcript[3 + heard.size() - 1].logit = 10.0f;
    script.insert(script.end(), transcript.begin(), transcript.end());
    // The second argument is the token whose presence before the transcript tips the uncertain K.
    const ScriptedWhisperModel model(script, q);

    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(32000, 0.3f));

    const struct {
        std::vector<std::string> vocabulary;
        const char* text;
    } cases[] = {{{"Kt"}, "the K"}, {{"Qt"}, "the Q"}, {{"Zt"}, "the K"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocabulary.front());
        transcriber.setVocabulary(c.vocabulary);
        EXPECT_EQ(await(transcriber.transcribe(recording, {})).text, c.text);
    }
}

// Every catalogued model has one of these shapes: 80 or 128 mel bins, the multilingual,
// English-only or large-v3 vocabulary, and 4 or more decoder layers.
TEST(WhisperTranscriber, TranscribesWithEveryCataloguedModelShape)
{
    struct Shape {
        const char* name;
        int nMels;
        int vocabSize;
        int encoderLayers;
        int decoderLayers;
        // The tokens around the text: the prompt's predictions, the first timestamp and the end.
        std::vector<std::int64_t> prompt;
        std::int64_t timeBegin;
        std::int64_t end;
    };
    // Compared with the multilingual row, the English-only row has no prompt predictions and a
    // vocabulary one smaller, so its first timestamp and end token are each one lower (50363 and
    // 50256 against 50364 and 50257). The large-v3-turbo row is one higher in both vocabulary and
    // first timestamp.
    const Shape shapes[] = {
        {"tiny, base, small, medium", 80, 51865, 2, 4, {50259, 50359}, 50364, 50257},
        {"the .en models", 80, 51864, 2, 2, {}, 50363, 50256},
        {"large-v3-turbo", 128, 51866, 3, 4, {50259, 50360}, 50365, 50257},
    };
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(32000, 0.3f));
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        testing::WhisperCheckpointLayout layout;
        layout.nMels = shape.nMels;
        layout.vocabSize = shape.vocabSize;
        layout.encoderLayers = shape.encoderLayers;
        layout.decoderLayers = shape.decoderLayers;
        // The alignment head sits in the last decoder layer, whatever the decoder depth.
        layout.alignmentHeads = {{shape.decoderLayers - 1, 1}};
        const auto text = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(shape.vocabSize))->encode(" the cat");
        auto predictions = shape.prompt;
        predictions.push_back(shape.timeBegin);
        predictions.insert(predictions.end(), text.begin(), text.end());
        // A closing timestamp 100 tokens after the first, followed by the end token.
        predictions.push_back(shape.timeBegin + 100);
        predictions.push_back(shape.end);
        const ScriptedWhisperModel model(predictions, layout);
        // The result must carry the id given to the transcriber, not one derived from the model's
        // shape.
        WhisperTranscriber transcriber({"openai_whisper-test", model.modelFolder()});
        const auto result = await(transcriber.transcribe(recording, {}));
        EXPECT_EQ(result, (TranscriptResult{"the cat", "openai_whisper-test"}));
    }
}

TEST(WhisperTranscriber, AnEmptyTranscriptIsAFailure)
{
    // Scripts a transcript that contains no text tokens.
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript({}, 1.0));
    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(16000, 0.3f));
    Recorded recorded;
    try {
        await(transcriber.transcribe(recording, recorded.sink()));
        ADD_FAILURE() << "returned an empty transcript";
    } catch (const WhisperTranscriberError& error) {
        EXPECT_EQ(error, WhisperTranscriberError::emptyTranscript());
    }
    // Even a failed transcription produces four events; the last one records the failure.
    ASSERT_EQ(recorded.events.size(), 4u);
    const auto& failed = recorded.events[3];
    EXPECT_EQ(failed.stage, TranscriptionDiagnosticStage::speechModel);
    EXPECT_EQ(failed.status, TranscriptionDiagnosticStatus::failed);
    EXPECT_EQ(failed.metadata.at("errorType"), "HushnoteCore.WhisperTranscriberError");
    EXPECT_EQ(failed.metadata.at("errorCode"), "3");
    EXPECT_EQ(failed.metadata.at("errorDescription"), "Whisper returned an empty transcript");
    // The failure event carries a non-empty stack trace.
    EXPECT_FALSE(failed.metadata.at("stackTrace").empty());
    EXPECT_TRUE(failed.metadata.contains("durationMilliseconds"));
}

TEST(WhisperTranscriber, NoSpeechNeedsBothTheEnergyAndTheModelToSaySo)
{
    // The words are guesses (log-probability -2.9 each) after a certain <|nospeech|>.
    const ScriptedWhisperModel doubtful(ScriptedWhisperModel::heardAsSilence(theCat(), 1.0, 8.0f));
    const ScriptedWhisperModel confident(ScriptedWhisperModel::heardAsSilence(theCat(), 1.0, std::nullopt));
    struct Case {
        const char* name;
        const ScriptedWhisperModel& model;
        std::vector<float> samples;
        // Empty: no speech; otherwise the transcript, or "failure" for the empty-transcript error.
        std::string expected;
    };
    // No-speech needs both signals. Silence with the doubtful model gives an empty noSpeech
    // result. Silence with the confident model still gives its words. A loud tone with the
    // doubtful model is not no-speech and fails as an empty transcript.
    const Case cases[] = {
        {"silence the model doubts", doubtful, std::vector<float>(32000, 0.0f), ""},
        {"a quiet speaker the model hears", confident, std::vector<float>(32000, 0.0f), "the cat"},
        {"a loud recording the model finds silent", doubtful, tone(32000, 0.3f), "failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WhisperTranscriber transcriber({"openai_whisper-small", c.model.modelFolder()});
        testing::TemporaryDirectory directory;
        const auto recording = directory.path() / "take.wav";
        testing::writeWav16kMono(recording, c.samples);
        Recorded recorded;
        // The failure case checks only the exception type, not the events.
        if (c.expected == "failure") {
            EXPECT_THROW(await(transcriber.transcribe(recording, recorded.sink())), WhisperTranscriberError);
            continue;
        }
        const auto result = await(transcriber.transcribe(recording, recorded.sink()));
        EXPECT_EQ(result.text, c.expected);
        EXPECT_EQ(result.noSpeech, c.expected.empty());
        ASSERT_EQ(recorded.events.size(), 4u);
        EXPECT_EQ(recorded.events[3].status, TranscriptionDiagnosticStatus::succeeded);
        // Both remaining cases use silent audio, so the VAD always reports no speech, whatever the
        // model decides.
        EXPECT_EQ(recorded.events[1].metadata.at("speechDetected"), "false");
        if (c.expected.empty()) {
            EXPECT_EQ(recorded.events[3].metadata.at("speechDetected"), "false");
            EXPECT_EQ(recorded.events[3].metadata.at("segmentCount"), "0");
        }
    }
}

TEST(WhisperTranscriber, AnUnreadableRecordingFailsTheVoiceActivityStage)
{
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript(theCat(), 1.0));
    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    // The file starts like a WAV header but is not a readable sound file.
    testing::writeFile(recording, "RIFF, but not a sound file");
    Recorded recorded;
    EXPECT_ANY_THROW(await(transcriber.transcribe(recording, recorded.sink())));
    // The speech model never runs on audio that could not be read.
    ASSERT_EQ(recorded.events.size(), 2u);
    const auto& failed = recorded.events[1];
    EXPECT_EQ(failed.stage, TranscriptionDiagnosticStage::vad);
    EXPECT_EQ(failed.status, TranscriptionDiagnosticStatus::failed);
    // The error type names the audio layer, and the description names the file.
    EXPECT_EQ(failed.metadata.at("errorType"), "Auralis.AudioFileError");
    EXPECT_NE(failed.metadata.at("errorDescription").find("take.wav"), std::string::npos) << failed.metadata.at("errorDescription");
    EXPECT_TRUE(failed.metadata.contains("durationMilliseconds"));
}

TEST(WhisperTranscriber, UsesTheFixedDecodingSettings)
{
    // The dictation settings are fixed. Any change to them must update these expectations.
    const auto options = WhisperTranscriber::decodingOptions();
    EXPECT_TRUE(options.skipSpecialTokens);
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_FALSE(options.language.has_value());
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_EQ(options.chunkingStrategy, auralis::ChunkingStrategy::none);
    EXPECT_EQ(options.concurrentWorkerCount, 16);
    EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
    // However short the dictation, and with the non-speech marks and blank starts suppressed.
    EXPECT_EQ(options.windowClipTime, 0.0f);
    EXPECT_TRUE(options.suppressBlank);
    EXPECT_EQ(options.suppressTokens, std::vector<std::int64_t>{auralis::DecodingOptions::nonSpeechTokens});
}


TEST(WhisperTranscriber, APreviewPassGivesTheWordsSoFarAndLeavesTheDictationsResultAsItWas)
{
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript(theCat(), 2.0));
    testing::TemporaryDirectory directory;
    const auto recording = directory.path() / "take.wav";
    testing::writeWav16kMono(recording, tone(32000, 0.3f));

    WhisperTranscriber plain({"openai_whisper-small", model.modelFolder()});
    Recorded plainEvents;
    const auto expected = await(plain.transcribe(recording, plainEvents.sink()));

    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    const auto raised = std::make_shared<std::atomic<bool>>(true);
    // A flag that is already raised makes preview return nullopt instead of a transcript.
    EXPECT_EQ(await(transcriber.preview(tone(16000, 0.3f), raised)), std::nullopt);
    const auto lowered = std::make_shared<std::atomic<bool>>(false);
    // With the flag lowered, the pass returns the scripted words.
    EXPECT_EQ(await(transcriber.preview(tone(16000, 0.3f), lowered)), std::optional<std::string>("the cat"));
    // Once its pass is over, raising a flag stops nothing else.
    lowered->store(true);
    Recorded events;
    // A transcription after previews must give the same result as a transcriber that never
    // previewed. Its events must match stage for stage and status for status.
    EXPECT_EQ(await(transcriber.transcribe(recording, events.sink())), expected);
    ASSERT_EQ(events.events.size(), plainEvents.events.size());
    for (std::size_t i = 0; i < events.events.size(); ++i) {
        EXPECT_EQ(events.events[i].stage, plainEvents.events[i].stage);
        EXPECT_EQ(events.events[i].status, plainEvents.events[i].status);
    }
}

TEST(WhisperTranscriber, APreviewPassIsOneAttemptOfTheDictationSettings)
{
    const auto options = WhisperTranscriber::previewDecodingOptions();
    const auto dictation = WhisperTranscriber::decodingOptions();
    // A fallback count of 0 gives a single decoding attempt. The other compared settings must
    // equal the dictation's own.
    EXPECT_EQ(options.temperatureFallbackCount, 0);
    EXPECT_EQ(options.temperature, dictation.temperature);
    EXPECT_EQ(options.usePrefillPrompt, dictation.usePrefillPrompt);
    EXPECT_EQ(options.withoutTimestamps, dictation.withoutTimestamps);
    EXPECT_EQ(options.sampleLength, dictation.sampleLength);
}

TEST(WhisperTranscriber, MeasuresWhatAPreviewPassOfAFullWindowCosts)
{
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript(theCat(), 2.0));
    WhisperTranscriber transcriber({"openai_whisper-small", model.modelFolder()});
    // The measured cost comes back in seconds, and it must be finite and positive.
    const double seconds = await(transcriber.measurePreviewPass());
    EXPECT_TRUE(std::isfinite(seconds));
    EXPECT_GT(seconds, 0.0);
}

} // namespace
} // namespace hushnote
