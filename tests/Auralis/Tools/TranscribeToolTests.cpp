/*
 * End-to-end tests that run the hushnote-transcribe binary as a child process. runTool builds a
 * shell command, reads the child's stdout through a pipe, sends stderr to a file, and reports the
 * exit code. speechLike synthesizes a frequency-modulated tone at 16 kHz, and the tests write it
 * as WAV input. One test runs a scripted model and checks the JSON fields, timings and
 * repeatability. Another uses an imported random model to check fallback retries and
 * --no-fallback. A third checks the usage and load-failure exit codes.
 */
#include "Auralis/Core/Text/BPETokenizer.h"
#include "tests/Support/ImportedWhisperModel.h"
#include "tests/Support/ScriptedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using hushnote::testing::ScriptedWhisperModel;
using hushnote::testing::TemporaryDirectory;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs hushnote-transcribe with `arguments` (each quoted) as a child process.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& scratch)
{
    // HUSHNOTE_TRANSCRIBE_TOOL is a string literal joined inside quote characters. Each argument
    // is likewise wrapped in single quotes for the shell.
    std::string command = "'" HUSHNOTE_TRANSCRIBE_TOOL "'";
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    const auto errFile = scratch / "stderr.txt";
    // stderr goes to a file in the scratch folder, which is read after pclose. stdout alone comes
    // through the pipe.
    command += " 2>'" + errFile.string() + "'";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // If popen fails, status stays -1 and both outputs stay empty.
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, read);
    }
    const int status = pclose(pipe);
    // The exit code counts only for a normal exit. A child killed by a signal reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = hushnote::testing::readFile(errFile);
    return run;
}

std::vector<float> speechLike(std::size_t samples)
{
    std::vector<float> out(samples);
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 16000;
        // The amplitude is 0.25 and the frequency wanders as 180 + 60 sin(3t) Hz. At 16000 samples
        // a second, 48000 samples last 3 s.
        out[n] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * (180 + 60 * std::sin(3 * t)) * t));
    }
    return out;
}

