/*
 * Converts a checkpoint directory into a model folder of three stage directories. importCheckpoint
 * first checks config.json, the optional alignment heads and the tokenizer. It then opens the
 * checkpoint's tensors, from one file or from shards. It writes the mel filterbank stage and
 * copies the encoder and decoder tensors unconverted into each stage's weights file beside its
 * model.json. After releasing the checkpoint, it rebuilds each matrix stage from those written
 * weights to store its packed matrices, copies the companion files, and renames the staging
 * directory onto the target. All writing happens in a staging directory beside the target, removed
 * if the import throws, so the target appears only once complete.
 */
#include "Auralis/Runtime/ModelImporter.h"

#include "Auralis/Runtime/AudioEncoderStage.h"
#include "Auralis/Runtime/MelSpectrogramStage.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/StageManifest.h"
#include "Auralis/Runtime/TextDecoderStage.h"
#include "Auralis/Runtime/ThreadPool.h"

#include "Foundation/FileIO.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

namespace auralis::runtime {

namespace fs = std::filesystem;

namespace {

// Every import error surfaces as ModelError::Kind::importFailed.
[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::importFailed, message); }

// Files a Whisper checkpoint ships beside its weights that the engine may read later: the
// tokenizer and its companions, and the configurations (generation settings included).
constexpr const char* kCompanionFiles[] = {
    "tokenizer.json",
    "vocab.json",
    "merges.txt",
    "added_tokens.json",
    "special_tokens_map.json",
    "tokenizer_config.json",
    "normalizer.json",
    "preprocessor_config.json",
    "config.json",
    "generation_config.json",
};

// Read failures and parse failures both become import errors that name the file.
nlohmann::json readJson(const fs::path& path)
{
    std::string text;
    try {
        text = hushnote::readRegularFile(path);
    } catch (const fs::filesystem_error& error) {
        fail(path.string() + ": cannot read the file: " + hushnote::readFailureReason(error));
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        fail(path.string() + ": not valid JSON: " + error.what());
    }
}

// Read as long long, so values beyond int range are caught by the bounds check before narrowing.
// For example, d_model 9000 against 1 to 8192 fails with both bounds in the message.
int configInt(const nlohmann::json& config, const char* key, int minimum, int maximum, const fs::path& path)
{
    if (!config.contains(key) || !config[key].is_number_integer()) {
        fail(path.string() + ": \"" + key + "\" is missing or not an integer");
    }
    const auto value = config[key].get<long long>();
    if (value < minimum || value > maximum) {
        fail(path.string() + ": \"" + key + "\" is " + std::to_string(value) + ", outside " + std::to_string(minimum) + " to "
            + std::to_string(maximum));
    }
    return static_cast<int>(value);
}

// The checkpoint's tensors, from one file or from the shards an index names.
class CheckpointTensors {
public:
    // When both exist, the single model.safetensors is used and the index is ignored.
    explicit CheckpointTensors(const fs::path& directory)
    {
        const auto single = directory / "model.safetensors";
        const auto index = directory / "model.safetensors.index.json";
        std::error_code error;
        if (fs::is_regular_file(single, error)) {
            files_.push_back(std::make_unique<SafeTensorsFile>(SafeTensorsFile::open(single)));
        } else if (fs::is_regular_file(index, error)) {
            const auto json = readJson(index);
            if (!json.contains("weight_map") || !json["weight_map"].is_object()) {
                fail(index.string() + ": \"weight_map\" is missing");
            }
            std::map<std::string, std::size_t> shardIndex;
            for (auto it = json["weight_map"].begin(); it != json["weight_map"].end(); ++it) {
                if (!it.value().is_string()) {
                    fail(index.string() + ": the shard of \"" + it.key() + "\" is not a file name");
                }
                const auto shard = it.value().get<std::string>();
                // Rejects shard names that are empty, contain a slash or are "..", which keeps
                // shards inside the checkpoint directory.
                if (shard.find('/') != std::string::npos || shard == ".." || shard.empty()) {
                    fail(index.string() + ": shard name \"" + shard + "\" is not a plain file name");
                }
                // Many tensors name the same shard; each shard is opened once.
                if (!shardIndex.contains(shard)) {
                    shardIndex[shard] = files_.size();
                    files_.push_back(std::make_unique<SafeTensorsFile>(SafeTensorsFile::open(directory / shard)));
                }
            }
        } else {
            fail(single.string() + ": checkpoint weights not found");
        }
        // The lookup is built from each file's own tensor list rather than the index. A name
        // present in two files maps to the later one.
        for (const auto& file : files_) {
            for (const auto& tensor : file->tensors()) {
                byName_[tensor.name] = file.get();
            }
        }
    }

