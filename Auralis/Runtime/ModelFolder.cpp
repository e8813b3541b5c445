/*
 * Reports on and exercises a model folder made of the three stage directories. describeModelFolder
 * builds a text report from each stage's model.json and its weights file's tensor list, then lists
 * the folder's top-level files. probeModelFolder loads all three stages and runs audio through mel
 * and encoder. It then feeds the decoder one token at a time, writing each step's cache updates
 * back into the caches and advancing the masks. writeProbeResult stores the collected arrays as
 * .npy files.
 */
#include "Auralis/Runtime/ModelFolder.h"

#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/Npy.h"
#include "Auralis/Runtime/SafeTensors.h"
#include "Auralis/Runtime/StageManifest.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>

namespace auralis::runtime {

namespace fs = std::filesystem;

namespace {

// The report visits the stages in this order.
constexpr const char* kStages[] = { kMelSpectrogramDirectory, kAudioEncoderDirectory, kTextDecoderDirectory };

void describeFeatures(std::ostringstream& out, const char* heading, const std::vector<FeatureDescription>& features)
{
    out << "  " << heading << ":\n";
    for (const auto& feature : features) {
        out << "    " << feature.name << " " << MultiArray::shapeString(feature.multiArrayConstraint->shape) << " "
            << toString(feature.multiArrayConstraint->dataType) << "\n";
    }
}

// Reads each element through value(), whatever the array's data type, and narrows it to float for
// the .npy writer.
std::vector<float> toFloatVector(const MultiArray& array)
{
    std::vector<float> values(array.count());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(array.value(i));
    }
    return values;
}

} // namespace

// Throws loadFailed when the folder or any of the three stage directories is missing; errors from
// reading a stage's model.json or weights propagate unchanged.
std::string describeModelFolder(const fs::path& modelDirectory)
{
    std::error_code error;
    if (!fs::is_directory(modelDirectory, error)) {
        throw ModelError(ModelError::Kind::loadFailed, modelDirectory.string() + ": model folder not found");
    }
    std::ostringstream out;
    out << "Model folder " << modelDirectory.string() << "\n";
    for (const char* stage : kStages) {
        const auto directory = modelDirectory / stage;
        if (!fs::is_directory(directory, error)) {
            throw ModelError(ModelError::Kind::loadFailed, directory.string() + ": model directory not found");
        }
        const auto manifest = readStageManifest(directory / kStageManifestFile);
        const auto weights = SafeTensorsFile::open(directory / kStageWeightsFile);
        out << "\n" << stage << " (stage " << manifest.stage << ")\n";
        describeFeatures(out, "inputs", manifest.description.inputs);
        describeFeatures(out, "outputs", manifest.description.outputs);
        out << "  parameters: " << manifest.parameters.dump() << "\n";
        // A sorted map, so dtypes print alphabetically with a count each. Bytes come from each
        // tensor's begin and end offsets.
        std::map<std::string, std::size_t> dtypes;
        std::uint64_t bytes = 0;
        for (const auto& tensor : weights.tensors()) {
            ++dtypes[tensor.dtype];
            bytes += tensor.end - tensor.begin;
        }
        out << "  weights: " << weights.tensors().size() << " tensors, " << bytes << " bytes (";
        bool first = true;
        for (const auto& [dtype, count] : dtypes) {
            out << (first ? "" : ", ") << count << " " << dtype;
            first = false;
        }
        out << ")\n";
        // Only the encoder and decoder report packed weights; the mel stage gets no such line.
        if (manifest.stage != kMelSpectrogramStage) {
            const auto& packed = manifest.packedWeights;
            if (packed.is_object()) {
                out << "  packed weights: " << packed.value("precision", std::string("?")) << ", layout version "
                    << packed.value("layoutVersion", nlohmann::json()).dump() << " (" << packed.value("file", std::string()) << ")\n";
            } else {
                out << "  packed weights: none (imported by an older version: the fast path converts the weights at every "
                       "load; import the model again for a faster load)\n";
            }
        }
    }
    // Lists every regular file at the folder's top level; the stage directories are skipped. When
    // the directory cannot be read the list is empty and prints " none".
    out << "\nTokenizer files:";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(modelDirectory, error)) {
        if (entry.is_regular_file(error)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        out << " " << name;
    }
    out << (names.empty() ? " none\n" : "\n");
    return out.str();
}

