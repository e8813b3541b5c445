/*
 * Loads the stages of a model imported from a generated checkpoint and checks how Model::load
 * fails, what it describes and how it holds weights. ImportedWhisperModel supplies a pristine
 * import, which each test either loads directly or copies into a temporary folder to damage.
 * Failures must be ModelError of kind loadFailed, with a description that begins with the broken
 * file's path. Special files, FIFOs and links to /dev/zero, are put in place under several readers
 * and must be refused without blocking. Weight accounting is checked against byte counts computed
 * here from the checkpoint layout per matrix precision, and the packed weights written at import
 * must be mapped on the fast path, or replaced by conversion with a notice when missing or of
 * another layout version.
 */
#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Runtime/Model.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/ModelImporter.h"
#include "Auralis/Runtime/Npy.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/SafeTensors.h"

#include "tests/Support/ImportedWhisperModel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>

namespace auralis::runtime {
namespace {

namespace fs = std::filesystem;
using hushnote::testing::readFile;
using hushnote::testing::writeFile;

// Rewrites a stage's weights, copying every tensor through `edit`, which may change the
// entry's dtype or shape or drop it (returning false).
void rewriteWeights(const fs::path& file, const std::function<bool(SafeTensorInfo&, std::vector<std::byte>&)>& edit)
{
    // Gathers the edited tensors in the writer first; the scope ends the reader's lifetime before
    // the same path is overwritten.
    SafeTensorsWriter writer;
    {
        const auto original = SafeTensorsFile::open(file);
        for (const auto& tensor : original.tensors()) {
            SafeTensorInfo info = tensor;
            const auto bytes = original.tensorBytes(tensor);
            // The bytes are copied into an owned buffer so that edit can change them, and they
            // outlive the reader that goes away before the write.
            std::vector<std::byte> data(bytes.begin(), bytes.end());
            // Returning false drops the tensor, which is how the missing-tensor case is built.
            if (edit(info, data)) {
                writer.add(info.name, info.dtype, info.shape, data);
            }
        }
    }
    writer.write(file);
}

// One way to break an encoder stage, together with the text its error must contain.
struct Case {
    const char* name;
    // Breaks the model folder; returns the file the error must name.
    std::function<fs::path(const fs::path& folder)> breakFolder;
    const char* message;
};

TEST(ModelLoading, BrokenStagesFailWithAnErrorNamingTheFile)
{
    // Every case damages only the audio encoder stage, which is copied alone into a fresh folder.
    const fs::path encoder = "AudioEncoder.mlmodelc";
    const Case cases[] = {
        { "missing stage directory",
            [&](const fs::path& f) { fs::remove_all(f / encoder); return f / encoder; }, "model directory not found" },
        { "missing model.json",
            [&](const fs::path& f) { fs::remove(f / encoder / "model.json"); return f / encoder / "model.json"; },
            "model description not found" },
        { "model.json that is not JSON",
            [&](const fs::path& f) { writeFile(f / encoder / "model.json", "{\"format\": \"auralis-model\", "); return f / encoder / "model.json"; },
            "not valid JSON" },
        { "model.json without inputs",
            [&](const fs::path& f) {
                // This is valid JSON with the right format fields but no "inputs" array.
                writeFile(f / encoder / "model.json", R"({"format":"auralis-model","formatVersion":1,"stage":"AudioEncoder","outputs":[],"parameters":{}})");
                return f / encoder / "model.json";
            },
            "\"inputs\" or \"outputs\" is missing" },
        { "unknown stage",
            [&](const fs::path& f) {
                auto text = readFile(f / encoder / "model.json");
                // 14 is the length of "AudioEncoder" with its quotes, and only the first
                // occurrence is replaced; the expected message shows it is the stage name.
                text.replace(text.find("\"AudioEncoder\""), 14, "\"AudioDecoder\"");
                writeFile(f / encoder / "model.json", text);
                return f / encoder / "model.json";
            },
            "unknown stage \"AudioDecoder\"" },
        { "description that differs from the stage",
            [&](const fs::path& f) {
                auto text = readFile(f / encoder / "model.json");
                // Replaces the first quoted float32 (9 characters with quotes), which the expected
                // message shows belongs to the input melspectrogram_features.
                text.replace(text.find("\"float32\""), 9, "\"float16\"");
                writeFile(f / encoder / "model.json", text);
                return f / encoder / "model.json";
            },
            "input \"melspectrogram_features\" is described as [1, 80, 1, 3000] float16" },
        { "parameter out of range",
            [&](const fs::path& f) {
                auto text = readFile(f / encoder / "model.json");
                // The pattern `"heads": 4` is 10 characters long and depends on the manifest's
                // spacing; 0 heads is out of range.
                text.replace(text.find("\"heads\": 4"), 10, "\"heads\": 0");
                writeFile(f / encoder / "model.json", text);
                return f / encoder / "model.json";
            },
            "parameter \"heads\" is 0" },
        { "missing weights",
            [&](const fs::path& f) { fs::remove(f / encoder / "weights.safetensors"); return f / encoder / "weights.safetensors"; },
            "cannot open" },
        { "header length past the end",
            [&](const fs::path& f) {
                auto bytes = readFile(f / encoder / "weights.safetensors");
                // A safetensors file starts with an 8-byte little-endian header length. Setting
                // its fourth byte to 1 makes the length at least 2^24 = 16777216, far past the end
                // of this small file.
                bytes[3] = '\x01';
                writeFile(f / encoder / "weights.safetensors", bytes);
                return f / encoder / "weights.safetensors";
            },
            "runs past the end" },
        { "file shorter than a header length",
            [&](const fs::path& f) { writeFile(f / encoder / "weights.safetensors", "abc"); return f / encoder / "weights.safetensors"; },
            "too small for a header length" },
        { "truncated tensor data",
            [&](const fs::path& f) {
                auto bytes = readFile(f / encoder / "weights.safetensors");
                // Cutting the last 100 bytes leaves the header intact but the tensor data short.
                bytes.resize(bytes.size() - 100);
                writeFile(f / encoder / "weights.safetensors", bytes);
                return f / encoder / "weights.safetensors";
            },
            "(truncated)" },
        { "tensor of the wrong dtype",
            [&](const fs::path& f) {
                rewriteWeights(f / encoder / "weights.safetensors", [](SafeTensorInfo& t, std::vector<std::byte>&) {
                    if (t.name == "conv1.bias") {
                        // I32 is a valid safetensors dtype, but not one of the float types a stage
                        // accepts.
                        t.dtype = "I32";
                    }
                    return true;
                });
                return f / encoder / "weights.safetensors";
            },
            "tensor \"conv1.bias\" has dtype I32, expected F32, F16 or BF16" },
        { "tensor of the wrong shape",
            [&](const fs::path& f) {
                rewriteWeights(f / encoder / "weights.safetensors", [](SafeTensorInfo& t, std::vector<std::byte>&) {
                    if (t.name == "layers.1.fc1.bias") {
                        // 16 × 16 = 256 elements, the same count as the expected [256], so only a
                        // check of the shape itself can catch it.
                        t.shape = { 16, 16 };
                    }
                    return true;
                });
                return f / encoder / "weights.safetensors";
            },
            "tensor \"layers.1.fc1.bias\" has shape [16, 16], expected [256]" },
        { "missing tensor",
            [&](const fs::path& f) {
                // Drops one tensor entirely and keeps the rest of the file valid.
                rewriteWeights(f / encoder / "weights.safetensors",
                    [](SafeTensorInfo& t, std::vector<std::byte>&) { return t.name != "layers.0.self_attn.k_proj.weight"; });
                return f / encoder / "weights.safetensors";
            },
            "tensor \"layers.0.self_attn.k_proj.weight\" is missing" },
    };
    // The model is imported once and reused; each case copies the encoder stage, so the pristine
    // folder is never changed.
    const hushnote::testing::ImportedWhisperModel pristine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const hushnote::testing::TemporaryDirectory folder;
        fs::copy(pristine.modelFolder() / encoder, folder.path() / encoder);
        const auto file = c.breakFolder(folder.path());
        try {
            Model::load(folder.path() / encoder, {});
            ADD_FAILURE() << "the broken stage loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::loadFailed);
            // The description must begin with the path that breakFolder returned.
            EXPECT_EQ(error.description().rfind(file.string(), 0), 0u) << error.description();
            EXPECT_NE(error.description().find(c.message), std::string::npos) << error.description();
        }
    }
}

// A FIFO named like a model file would make a plain open wait for a writer for ever, and a
// link to a device would be read without end: every reader refuses both before reading.
TEST(ModelLoading, FifosAndDevicesAsModelFilesAreRefusedAtOnce)
{
    // A file-reading entry point, the file it reads, and how to call it against a prepared root.
    struct Reader {
        const char* name;
        // The file to replace, relative to the copied model folder or checkpoint.
        fs::path file;
        std::function<void(const fs::path& root)> load;
    };
    const fs::path encoder = "AudioEncoder.mlmodelc";
    // Covers the stage weights through Model::load, config.json through importCheckpoint, the
    // tokenizer, and a .npy array.
    const Reader readers[] = {
        { "stage weights", encoder / "weights.safetensors",
            [&](const fs::path& root) { Model::load(root / encoder, {}); } },
        { "checkpoint configuration", "config.json",
            [](const fs::path& root) { importCheckpoint(root, root.parent_path() / "imported"); } },
        { "tokenizer", "tokenizer.json", [](const fs::path& root) { BPETokenizer::fromFolder(root); } },
        { "array", "filters.npy", [](const fs::path& root) { readNpy(root / "filters.npy"); } },
    };
    const hushnote::testing::ImportedWhisperModel pristine;
    for (const auto& reader : readers) {
        for (const bool fifo : { true, false }) {
            SCOPED_TRACE(std::string(reader.name) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
            const hushnote::testing::TemporaryDirectory directory;
            const auto root = directory.path() / "root";
            // The root holds the checkpoint plus a copy of the encoder stage, so each reader finds
            // the folder layout it expects.
            fs::copy(pristine.checkpoint(), root, fs::copy_options::recursive);
            fs::copy(pristine.modelFolder() / encoder, root / encoder, fs::copy_options::recursive);
            const auto file = root / reader.file;
            // fs::remove returns false for a missing file instead of throwing; the path is then
            // taken by the special file.
            fs::remove(file);
            if (fifo) {
                // Opening a FIFO for reading blocks until a writer opens it.
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else {
                // /dev/zero never reaches end of file, so reading it to the end would never
                // return.
                fs::create_symlink("/dev/zero", file);
            }
            // Runs the reader on its own thread so that a hang is caught by the timeout instead of
            // stalling the test. The lambda returns the error text, or "loaded" if nothing was
            // thrown.
            auto loading = std::async(std::launch::async, [&] {
                try {
                    reader.load(root);
                } catch (const std::exception& error) {
                    return std::string(error.what());
                }
                return std::string("loaded");
            });
            // An immediate refusal takes far less than 60 seconds; a timeout means the reader
            // opened or read the file.
            if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "the reader waits on the file";
                // Let a reader stuck in open() go.
                const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                // The non-blocking write-only open above succeeds on a FIFO only while a reader
                // waits, and it releases a reader blocked in open().
                if (writer >= 0) {
                    ::close(writer);
                }
            }
            const auto outcome = loading.get();
            // The refusal must name the replaced file and give the reason.
            EXPECT_NE(outcome.find(file.string()), std::string::npos) << outcome;
            EXPECT_NE(outcome.find("not a regular file"), std::string::npos) << outcome;
        }
    }
}

TEST(ModelLoading, DescribesInputsAndOutputsOfEachStage)
{
    const hushnote::testing::ImportedWhisperModel model;
    // The configuration passed to load is reported back as given.
    const auto mel = Model::load(model.modelFolder() / "MelSpectrogram.mlmodelc", { ComputeUnits::cpuAndGPU, 1 });
    EXPECT_EQ(mel->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    const auto audio = mel->modelDescription().inputDescriptionsByName().at("audio");
    EXPECT_EQ(audio.type, FeatureType::multiArray);
    EXPECT_EQ(audio.multiArrayConstraint->shape, (std::vector<std::int64_t> { 480000 }));
    EXPECT_EQ(audio.multiArrayConstraint->dataType, MultiArrayDataType::float32);

    const auto decoder = Model::load(model.modelFolder() / "TextDecoder.mlmodelc", { ComputeUnits::cpuAndNeuralEngine, 1 });
    std::vector<std::string> inputs;
    for (const auto& feature : decoder->modelDescription().inputs) {
        inputs.push_back(feature.name);
    }
    // The decoder's inputs are checked in declaration order, not by name.
    EXPECT_EQ(inputs, (std::vector<std::string> { "input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                          "encoder_output_embeds", "decoder_key_padding_mask" }));
    const auto outputs = decoder->modelDescription().outputDescriptionsByName();
    EXPECT_EQ(outputs.at("logits").multiArrayConstraint->shape, (std::vector<std::int64_t> { 1, 1, 51865 }));
    EXPECT_EQ(outputs.at("key_cache_updates").multiArrayConstraint->dataType, MultiArrayDataType::float16);
    // The default layout has alignment heads, so the decoder exposes this output.
    EXPECT_EQ(outputs.at("alignment_heads_weights").multiArrayConstraint->shape, (std::vector<std::int64_t> { 1, 1500 }));
}

// Bytes of the stages' weights of the default test layout in a precision's packed layout
// (64-row panels; bfloat16 pads the columns to pairs, 8 bits to quads and adds a scale and a
// sum per row): the matrices, and the vectors and position tables kept in float32.
struct WeightBytes {
    // Packed bytes of all the two-dimensional weight matrices.
    std::size_t matrices = 0;
    // Bytes of the vectors and position tables, 4 per value.
    std::size_t vectors = 0;
};

// Bytes of a rows × columns matrix in a precision's packed layout. For 64 × 64: float32 gives
// 16384, bfloat16 gives 64·64·2 = 8192, and int8 gives 64·(64+8) = 4608, where the +8 per row
// covers the row's scale and sum.
std::size_t packedBytes(MatrixPrecision precision, std::size_t rows, std::size_t columns)
{
    // Rounds a value up to a multiple: up(51865, 64) = 51904 and up(65, 2) = 66.
    const auto up = [](std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; };
    switch (precision) {
    case MatrixPrecision::float32: return rows * columns * 4;
    case MatrixPrecision::bfloat16: return up(rows, 64) * up(columns, 2) * 2;
    case MatrixPrecision::int8: return up(rows, 64) * (up(columns, 4) + 8);
    }
    // Not reached for the three enumerators; it keeps every path returning a value.
    return 0;
}

// Encoder matrices: two with d rows and 3·mels and 3·d columns, then per layer a 3d×d, a d×d and
// the two feed-forward matrices. The vectors add the source position table, four d-sized vectors
// and the per-layer vectors.
WeightBytes encoderWeightBytes(const hushnote::testing::WhisperCheckpointLayout& layout, MatrixPrecision p)
{
    const std::size_t d = layout.dModel, ffn = layout.ffnDim, mels = layout.nMels, layers = layout.encoderLayers;
    return { packedBytes(p, d, 3 * mels) + packedBytes(p, d, 3 * d)
            + layers * (packedBytes(p, 3 * d, d) + packedBytes(p, d, d) + packedBytes(p, ffn, d) + packedBytes(p, d, ffn)),
        4 * (2 * d + layout.sourcePositions * d + 2 * d + layers * (3 * d + d + ffn + d + 4 * d)) };
}

// Decoder matrices: the vocab × d table, then per layer a 3d×d, three d×d, two d×d at the cross
// precision and the two feed-forward matrices. The float32 part includes the target position
// table.
WeightBytes decoderWeightBytes(const hushnote::testing::WhisperCheckpointLayout& layout, MatrixPrecision p)
{
    const std::size_t d = layout.dModel, ffn = layout.ffnDim, vocab = layout.vocabSize, layers = layout.decoderLayers;
    // The encoder's keys and values are one product per window: 8-bit weights stay bfloat16 there.
    const MatrixPrecision cross = p == MatrixPrecision::int8 ? MatrixPrecision::bfloat16 : p;
    return { packedBytes(p, vocab, d)
            + layers * (packedBytes(p, 3 * d, d) + 3 * packedBytes(p, d, d) + 2 * packedBytes(cross, d, d) + packedBytes(p, ffn, d) + packedBytes(p, d, ffn)),
        4 * (layout.targetPositions * d + 2 * d + layers * (3 * d + d + 2 * d + d + d + d + 2 * d + ffn + d + 2 * d)) };
}

// Each weight is held once, in the form its products read: the stages' accounting equals the
// checkpoint's matrices in the precision's packed layout plus the vectors and position tables
// in float32. A float32 copy kept beside a packed matrix breaks the equality.
TEST(ModelLoading, HoldsEachWeightOnceInTheFormItsProductsRead)
{
    const hushnote::testing::WhisperCheckpointLayout layout;
    const hushnote::testing::ImportedWhisperModel model(layout);
    struct PrecisionCase {
        ComputeUnits units;
        bool eightBit;
        MatrixPrecision decoder;
    };
    // One case per decoder precision; the decoder's actual precision decides whether a case
    // applies on this processor.
    const PrecisionCase cases[] = {
        { ComputeUnits::cpuOnly, false, MatrixPrecision::float32 },
        { ComputeUnits::all, false, MatrixPrecision::bfloat16 },
        { ComputeUnits::all, true, MatrixPrecision::int8 },
    };
    for (const auto& c : cases) {
        ModelConfiguration configuration { c.units, 1 };
        configuration.eightBitDecoder = c.eightBit;
        const auto encoder = Model::load(model.modelFolder() / "AudioEncoder.mlmodelc", configuration);
        const auto decoder = Model::load(model.modelFolder() / "TextDecoder.mlmodelc", configuration);
        SCOPED_TRACE(toString(decoder->precision()));
        // Cases whose precision this processor cannot reach are skipped, not failed.
        if (decoder->precision() != c.decoder) {
            std::printf("skipping %s: this processor lacks its instructions\n", toString(c.decoder));
            continue;
        }
        // The encoder's expected bytes use its own loaded precision, because the 8-bit choice does
        // not reach it.
        const auto encoderBytes = encoderWeightBytes(layout, encoder->precision());
        const auto decoderBytes = decoderWeightBytes(layout, decoder->precision());
        // The test requires equality, not a lower bound, so any extra copy of a weight adds bytes
        // and fails it.
        EXPECT_EQ(encoder->weightBytes(), encoderBytes.matrices + encoderBytes.vectors);
        EXPECT_EQ(decoder->weightBytes(), decoderBytes.matrices + decoderBytes.vectors);
    }
}

// The fast path's matrices are mapped from the packed file written at import (nothing
// converted, no notice); a folder imported before it existed, or with packed weights of
// another layout version, loads by converting and says how to load faster; the float32 path
// reads the portable weights.
TEST(ModelLoading, MapsThePackedWeightsWrittenAtImportAndConvertsOlderFolders)
{
    // Without AVX512_BF16 no load takes the packed path, so there is nothing mapped to check.
    if (!cpuFeatures().avx512bf16) {
        GTEST_SKIP() << "this processor has no AVX512_BF16, so every load converts the portable weights";
    }
    const hushnote::testing::WhisperCheckpointLayout layout;
    const hushnote::testing::ImportedWhisperModel model(layout);
    const fs::path stages[] = { kAudioEncoderDirectory, kTextDecoderDirectory };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.string());
        // On the fast path only the matrices are mapped, so the mapped total must equal the matrix
        // bytes alone.
        const auto mapped = Model::load(model.modelFolder() / stage, { ComputeUnits::all, 1 });
        EXPECT_TRUE(mapped->loadNotice().empty()) << mapped->loadNotice();
        const auto bytes = stage == kAudioEncoderDirectory ? encoderWeightBytes(layout, mapped->precision())
                                                           : decoderWeightBytes(layout, mapped->precision());
        EXPECT_EQ(mapped->mappedWeightBytes(), bytes.matrices);
        // The float32 reference reads the portable weights, maps nothing and gives no notice.
        const auto reference = Model::load(model.modelFolder() / stage, { ComputeUnits::cpuOnly, 1 });
        EXPECT_EQ(reference->mappedWeightBytes(), 0u);
        EXPECT_TRUE(reference->loadNotice().empty());
    }
    struct OlderCase {
        const char* name;
        std::function<void(StageManifest&)> edit;
        const char* notice;
    };
    // Two ways a folder can lack usable packed weights: no packedWeights entry, or a layoutVersion
    // one past the current one.
    const OlderCase cases[] = {
        { "imported before packed weights", [](StageManifest& m) { m.packedWeights = nullptr; }, "imported by an older version" },
        { "another layout version", [](StageManifest& m) { m.packedWeights["layoutVersion"] = kPackedLayoutVersion + 1; },
            "layout version" },
    };
    for (const auto& c : cases) {
        for (const auto& stage : stages) {
            SCOPED_TRACE(std::string(c.name) + ", " + stage.string());
            const hushnote::testing::TemporaryDirectory folder;
            fs::copy(model.modelFolder() / stage, folder.path() / stage);
            // The manifest round-trips through readStageManifest and serializeStageManifest, so
            // only the edited field changes.
            auto manifest = readStageManifest(folder.path() / stage / kStageManifestFile);
            c.edit(manifest);
            writeFile(folder.path() / stage / kStageManifestFile, serializeStageManifest(manifest));
            const auto loaded = Model::load(folder.path() / stage, { ComputeUnits::all, 1 });
            // Nothing is mapped because the load converted the portable weights, and the notice
            // gives the reason and the way to avoid it.
            EXPECT_EQ(loaded->mappedWeightBytes(), 0u);
            EXPECT_NE(loaded->loadNotice().find(c.notice), std::string::npos) << loaded->loadNotice();
            EXPECT_NE(loaded->loadNotice().find("import the model again"), std::string::npos) << loaded->loadNotice();
        }
    }
}

} // namespace
} // namespace auralis::runtime