    // Returns null for an unknown name; callers turn that into a "missing" error or use it to
    // probe naming.
    const SafeTensorsFile* fileHolding(const std::string& name) const
    {
        const auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }

    // Names the first file for error messages; empty when no file was opened.
    std::string sourceName() const { return files_.empty() ? std::string() : files_.front()->sourceName(); }

private:
    std::vector<std::unique_ptr<SafeTensorsFile>> files_;
    std::map<std::string, const SafeTensorsFile*> byName_;
};

// Copies checkpoint tensors into one stage's weights file without converting them; the stage
// converts once when it loads.
class StageWeights {
public:
    StageWeights(const CheckpointTensors& checkpoint, std::string sourcePrefix)
        : checkpoint_(checkpoint)
        , prefix_(std::move(sourcePrefix))
    {
    }

    // Looks the tensor up under the prefixed name, checks it through requireFloatTensor against
    // `shape`, and stores it under the bare name. For example, "model.encoder.conv1.bias" becomes
    // "conv1.bias".
    void copy(const std::string& name, std::vector<std::int64_t> shape)
    {
        const std::string sourceName = prefix_ + name;
        const SafeTensorsFile* file = checkpoint_.fileHolding(sourceName);
        if (file == nullptr) {
            fail(checkpoint_.sourceName() + ": tensor \"" + sourceName + "\" is missing");
        }
        const SafeTensorInfo& tensor = file->requireFloatTensor(sourceName, shape);
        // Records the common dtype of every copied tensor, or "mixed" once any two differ.
        if (weightType_.empty()) {
            weightType_ = tensor.dtype;
        } else if (weightType_ != tensor.dtype) {
            weightType_ = "mixed";
        }
        // Adds the tensor's bytes as a view. importCheckpoint keeps the checkpoint open until both
        // stages are written.
        writer_.addView(name, tensor.dtype, std::move(shape), file->tensorBytes(tensor));
    }

    void attention(const std::string& prefix, int d)
    {
        for (const char* projection : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
            copy(prefix + projection + ".weight", { d, d });
            // k_proj has no bias, so each attention block adds four weights and three biases.
            if (std::string(projection) != "k_proj") {
                copy(prefix + projection + ".bias", { d });
            }
        }
    }

    void norm(const std::string& prefix, int d)
    {
        copy(prefix + ".weight", { d });
        copy(prefix + ".bias", { d });
    }

    // fc1 widens d to ffn and fc2 narrows back, so their weights are [ffn, d] and [d, ffn].
    void mlp(const std::string& prefix, int d, int ffn)
    {
        copy(prefix + "fc1.weight", { ffn, d });
        copy(prefix + "fc1.bias", { ffn });
        copy(prefix + "fc2.weight", { d, ffn });
        copy(prefix + "fc2.bias", { d });
    }