TEST(TranscribeTool, PrintsDeterministicJsonResultsWithTimings)
{
    // Encodes " the cat" with the test tokenizer, sized to the 51865-token vocabulary, so the
    // scripted model can emit those tokens.
    const auto text = auralis::BPETokenizer::fromJson(hushnote::testing::whisperTestTokenizerJson(51865))->encode(" the cat");
    const ScriptedWhisperModel model(ScriptedWhisperModel::englishTranscript(text, 1.5));
    TemporaryDirectory directory;
    const auto first = directory.path() / "first.wav";
    const auto second = directory.path() / "second.wav";
    hushnote::testing::writeWav16kMono(first, speechLike(48000));
    hushnote::testing::writeWav16kMono(second, speechLike(24000));

    const auto run = runTool({"--model", model.modelFolder().string(), "--json", "--word-timestamps", first.string(), second.string()},
        directory.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<nlohmann::json> results;
    // The tool prints one JSON object per line, one for each input file in argument order.
    for (std::string line; std::getline(lines, line);) {
        results.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_EQ(result.at("text"), "the cat");
        EXPECT_EQ(result.at("language"), "en");
        const auto& segments = result.at("segments");
        ASSERT_EQ(segments.size(), 1u);
        const auto& segment = segments[0];
        // 50258 and 50257 are the start-of-transcript and end-of-text ids, so each segment keeps
        // its special tokens.
        EXPECT_EQ(segment.at("tokens").front(), 50258);
        EXPECT_EQ(segment.at("tokens").back(), 50257);
        EXPECT_EQ(segment.at("tokenLogProbs").size(), segment.at("tokens").size());
        EXPECT_TRUE(segment.contains("words"));
        const auto& timings = result.at("timings");
        EXPECT_GT(timings.at("fullPipeline").get<double>(), 0);
        EXPECT_GT(timings.at("decodingPredictions").get<double>(), 0);
        EXPECT_GT(timings.at("encoding").get<double>(), 0);
        EXPECT_EQ(timings.at("totalDecodingWindows"), 1);
        EXPECT_EQ(timings.at("totalTimestampAlignmentRuns"), 1);
    }
    // The expected durations are 48000 / 16000 = 3.0 s and 24000 / 16000 = 1.5 s.
    EXPECT_DOUBLE_EQ(results[0].at("timings").at("inputAudioSeconds").get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(results[1].at("timings").at("inputAudioSeconds").get<double>(), 1.5);

    // Temperature 0 decodes the same tokens again; plain output is the text alone.
    const auto again = runTool({"--model", model.modelFolder().string(), first.string()}, directory.path());
    ASSERT_EQ(again.status, 0) << again.err;
    // Without --json the output is the text followed by a newline and nothing else.
    EXPECT_EQ(again.out, "the cat\n");
    const auto json = runTool({"--model", model.modelFolder().string(), "--json", "--word-timestamps", first.string()}, directory.path());
    ASSERT_EQ(json.status, 0) << json.err;
    // A second JSON run must reproduce the first run's segments exactly, word timings included.
    EXPECT_EQ(nlohmann::json::parse(json.out).at("segments"), results[0].at("segments"));
}

TEST(TranscribeTool, NoFallbackDecodesEachWindowOnce)
{
    // Random weights give improbable text, which the engine retries at higher temperatures.
    const hushnote::testing::ImportedWhisperModel model;
    TemporaryDirectory directory;
    const auto audio = directory.path() / "audio.wav";
    hushnote::testing::writeWav16kMono(audio, speechLike(32000));
    const auto transcribe = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments{"--model", model.modelFolder().string(), "--json", "--sample-length", "12"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(audio.string());
        const auto run = runTool(arguments, directory.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // A failed run is already recorded by the EXPECT above, and an empty object stands in for
        // its output.
        return run.status == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::object();
    };
    const auto retried = transcribe({}).value("timings", nlohmann::json::object());
    // The default run must fall back at least once, or the --no-fallback comparison below would
    // prove nothing.
    ASSERT_GT(retried.value("totalDecodingFallbacks", 0.0), 0.0) << retried;
    const auto once = transcribe({"--no-fallback"});
    const auto& timings = once.at("timings");
    // The default of -1 makes a missing key fail the check instead of passing as 0.
    EXPECT_EQ(timings.value("totalDecodingFallbacks", -1.0), 0.0) << timings;
    EXPECT_EQ(timings.value("totalDecodingWindows", 0.0), 1.0);
    // With no retries, fewer decoding loops run than in the retried transcription.
    EXPECT_LT(timings.value("totalDecodingLoops", 0.0), retried.value("totalDecodingLoops", 0.0));

    // Temperature 0 on the unsteered random model: the same tokens and log-probabilities again.
    const auto again = transcribe({"--no-fallback"});
    ASSERT_FALSE(once.at("segments").empty());
    // More than two tokens means the window decoded some text, not just the special tokens.
    EXPECT_GT(once.at("segments")[0].at("tokens").size(), 2u);
    EXPECT_EQ(again.at("segments"), once.at("segments"));
}

TEST(TranscribeTool, ReportsUsageAndFailures)
{
    TemporaryDirectory directory;
    auto run = runTool({"--json"}, directory.path());
    // Omitting --model is a usage error, which exits with 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: hushnote-transcribe --model <model-dir>"), std::string::npos);
    run = runTool({"--model", (directory.path() / "none").string(), "a.wav"}, directory.path());
    // A model folder that does not exist is a load failure, which exits with 1 and names the
    // problem on stderr.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot load the model at"), std::string::npos) << run.err;
    run = runTool({"--model", "m", "--sample-length", "zero", "a.wav"}, directory.path());
    // A non-numeric --sample-length is rejected as a usage error with 2, before the model path "m"
    // matters.
    EXPECT_EQ(run.status, 2);
}

} // namespace
