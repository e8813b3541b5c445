/*
 * Runs importCheckpoint end to end on checkpoints that writeWhisperCheckpoint generates in
 * temporary directories, and checks the model folder it builds: three stage directories plus
 * copies of the tokenizer files, with a summary of sizes read from the config. Each test writes a
 * checkpoint, sometimes changes its WhisperCheckpointLayout or breaks one file, imports it, and
 * then inspects the result through SafeTensorsFile, Model::load or the folder listing. Failure
 * cases go through expectImportFails, which needs a ModelError whose description begins with the
 * faulty file's path. They then check that the parent directory holds only the checkpoint, so a
 * refused import leaves no partial output. The last test shows how the 8-bit decoder choice
 * recorded at import combines at load time with the compute units and the processor's features.
 */
#include "Auralis/Runtime/Model.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/ModelImporter.h"
#include "Auralis/Runtime/SafeTensors.h"

#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace auralis::runtime {
namespace {

namespace fs = std::filesystem;
using hushnote::testing::readFile;
using hushnote::testing::TemporaryDirectory;
using hushnote::testing::WhisperCheckpointLayout;
using hushnote::testing::writeFile;
using hushnote::testing::writeWhisperCheckpoint;

// Lists a directory's direct entries by file name, sorted so that comparing them with a fixed
// vector does not depend on directory_iterator's order, which is unspecified.
std::vector<std::string> entries(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Passes only when importCheckpoint throws ModelError. A normal return is reported with
// ADD_FAILURE, and any other exception type propagates and fails the test.
void expectImportFails(const fs::path& checkpoint, const fs::path& target, const std::string& file, const std::string& message)
{
    try {
        importCheckpoint(checkpoint, target);
        ADD_FAILURE() << "the import succeeded";
    } catch (const ModelError& error) {
        // rfind at position 0 can only match at the start, so this checks that the description
        // begins with the faulty file's path, as in "<checkpoint>/config.json: ...".
        EXPECT_EQ(error.description().rfind(file, 0), 0u) << error.description();
        EXPECT_NE(error.description().find(message), std::string::npos) << error.description();
    }
}

TEST(ModelImporter, BuildsTheThreeStagesAndCopiesTheTokenizerFiles)
{
    const TemporaryDirectory dir;
    writeWhisperCheckpoint(dir.path() / "checkpoint");
    // The default layout is expected to give d_model 64, a 51865-token vocabulary, F32 weights and
    // two alignment heads.
    const auto summary = importCheckpoint(dir.path() / "checkpoint", dir.path() / "model");
    EXPECT_EQ(summary.dModel, 64);
    EXPECT_EQ(summary.vocabSize, 51865);
    EXPECT_EQ(summary.weightType, "F32");
    EXPECT_EQ(summary.alignmentHeads, 2u);
    // The folder must hold exactly the three stage directories and the three JSON files, with no
    // staging or temporary entry left inside it.
    EXPECT_EQ(entries(dir.path() / "model"),
        (std::vector<std::string> { "AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc", "config.json",
            "generation_config.json", "tokenizer.json" }));
    EXPECT_EQ(readFile(dir.path() / "model" / "tokenizer.json"), readFile(dir.path() / "checkpoint" / "tokenizer.json"));
    // Nothing may be left beside the target either: the parent holds only the checkpoint and the
    // finished model.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "checkpoint", "model" }));
}

TEST(ModelImporter, KeepsHalfPrecisionWeightsAndConvertsThemAtLoad)
{
    // Both 16-bit formats stay as they are in the stage weights instead of being widened at
    // import, and loading must still accept them.
    for (const char* dtype : { "F16", "BF16" }) {
        SCOPED_TRACE(dtype);
        // Each dtype gets a fresh directory, so each import targets a model path that does not
        // exist yet; the importer refuses an existing folder.
        const TemporaryDirectory dir;
        WhisperCheckpointLayout layout;
        layout.dtype = dtype;
        writeWhisperCheckpoint(dir.path() / "checkpoint", layout);
        EXPECT_EQ(importCheckpoint(dir.path() / "checkpoint", dir.path() / "model").weightType, dtype);
        const auto weights = SafeTensorsFile::open(dir.path() / "model" / "TextDecoder.mlmodelc" / "weights.safetensors");
        // The decoder's token embedding keeps the checkpoint's dtype in the stage file.
        EXPECT_EQ(weights.find("embed_tokens.weight")->dtype, dtype);
        EXPECT_NO_THROW(Model::load(dir.path() / "model" / "TextDecoder.mlmodelc", {}));
    }
}

TEST(ModelImporter, WithoutAlignmentHeadsTheDecoderHasNoAlignmentOutput)
{
    const TemporaryDirectory dir;
    WhisperCheckpointLayout layout;
    // With no generation_config.json there are no alignment heads to read.
    layout.generationConfig = false;
    writeWhisperCheckpoint(dir.path() / "checkpoint", layout);
    importCheckpoint(dir.path() / "checkpoint", dir.path() / "model");
    const auto decoder = Model::load(dir.path() / "model" / "TextDecoder.mlmodelc", {});
    EXPECT_EQ(decoder->modelDescription().output("alignment_heads_weights"), nullptr);
    // Dropping the alignment output leaves exactly three outputs.
    EXPECT_EQ(decoder->modelDescription().outputs.size(), 3u);
}

// large-v3's front end and vocabulary: 128 mels and 51866 tokens.
TEST(ModelImporter, TakesTheMelCountAndVocabularyFromTheConfig)
{
    const TemporaryDirectory dir;
    WhisperCheckpointLayout layout;
    // These values differ from the default 80 mels and 51865 tokens, which shows the stage shapes
    // follow config.json.
    layout.nMels = 128;
    layout.vocabSize = 51866;
    writeWhisperCheckpoint(dir.path() / "checkpoint", layout);
    importCheckpoint(dir.path() / "checkpoint", dir.path() / "model");
    const auto mel = Model::load(dir.path() / "model" / "MelSpectrogram.mlmodelc", {});
    // Only the second dimension follows the configured mel count.
    EXPECT_EQ(mel->modelDescription().outputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t> { 1, 128, 1, 3000 }));
    const auto decoder = Model::load(dir.path() / "model" / "TextDecoder.mlmodelc", {});
    // The width of the logits follows the configured vocabulary size.
    EXPECT_EQ(decoder->modelDescription().output("logits")->multiArrayConstraint->shape, (std::vector<std::int64_t> { 1, 1, 51866 }));
}

TEST(ModelImporter, ReadsShardedCheckpoints)
{
    const TemporaryDirectory dir;
    const auto checkpoint = dir.path() / "checkpoint";
    writeWhisperCheckpoint(checkpoint);
    // The single-file import is the reference that the sharded import must reproduce byte for
    // byte.
    importCheckpoint(checkpoint, dir.path() / "single");

    // Maps every tensor name to the shard that holds it, in the form a sharded checkpoint's index
    // keeps under "weight_map".
    nlohmann::json weightMap = nlohmann::json::object();
    {
        // The inner scope ends `whole` before the single weights file is removed below.
        const auto whole = SafeTensorsFile::open(checkpoint / "model.safetensors");
        SafeTensorsWriter encoderShard;
        SafeTensorsWriter decoderShard;
        for (const auto& tensor : whole.tensors()) {
            // Splitting on the encoder prefix puts every encoder tensor in the first shard and
            // every other tensor in the second.
            const bool isEncoder = tensor.name.starts_with("model.encoder.");
            (isEncoder ? encoderShard : decoderShard).add(tensor.name, tensor.dtype, tensor.shape, whole.tensorBytes(tensor));
            weightMap[tensor.name] = isEncoder ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
        }
        encoderShard.write(checkpoint / "model-00001-of-00002.safetensors");
        decoderShard.write(checkpoint / "model-00002-of-00002.safetensors");
    }
    // With the single file gone, the importer can only find the weights through the index.
    fs::remove(checkpoint / "model.safetensors");
    writeFile(checkpoint / "model.safetensors.index.json", nlohmann::json { { "weight_map", weightMap } }.dump());
    importCheckpoint(checkpoint, dir.path() / "sharded");
    // Only the two stages with weights are compared; identical bytes show that the shard split
    // leaves no trace in the output.
    for (const char* stage : { "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc" }) {
        EXPECT_EQ(readFile(dir.path() / "sharded" / stage / "weights.safetensors"),
            readFile(dir.path() / "single" / stage / "weights.safetensors"))
            << stage;
    }
}

// Every refusal names the file at fault and leaves neither a model folder nor a staging
// directory behind.
TEST(ModelImporter, AFailedImportLeavesNothingBehind)
{
    // Each case damages one file of a good checkpoint and gives the file and the message the error
    // must carry.
    struct Case {
        const char* name;
        void (*breakCheckpoint)(const fs::path&);
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        { "missing tensor",
            [](const fs::path& c) {
                const auto whole = SafeTensorsFile::open(c / "model.safetensors");
                SafeTensorsWriter writer;
                for (const auto& t : whole.tensors()) {
                    // Every tensor except this one is copied, so the file stays well formed and
                    // only the lookup of that tensor fails.
                    if (t.name != "model.decoder.layers.1.fc2.bias") {
                        writer.add(t.name, t.dtype, t.shape, whole.tensorBytes(t));
                    }
                }
                auto bytes = writer.serialize();
                writeFile(c / "model.safetensors", bytes);
            },
            "model.safetensors", "tensor \"model.decoder.layers.1.fc2.bias\" is missing" },
        { "truncated weights",
            [](const fs::path& c) {
                auto bytes = readFile(c / "model.safetensors");
                // Halving the file keeps the header but cuts off tensor data.
                bytes.resize(bytes.size() / 2);
                writeFile(c / "model.safetensors", bytes);
            },
            "model.safetensors", "(truncated)" },
        { "no tokenizer", [](const fs::path& c) { fs::remove(c / "tokenizer.json"); }, "tokenizer.json", "tokenizer not found" },
        { "config without d_model",
            [](const fs::path& c) {
                auto config = nlohmann::json::parse(readFile(c / "config.json"));
                // Removing only d_model shows the key is required and that the error names
                // config.json.
                config.erase("d_model");
                writeFile(c / "config.json", config.dump());
            },
            "config.json", "\"d_model\" is missing" },
        { "alignment head outside the model",
            [](const fs::path& c) { writeFile(c / "generation_config.json", R"({"alignment_heads": [[7, 0]]})"); },
            "generation_config.json", "alignment head [7,0] is not a [layer, head] pair of this model" },
        { "no weights", [](const fs::path& c) { fs::remove(c / "model.safetensors"); }, "model.safetensors", "checkpoint weights not found" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory dir;
        const auto checkpoint = dir.path() / "checkpoint";
        // Each case starts from a fresh checkpoint, so every break applies to an intact copy.
        writeWhisperCheckpoint(checkpoint);
        c.breakCheckpoint(checkpoint);
        expectImportFails(checkpoint, dir.path() / "model", (checkpoint / c.file).string(), c.message);
        // After the failure the temporary directory must contain only the checkpoint: no model
        // folder and no staging directory.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "checkpoint" }));
    }
}

TEST(ModelImporter, RefusesToReplaceAnExistingFolder)
{
    const TemporaryDirectory dir;
    writeWhisperCheckpoint(dir.path() / "checkpoint");
    // The target already exists with a file inside; the import must fail naming the target and
    // leave "keep" untouched.
    fs::create_directory(dir.path() / "model");
    writeFile(dir.path() / "model" / "keep", "x");
    expectImportFails(dir.path() / "checkpoint", dir.path() / "model", (dir.path() / "model").string(), "already exists");
    EXPECT_EQ(entries(dir.path() / "model"), (std::vector<std::string> { "keep" }));
}

} // namespace
} // namespace auralis::runtime