// All three stages load with the same configuration, so the probe exercises the precision a real
// load would pick.
ProbeResult probeModelFolder(const fs::path& modelDirectory, std::span<const float> samples, std::span<const std::int32_t> tokens,
    const ModelConfiguration& configuration)
{
    const auto mel = Model::load(modelDirectory / kMelSpectrogramDirectory, configuration);
    const auto encoder = Model::load(modelDirectory / kAudioEncoderDirectory, configuration);
    const auto decoder = Model::load(modelDirectory / kTextDecoderDirectory, configuration);

    const auto& audioShape = mel->modelDescription().inputs.at(0).multiArrayConstraint->shape;
    MultiArray audio(audioShape, MultiArrayDataType::float32);
    auto audioValues = audio.float32Values();
    // Samples beyond the mel input's element count are cut off; a shorter input fills only the
    // leading elements.
    std::copy_n(samples.begin(), std::min(samples.size(), audioValues.size()), audioValues.begin());

    ProbeResult result;
    result.melFeatures = mel->prediction(DictionaryFeatureProvider { { "audio", audio } }).array("melspectrogram_features");
    result.encoderOutput = encoder->prediction(DictionaryFeatureProvider { { "melspectrogram_features", result.melFeatures } })
                               .array("encoder_output_embeds");

    const auto& decoderDescription = decoder->modelDescription();
    // Dimension 1 of the cache is the embedding width and dimension 3 the slot count. The writes
    // below place element e of slot i at e * slots + i.
    const auto cacheShape = decoderDescription.input("key_cache")->multiArrayConstraint->shape;
    const auto embed = static_cast<std::size_t>(cacheShape[1]);
    const auto slots = static_cast<std::size_t>(cacheShape[3]);
    // Rejected before any decoding, so no partial result is returned.
    if (tokens.size() > slots) {
        throw ModelError(ModelError::Kind::predictionFailed,
            std::to_string(tokens.size()) + " tokens do not fit the decoder's " + std::to_string(slots) + " cache slots");
    }
    MultiArray inputIds({ 1 }, MultiArrayDataType::int32);
    MultiArray cacheLength({ 1 }, MultiArrayDataType::int32);
    MultiArray keyCache(cacheShape, MultiArrayDataType::float16);
    MultiArray valueCache(cacheShape, MultiArrayDataType::float16);
    // The update mask marks the one slot this step writes, starting at slot 0. The padding mask
    // holds -10000 for slots not yet filled and 0 for slot 0.
    MultiArray updateMask({ 1, static_cast<std::int64_t>(slots) }, MultiArrayDataType::int32);
    MultiArray paddingMask({ 1, static_cast<std::int64_t>(slots) }, MultiArrayDataType::float16, -10000);
    updateMask.setValue(0, 1);
    paddingMask.setValue(0, 0);
    // The loop below changes these arrays in place between calls and passes this same provider
    // each time.
    const DictionaryFeatureProvider inputs {
        { "input_ids", inputIds },
        { "cache_length", cacheLength },
        { "key_cache", keyCache },
        { "value_cache", valueCache },
        { "kv_cache_update_mask", updateMask },
        { "encoder_output_embeds", result.encoderOutput },
        { "decoder_key_padding_mask", paddingMask },
    };
    auto keys = keyCache.float16Bits();
    auto values = valueCache.float16Bits();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        inputIds.setValue(0, tokens[i]);
        // The cache length is the number of tokens already cached, so step i passes i.
        cacheLength.setValue(0, static_cast<double>(i));
        const auto outputs = decoder->prediction(inputs);
        // Cloned because the model may hand the same output storage to a later prediction once
        // these handles are released.
        result.logits.push_back(outputs.array("logits").clone());
        // Left empty when the decoder stage omits the alignment weights, and then nothing is
        // collected.
        if (auto alignment = outputs.array("alignment_heads_weights"); !alignment.empty()) {
            result.alignmentWeights.push_back(alignment.clone());
        }
        const auto keyUpdate = outputs.array("key_cache_updates").float16Bits();
        const auto valueUpdate = outputs.array("value_cache_updates").float16Bits();
        // Writes this step's update into column i of each cache. With embed 4 and 3 slots, step 1
        // writes indices 1, 4, 7 and 10.
        for (std::size_t e = 0; e < embed; ++e) {
            keys[e * slots + i] = keyUpdate[e];
            values[e * slots + i] = valueUpdate[e];
        }
        // Moves both masks to the next slot; after the last slot nothing is set.
        updateMask.setValue(i, 0);
        if (i + 1 < slots) {
            updateMask.setValue(i + 1, 1);
            paddingMask.setValue(i + 1, 0);
        }
    }
    return result;
}

void writeProbeResult(const ProbeResult& result, const fs::path& outputDirectory)
{
    std::error_code error;
    // An existing directory is accepted; only a creation failure throws.
    fs::create_directories(outputDirectory, error);
    if (error) {
        throw ModelError(ModelError::Kind::importFailed, outputDirectory.string() + ": cannot create: " + error.message());
    }
    writeNpy(outputDirectory / "mel.npy", result.melFeatures.shape(), toFloatVector(result.melFeatures));
    writeNpy(outputDirectory / "encoder_output.npy", result.encoderOutput.shape(), toFloatVector(result.encoderOutput));
    // Concatenates the arrays in step order into one flat buffer.
    const auto stacked = [](const std::vector<MultiArray>& arrays) {
        std::vector<float> values;
        for (const auto& array : arrays) {
            const auto v = toFloatVector(array);
            values.insert(values.end(), v.begin(), v.end());
        }
        return values;
    };
    if (!result.logits.empty()) {
        // Shape is [steps, elements of the first step]. For example, 3 steps of 100 logits give
        // [3, 100] over 300 floats. Every step is taken to have the same size.
        const std::int64_t shape[] = { static_cast<std::int64_t>(result.logits.size()),
            static_cast<std::int64_t>(result.logits.front().count()) };
        writeNpy(outputDirectory / "logits.npy", shape, stacked(result.logits));
    }
    // Left out when no step produced alignment weights.
    if (!result.alignmentWeights.empty()) {
        const std::int64_t shape[] = { static_cast<std::int64_t>(result.alignmentWeights.size()),
            static_cast<std::int64_t>(result.alignmentWeights.front().count()) };
        writeNpy(outputDirectory / "alignment_heads_weights.npy", shape, stacked(result.alignmentWeights));
    }
}

} // namespace auralis::runtime