    SafeTensorsWriter& writer() { return writer_; }
    const std::string& weightType() const { return weightType_; }

private:
    const CheckpointTensors& checkpoint_;
    std::string prefix_;
    SafeTensorsWriter writer_;
    std::string weightType_;
};

void writeStage(const fs::path& directory, StageManifest manifest, const SafeTensorsWriter& weights, const nlohmann::json& source)
{
    std::error_code error;
    // Creates one level only; the staging directory above it already exists.
    fs::create_directory(directory, error);
    if (error) {
        fail(directory.string() + ": cannot create the stage directory: " + error.message());
    }
    manifest.source = source;
    // model.json is written before the weights file; a later failure leaves both to the staging
    // cleanup.
    if (!hushnote::writeFileAtomically(directory / kStageManifestFile, serializeStageManifest(manifest))) {
        fail((directory / kStageManifestFile).string() + ": cannot write the model description");
    }
    weights.write(directory / kStageWeightsFile);
}

// Stores a stage's matrices in the packed layout of `precision` beside the portable weights
// just written (built from them the way a load would), and names the file in model.json.
// Packing is plain code, so this works on any processor.
template <typename StageType, typename Parameters>
void writePackedStage(const fs::path& directory, StageManifest manifest, const Parameters& parameters, MatrixPrecision precision)
{
    {
        ThreadPool pool(1);
        const auto weights = SafeTensorsFile::open(directory / kStageWeightsFile);
        const StageType stage(parameters, weights, pool, precision);
        writePackedWeights(directory / kPackedWeightsFile, [&](const PackedMatrixVisitor& visit) { stage.forEachMatrix(visit); });
    }
    // The entry is added only after the packed file has been written.
    manifest.packedWeights = packedWeightsManifest(precision);
    if (!hushnote::writeFileAtomically(directory / kStageManifestFile, serializeStageManifest(manifest))) {
        fail((directory / kStageManifestFile).string() + ": cannot write the model description");
    }
}

// A staging directory beside the target, removed unless release() is called.
class StagingDirectory {
public:
    // mkdtemp replaces the trailing XXXXXX with a unique suffix and creates the directory for its
    // owner only. The directory sits beside the target, so the final rename stays within one
    // parent.
    explicit StagingDirectory(const fs::path& target)
    {
        std::string pattern = target.string() + ".import-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail(target.parent_path().string() + ": cannot create a staging directory: " + std::strerror(errno));
        }
        path_ = pattern;
    }
    // Removes the whole tree unless released; removal errors are ignored.
    ~StagingDirectory()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

} // namespace

