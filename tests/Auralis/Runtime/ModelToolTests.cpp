// hushnote-model run as a child process, the way a user runs it.
#include "Auralis/Runtime/Npy.h"

#include "tests/Support/FakeHub.h"
#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <sys/wait.h>

namespace auralis::runtime {
namespace {

namespace fs = std::filesystem;
using hushnote::testing::TemporaryDirectory;

// Exit status and combined output of one tool run. The status stays -1 if the process could not
// start or did not exit normally.
struct ToolResult {
    int status = -1;
    std::string output;
};

// `environment`: "NAME=value ..." put before the command.
ToolResult runTool(const std::string& arguments, const std::string& environment = {})
{
    // The environment words come first, so their NAME=value assignments apply only to the tool's
    // process. 2>&1 folds error messages into the output, so tests search a single string.
    const std::string command = environment + " " + std::string(HUSHNOTE_MODEL_TOOL) + " " + arguments + " 2>&1";
    ToolResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t read;
    // Reads until end of file, which comes once the tool exits and closes its output.
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, read);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status; only a normal exit yields an exit code, and a signal leaves
    // -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// 16-bit PCM WAV of a 440 Hz tone.
void writeWav(const fs::path& path, int sampleRate, int channels, int frames)
{
    // Builds a 44-byte RIFF/WAVE header followed by interleaved samples, with every field written
    // little-endian by put.
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    // Each sample takes 2 bytes per channel: 16000 mono frames give 32000 data bytes.
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * 2);
    bytes += "RIFF";
    // The RIFF size counts everything after this field, 36 header bytes plus the data: 32036 for
    // 16000 mono frames.
    put(36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    // A 16-byte fmt chunk with format 1, which is PCM.
    put(16, 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(sampleRate), 4);
    // Byte rate and block alignment for 16-bit samples: 44100 Hz stereo gives 176400 bytes per
    // second and 4 bytes per frame.
    put(static_cast<std::uint32_t>(sampleRate * channels * 2), 4);
    put(static_cast<std::uint32_t>(channels * 2), 2);
    put(16, 2);
    bytes += "data";
    put(dataBytes, 4);
    for (int n = 0; n < frames; ++n) {
        // An amplitude of 8000 stays well inside the int16 range, and the same sample goes to
        // every channel.
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * n / sampleRate));
        for (int c = 0; c < channels; ++c) {
            // The cast to uint16 keeps the two's-complement bit pattern of negative samples.
            put(static_cast<std::uint16_t>(sample), 2);
        }
    }
    hushnote::testing::writeFile(path, bytes);
}

TEST(ModelTool, ImportsDescribesAndProbesACheckpoint)
{
    const TemporaryDirectory dir;
    hushnote::testing::writeWhisperCheckpoint(dir.path() / "checkpoint");
    // The import asks for 8-bit decoder weights, so both the manifest and the describe output must
    // show them.
    const auto imported = runTool(
        "import " + (dir.path() / "checkpoint").string() + " " + (dir.path() / "model").string() + " --decoder-weights int8");
    ASSERT_EQ(imported.status, 0) << imported.output;
    EXPECT_NE(hushnote::testing::readFile(dir.path() / "model" / "TextDecoder.mlmodelc" / "model.json").find("\"eightBitWeights\": true"),
        std::string::npos);
    // The summary line restates the default layout's sizes.
    EXPECT_NE(imported.output.find("d_model 64, 2+2 layers, 80 mels, vocabulary 51865, F32 weights, 2 alignment heads"), std::string::npos)
        << imported.output;

    const auto described = runTool("describe " + (dir.path() / "model").string());
    ASSERT_EQ(described.status, 0) << described.output;
    // describe must list the stage features, both packed-weight variants and the tokenizer files.
    for (const char* line : { "melspectrogram_features [1, 80, 1, 3000] float32", "key_cache [1, 128, 1, 224] float16",
             "alignment_heads_weights [1, 1500] float16", "packed weights: bfloat16, layout version 1 (weights.packed.safetensors)",
             "packed weights: int8, layout version 1", "Tokenizer files: config.json generation_config.json tokenizer.json" }) {
        EXPECT_NE(described.output.find(line), std::string::npos) << line << "\n" << described.output;
    }

    // One second of mono 16 kHz audio, the only format probe accepts.
    writeWav(dir.path() / "tone.wav", 16000, 1, 16000);
    // Three token ids give three rows of logits and of alignment weights.
    const auto probed = runTool("probe " + (dir.path() / "model").string() + " " + (dir.path() / "tone.wav").string()
        + " --tokens 50258,50259,50359 --threads 2 --out " + (dir.path() / "probe").string());
    ASSERT_EQ(probed.status, 0) << probed.output;
    EXPECT_EQ(readNpy(dir.path() / "probe" / "mel.npy").shape, (std::vector<std::int64_t> { 1, 80, 1, 3000 }));
    EXPECT_EQ(readNpy(dir.path() / "probe" / "encoder_output.npy").shape, (std::vector<std::int64_t> { 1, 64, 1, 1500 }));
    const auto logits = readNpy(dir.path() / "probe" / "logits.npy");
    EXPECT_EQ(logits.shape, (std::vector<std::int64_t> { 3, 51865 }));
    EXPECT_EQ(readNpy(dir.path() / "probe" / "alignment_heads_weights.npy").shape, (std::vector<std::int64_t> { 3, 1500 }));
    // Without --compute-units, probe reports all.
    EXPECT_NE(probed.output.find("compute units all"), std::string::npos) << probed.output;

    // The float32 reference path on the same model and audio, for comparing implementations.
    const auto reference = runTool("probe " + (dir.path() / "model").string() + " " + (dir.path() / "tone.wav").string()
        + " --tokens 50258,50259,50359 --compute-units cpuOnly --out " + (dir.path() / "reference").string());
    ASSERT_EQ(reference.status, 0) << reference.output;
    EXPECT_NE(reference.output.find("compute units cpuOnly"), std::string::npos) << reference.output;
    const auto referenceLogits = readNpy(dir.path() / "reference" / "logits.npy");
    // The shapes must match before the values are compared element by element.
    ASSERT_EQ(referenceLogits.shape, logits.shape);
    const auto fast = logits.toFloat();
    const auto exact = referenceLogits.toFloat();
    double largest = 0;
    double difference = 0;
    // Tracks the largest reference magnitude and the largest absolute difference.
    for (std::size_t i = 0; i < fast.size(); ++i) {
        largest = std::max(largest, std::abs(static_cast<double>(exact[i])));
        difference = std::max(difference, std::abs(static_cast<double>(exact[i] - fast[i])));
    }
    // The tolerance is relative: if the largest reference logit is 10, the fast path may differ by
    // less than 0.5 anywhere.
    EXPECT_LT(difference, 0.05 * largest);
}