namespace auralis::runtime {
namespace {

// An import can mark the decoder for 8-bit weights; loading then picks the precision from the
// compute units, the load's own choice and what the processor has.
TEST(ModelImporter, EightBitDecoderChoiceReachesTheLoadedStages)
{
    TemporaryDirectory directory;
    writeWhisperCheckpoint(directory.path() / "checkpoint");
    ImportOptions options;
    options.eightBitDecoder = true;
    // ImportOptions carries the choice into the decoder's model.json parameters as
    // eightBitWeights.
    importCheckpoint(directory.path() / "checkpoint", directory.path() / "model", options);
    const auto decoderJson = nlohmann::json::parse(readFile(directory.path() / "model" / "TextDecoder.mlmodelc" / "model.json"));
    EXPECT_EQ(decoderJson["parameters"]["eightBitWeights"], true);

    // Loads one stage with the given compute units and an optional 8-bit override for this load,
    // where nullopt defers to the manifest, and returns the precision the load chose.
    const auto load = [&](const char* stage, ComputeUnits units, std::optional<bool> eightBit) {
        ModelConfiguration configuration { units, 1 };
        configuration.eightBitDecoder = eightBit;
        return Model::load(directory.path() / "model" / stage, configuration)->precision();
    };
    const auto& cpu = cpuFeatures();
    // The expected precisions depend on the running processor: bfloat16 needs AVX512_BF16, and
    // int8 also needs AVX512_VNNI; without them each falls back.
    const auto fast = cpu.avx512bf16 ? MatrixPrecision::bfloat16 : MatrixPrecision::float32;
    const auto eightBit = cpu.avx512bf16 && cpu.avx512vnni ? MatrixPrecision::int8 : fast;
    // cpuOnly yields float32 whatever the manifest says.
    EXPECT_EQ(load("TextDecoder.mlmodelc", ComputeUnits::cpuOnly, std::nullopt), MatrixPrecision::float32);
    EXPECT_EQ(load("TextDecoder.mlmodelc", ComputeUnits::all, std::nullopt), eightBit);
    // An explicit false overrides the manifest's true.
    EXPECT_EQ(load("TextDecoder.mlmodelc", ComputeUnits::all, false), fast);
    // The encoder ignores an 8-bit request and uses the fast precision.
    EXPECT_EQ(load("AudioEncoder.mlmodelc", ComputeUnits::cpuAndNeuralEngine, true), fast);
    // The mel stage stays float32 even with all compute units.
    EXPECT_EQ(load("MelSpectrogram.mlmodelc", ComputeUnits::all, std::nullopt), MatrixPrecision::float32);

    // A manifest written before the choice existed reads as the default.
    auto older = decoderJson;
    older["parameters"].erase("eightBitWeights");
    // A manifest without the key parses as false.
    EXPECT_FALSE(textDecoderParameters(older["parameters"], "model.json").eightBitWeights);
    older["parameters"]["eightBitWeights"] = "yes";
    // A non-boolean value is rejected with ModelError instead of being coerced.
    EXPECT_THROW(textDecoderParameters(older["parameters"], "model.json"), ModelError);
}

} // namespace
} // namespace auralis::runtime