ImportSummary importCheckpoint(const fs::path& checkpointDirectory, const fs::path& modelDirectory, const ImportOptions& options)
{
    std::error_code error;
    if (!fs::is_directory(checkpointDirectory, error)) {
        fail(checkpointDirectory.string() + ": checkpoint directory not found");
    }
    // Refuses an existing target, so nothing is ever overwritten or merged.
    if (fs::exists(modelDirectory, error)) {
        fail(modelDirectory.string() + ": already exists; choose a new model folder");
    }
    const auto configPath = checkpointDirectory / "config.json";
    const auto config = readJson(configPath);
    if (!config.is_object()) {
        fail(configPath.string() + ": not a JSON object");
    }
    // model_type and activation_function are optional, but when present they must match.
    if (config.contains("model_type") && config["model_type"] != "whisper") {
        fail(configPath.string() + ": model_type is " + config["model_type"].dump() + ", not \"whisper\"");
    }
    const int d = configInt(config, "d_model", 1, 8192, configPath);
    const int encoderLayers = configInt(config, "encoder_layers", 1, 256, configPath);
    const int decoderLayers = configInt(config, "decoder_layers", 1, 256, configPath);
    const int encoderHeads = configInt(config, "encoder_attention_heads", 1, 256, configPath);
    const int decoderHeads = configInt(config, "decoder_attention_heads", 1, 256, configPath);
    const int encoderFfn = configInt(config, "encoder_ffn_dim", 1, 65536, configPath);
    const int decoderFfn = configInt(config, "decoder_ffn_dim", 1, 65536, configPath);
    const int nMels = configInt(config, "num_mel_bins", 1, 512, configPath);
    const int vocab = configInt(config, "vocab_size", 1, 1'000'000, configPath);
    const int sourcePositions = configInt(config, "max_source_positions", 1, 65536, configPath);
    const int targetPositions = configInt(config, "max_target_positions", 1, 65536, configPath);
    // Each head gets d / heads values, so both head counts must divide d exactly; for example, 512
    // with 8 heads gives 64.
    if (d % encoderHeads != 0 || d % decoderHeads != 0) {
        fail(configPath.string() + ": d_model is not a multiple of the attention heads");
    }
    if (config.contains("activation_function") && config["activation_function"] != "gelu") {
        fail(configPath.string() + ": activation_function " + config["activation_function"].dump() + " is not supported");
    }
    if (config.value("scale_embedding", false) == true) {
        fail(configPath.string() + ": scale_embedding is not supported");
    }

    // Absent or null alignment heads leave the list empty. Each pair must index an existing
    // decoder layer and head: with 4 layers and 6 heads, [3, 5] passes and [4, 0] fails.
    std::vector<std::pair<int, int>> alignmentHeads;
    const auto generationPath = checkpointDirectory / "generation_config.json";
    if (fs::is_regular_file(generationPath, error)) {
        const auto generation = readJson(generationPath);
        if (generation.is_object() && generation.contains("alignment_heads") && !generation["alignment_heads"].is_null()) {
            const auto& heads = generation["alignment_heads"];
            if (!heads.is_array()) {
                fail(generationPath.string() + ": alignment_heads is not a list");
            }
            for (const auto& pair : heads) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()
                    || pair[0].get<long long>() < 0 || pair[0].get<long long>() >= decoderLayers || pair[1].get<long long>() < 0
                    || pair[1].get<long long>() >= decoderHeads) {
                    fail(generationPath.string() + ": alignment head " + pair.dump() + " is not a [layer, head] pair of this model");
                }
                alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
            }
        }
    }
    // Required here, although the tokenizer is only copied later with the other companion files.
    const auto tokenizerPath = checkpointDirectory / "tokenizer.json";
    if (!fs::is_regular_file(tokenizerPath, error)) {
        fail(tokenizerPath.string() + ": tokenizer not found");
    }

    // Held by pointer so it can be released before packing.
    auto checkpointFiles = std::make_unique<const CheckpointTensors>(checkpointDirectory);
    const CheckpointTensors& checkpoint = *checkpointFiles;
    // Hugging Face checkpoints name tensors "model.encoder...."; bare exports drop "model.".
    const std::string root = checkpoint.fileHolding("model.encoder.conv1.weight") != nullptr ? "model." : "";

    // Created only after every check has passed, so a rejected checkpoint leaves nothing on disk.
    StagingDirectory staging(modelDirectory);
    // Records only the last component of the checkpoint's absolute path.
    const nlohmann::json source = { { "checkpoint", fs::absolute(checkpointDirectory).filename().string() } };

    MelSpectrogramParameters mel;
    mel.nMels = nMels;
    // Twice the source positions in hops; for example, 1500 positions with a hop of h samples give
    // 3000h samples.
    mel.windowSamples = 2 * sourcePositions * mel.hopLength;
    {
        // The filterbank is computed here rather than read from the checkpoint, and stored as
        // float32 [nMels, nFft / 2 + 1].
        const auto filters = melFilterbank(mel.sampleRate, mel.nFft, mel.nMels);
        SafeTensorsWriter writer;
        writer.addFloat32("mel_filters", { mel.nMels, mel.nFft / 2 + 1 }, filters);
        writeStage(staging.path() / kMelSpectrogramDirectory, makeStageManifest(mel), writer, source);
    }

    AudioEncoderParameters encoder { nMels, d, encoderLayers, encoderHeads, encoderFfn, sourcePositions };
    StageWeights encoderWeights(checkpoint, root + "encoder.");
    // Convolution weights have a kernel width of 3; conv1 maps nMels channels to d and conv2 maps
    // d to d.
    encoderWeights.copy("conv1.weight", { d, nMels, 3 });
    encoderWeights.copy("conv1.bias", { d });
    encoderWeights.copy("conv2.weight", { d, d, 3 });
    encoderWeights.copy("conv2.bias", { d });
    encoderWeights.copy("embed_positions.weight", { sourcePositions, d });
    for (int i = 0; i < encoderLayers; ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        encoderWeights.attention(prefix + "self_attn.", d);
        encoderWeights.norm(prefix + "self_attn_layer_norm", d);
        encoderWeights.mlp(prefix, d, encoderFfn);
        encoderWeights.norm(prefix + "final_layer_norm", d);
    }
    encoderWeights.norm("layer_norm", d);
    writeStage(staging.path() / kAudioEncoderDirectory, makeStageManifest(encoder), encoderWeights.writer(), source);

    TextDecoderParameters decoder;
    decoder.dModel = d;
    decoder.layers = decoderLayers;
    decoder.heads = decoderHeads;
    decoder.ffnDim = decoderFfn;
    decoder.vocabSize = vocab;
    decoder.maxTargetPositions = targetPositions;
    // Clamped to the range 1 through targetPositions; for example, a request of 0 gives 1, and
    // 1000 against 448 positions gives 448.
    decoder.kvCacheLength = std::max(1, std::min(options.kvCacheLength, targetPositions));
    decoder.eightBitWeights = options.eightBitDecoder;
    decoder.encoderPositions = sourcePositions;
    decoder.alignmentHeads = alignmentHeads;
    StageWeights decoderWeights(checkpoint, root + "decoder.");
    decoderWeights.copy("embed_tokens.weight", { vocab, d });
    decoderWeights.copy("embed_positions.weight", { targetPositions, d });
    for (int i = 0; i < decoderLayers; ++i) {
        const std::string prefix = "layers." + std::to_string(i) + ".";
        decoderWeights.attention(prefix + "self_attn.", d);
        decoderWeights.norm(prefix + "self_attn_layer_norm", d);
        decoderWeights.attention(prefix + "encoder_attn.", d);
        decoderWeights.norm(prefix + "encoder_attn_layer_norm", d);
        decoderWeights.mlp(prefix, d, decoderFfn);
        decoderWeights.norm(prefix + "final_layer_norm", d);
    }
    decoderWeights.norm("layer_norm", d);
    writeStage(staging.path() / kTextDecoderDirectory, makeStageManifest(decoder), decoderWeights.writer(), source);
    // The weight type reported is the decoder's. copiedFiles starts empty and is filled as
    // companion files are copied.
    ImportSummary summary { d, encoderLayers, decoderLayers, nMels, vocab, decoderWeights.weightType(), alignmentHeads.size(), {} };
    // The checkpoint's pages leave memory before the stages are built for packing.
    checkpointFiles.reset();

    // The fast path's matrices, ready to map: bfloat16 for the encoder; the decoder's as the
    // import asks (8-bit, else bfloat16).
    auto encoderManifest = makeStageManifest(encoder);
    encoderManifest.source = source;
    writePackedStage<AudioEncoderStage>(staging.path() / kAudioEncoderDirectory, encoderManifest, encoder, MatrixPrecision::bfloat16);
    auto decoderManifest = makeStageManifest(decoder);
    decoderManifest.source = source;
    writePackedStage<TextDecoderStage>(staging.path() / kTextDecoderDirectory, decoderManifest, decoder,
        options.eightBitDecoder ? MatrixPrecision::int8 : MatrixPrecision::bfloat16);

    // Companion files are optional, but a file that exists and fails to copy fails the whole
    // import.
    for (const char* name : kCompanionFiles) {
        const auto from = checkpointDirectory / name;
        if (fs::is_regular_file(from, error)) {
            fs::copy_file(from, staging.path() / name, error);
            if (error) {
                fail(from.string() + ": cannot copy: " + error.message());
            }
            summary.copiedFiles.emplace_back(name);
        }
    }
    // Widens the owner-only permissions mkdtemp gave the staging directory, so group and others
    // can read the folder.
    fs::permissions(staging.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec, error);
    // A rename moves the finished tree onto the target in one step.
    fs::rename(staging.path(), modelDirectory, error);
    if (error) {
        fail(modelDirectory.string() + ": cannot move the imported model into place: " + error.message());
    }
    // Released only after the rename, so the destructor no longer removes the tree now in place.
    staging.release();
    return summary;
}

} // namespace auralis::runtime