TEST(ModelTool, ReportsFailuresWithTheirCause)
{
    const TemporaryDirectory dir;
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    // 0.1 s of 44.1 kHz stereo audio, for probe's format check to reject.
    writeWav(dir.path() / "cd.wav", 44100, 2, 4410);
    // An existing but empty folder, which is neither a model nor a checkpoint.
    fs::create_directory(dir.path() / "empty");
    // Status 2 marks argument errors and status 1 marks failures while doing the work.
    const Case cases[] = {
        { "", 2, "hushnote-model: no command given" },
        { "convert a b", 2, "unknown command \"convert\"" },
        { "import only-one", 2, "import needs <hf-checkpoint-dir> <model-dir>" },
        { "import a b --decoder-weights int4", 2, "--decoder-weights must be int8 or default, got \"int4\"" },
        { "probe model audio.wav", 2, "probe needs --out <dir>" },
        { "probe model audio.wav --out x --tokens 1,x", 2, "a token id must be an integer, got \"x\"" },
        { "probe model audio.wav --out x --compute-units gpu", 2,
            "--compute-units must be cpuOnly, cpuAndGPU, cpuAndNeuralEngine or all, got \"gpu\"" },
        { "describe " + (dir.path() / "missing").string(), 1, (dir.path() / "missing").string() + ": model folder not found" },
        { "describe " + (dir.path() / "empty").string(), 1, "MelSpectrogram.mlmodelc: model directory not found" },
        { "import " + (dir.path() / "empty").string() + " " + (dir.path() / "out").string(), 1, "config.json: cannot read the file" },
        { "probe " + (dir.path() / "empty").string() + " " + (dir.path() / "cd.wav").string() + " --out " + (dir.path() / "p").string(), 1,
            "audio is 44100 Hz with 2 channel(s); probe needs 16000 Hz mono" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = runTool(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    // The failed import left no output folder behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// A catalogue of one generated checkpoint, served by a fake hub, downloaded the way a user
// would: into the managed folder, which the settings then name.
TEST(ModelTool, DownloadsACataloguedModelIntoTheManagedFolder)
{
    TemporaryDirectory directory;
    const std::string revision = "89abcdef0123456789abcdef0123456789abcdef";
    hushnote::testing::WhisperCheckpointLayout layout;
    layout.dModel = 32;
    layout.encoderLayers = 1;
    layout.decoderLayers = 1;
    layout.heads = 2;
    layout.ffnDim = 64;
    layout.alignmentHeads = {{0, 1}};
    hushnote::testing::writeWhisperCheckpoint(directory.path() / "checkpoint", layout);
    hushnote::testing::FakeHub hub("openai/whisper-test", revision);
    nlohmann::json files = nlohmann::json::array();
    // Each checkpoint file is served by the fake hub and listed in the catalogue with its size;
    // only the weights are flagged as lfs.
    for (const char* name : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
        hushnote::testing::HubFile file;
        file.body = hushnote::testing::readFile(directory.path() / "checkpoint" / name);
        file.lfs = std::string(name) == "model.safetensors";
        files.push_back({{"path", name}, {"size", file.body.size()}, {"lfs", file.lfs}});
        hub.add(name, std::move(file));
    }
    // A catalogue of one model, which is also the default, pinned to the fake hub's revision.
    const nlohmann::json catalog = {{"defaultModel", "test"},
        {"models", {{{"name", "test"}, {"id", "openai_whisper-test"}, {"repository", "openai/whisper-test"},
                       {"revision", revision}, {"files", files}}}}};
    hushnote::testing::writeFile(directory.path() / "models.json", catalog.dump());
    const auto support = directory.path() / "support";
    // Points the catalogue, the managed folder and the config directory into the temporary
    // directory, so the run writes nothing outside it.
    const auto environment = "HUSHNOTE_MODEL_CATALOG=" + (directory.path() / "models.json").string()
        + " HUSHNOTE_APP_SUPPORT_DIR=" + support.string() + " XDG_CONFIG_HOME=" + (directory.path() / "config").string();

    const auto downloaded = runTool("download test", environment + " HUSHNOTE_HF_ENDPOINT=" + hub.endpoint());
    ASSERT_EQ(downloaded.status, 0) << downloaded.output;
    // The managed install path is support/models/whisper/<catalogue id>.
    const auto installed = support / "models" / "whisper" / "openai_whisper-test";
    EXPECT_TRUE(fs::is_directory(installed / "TextDecoder.mlmodelc")) << downloaded.output;
    EXPECT_TRUE(fs::is_regular_file(installed / "hushnote-download.json"));
    // Not a terminal: plain lines, one reaching the whole.
    EXPECT_NE(downloaded.output.find("model.safetensors: "), std::string::npos) << downloaded.output;
    EXPECT_NE(downloaded.output.find("(100%)"), std::string::npos) << downloaded.output;
    // There are no carriage returns: with a pipe as output, progress is printed as lines and not
    // redrawn in place.
    EXPECT_EQ(downloaded.output.find('\r'), std::string::npos);
    const auto settings = nlohmann::json::parse(hushnote::testing::readFile(directory.path() / "config" / "hushnote" / "settings.json"));
    // The download also records the model as the chosen speech model in settings.json.
    EXPECT_EQ(settings["speechModel"], "test");

    const auto listed = runTool("list", environment);
    EXPECT_EQ(listed.status, 0);
    // The listing must show the model as both the default and installed.
    EXPECT_NE(listed.output.find("default, installed"), std::string::npos) << listed.output;

    // Offline: the address it could not reach and the way to do it by hand.
    const auto offline = runTool("download test " + (directory.path() / "elsewhere").string(),
        environment + " HUSHNOTE_HF_ENDPOINT=http://127.0.0.1:9");
    EXPECT_EQ(offline.status, 1);
    // The endpoint is unreachable, so the message must give the full address of the first file it
    // tried.
    EXPECT_NE(offline.output.find("Could not reach http://127.0.0.1:9/openai/whisper-test/resolve/" + revision + "/config.json"),
        std::string::npos) << offline.output;
    // The message must also give the manual import command for the requested target folder.
    EXPECT_NE(offline.output.find("hushnote-model import <that-folder> " + (directory.path() / "elsewhere").string()),
        std::string::npos) << offline.output;

    const auto unknown = runTool("download huge", environment);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("no model named \"huge\""), std::string::npos) << unknown.output;
}

TEST(Npy, RoundTripsAndRefusesMalformedFiles)
{
    const TemporaryDirectory dir;
    const std::int64_t shape[] = { 2, 3 };
    // Writes a 2×3 float32 array.
    writeNpy(dir.path() / "a.npy", shape, std::vector<float> { 1, 2, 3, 4, 5, 6 });
    const auto array = readNpy(dir.path() / "a.npy");
    EXPECT_EQ(array.descr, "<f4");
    EXPECT_EQ(array.shape, (std::vector<std::int64_t> { 2, 3 }));
    EXPECT_EQ(array.toFloat(), (std::vector<float> { 1, 2, 3, 4, 5, 6 }));
    const auto bytes = hushnote::testing::readFile(dir.path() / "a.npy");
    // The data is 6 floats = 24 bytes, so the rest of the file, the magic and the header, must be
    // a multiple of 64 bytes.
    EXPECT_EQ((bytes.size() - 24) % 64, 0u);
    const std::int64_t vector[] = { 3 };
    // A one-dimensional shape is written with a trailing comma, as (3,).
    EXPECT_NE(serializeNpy("<f4", vector, std::as_bytes(std::span<const float>(std::vector<float> { 1, 2, 3 }))).find("(3,)"),
        std::string::npos);
    // A cut header, data one float (4 bytes) short, and text that is not npy at all must each
    // throw.
    for (const std::string& broken : { bytes.substr(0, 20), bytes.substr(0, bytes.size() - 4), std::string("not a numpy file at all") }) {
        EXPECT_THROW(parseNpy(std::as_bytes(std::span<const char>(broken.data(), broken.size())), "broken.npy"), std::exception);
    }
}

} // namespace
} // namespace auralis::runtime
