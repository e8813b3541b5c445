/*
 * Builds a throwaway Whisper model folder whose decoder outputs a chosen token sequence. It first
 * generates an ordinary F32 checkpoint, then rewrites its safetensors file tensor by tensor.
 * Scripted tokens get embeddings along zero-mean orthonormal directions, every other token
 * embedding is zeroed, and the decoder layers' output projections are cleared. Each position
 * embedding then steers the hidden state toward the token scripted there. An optional attention
 * head in layer 0 is also wired to react to one heeded token. The rewritten file replaces the
 * original before the checkpoint is imported into the model folder. The transcript helpers build
 * prediction lists for the usual English prompt, and writeWav16kMono writes matching test audio.
 */
#include "tests/Support/ScriptedWhisperModel.h"

#include "Auralis/Runtime/ModelImporter.h"
#include "Auralis/Runtime/SafeTensors.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace hushnote::testing {

namespace {

// Matches the tensors whose output feeds each decoder layer's residual: both attention output
// projections and fc2. Zeroing them turns every such layer into the identity, so the embedding sum
// reaches the final layer norm unchanged.
bool silencedInDecoder(const std::string& name)
{
    if (!name.starts_with("model.decoder.layers.")) {
        return false;
    }
    return name.ends_with("self_attn.out_proj.weight") || name.ends_with("self_attn.out_proj.bias")
        || name.ends_with("encoder_attn.out_proj.weight") || name.ends_with("encoder_attn.out_proj.bias")
        || name.ends_with("fc2.weight") || name.ends_with("fc2.bias");
}

// Emits the low `bytes` bytes of `value`, least significant first, as RIFF requires.
void appendLittleEndian(std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace

namespace {

// Marks every token as certain, with no logit.
std::vector<ScriptedPrediction> certainPredictions(const std::vector<std::int64_t>& tokens)
{
    std::vector<ScriptedPrediction> predictions;
    for (const auto token : tokens) {
        predictions.push_back({token, std::nullopt});
    }
    return predictions;
}

// `count` orthonormal vectors of dimension d, each summing to zero (so a layer norm without
// weights or bias maps a combination of them to itself, scaled to norm sqrt(d)).
std::vector<std::vector<float>> zeroMeanOrthonormal(std::size_t count, std::size_t d)
{
    // One extra slot is needed for the constant vector that enforces zero mean, so width 64 allows
    // at most 63 vectors. build asks for tokens + 1, so at most 62 distinct tokens fit at that
    // width.
    if (count + 1 > d) {
        throw std::invalid_argument("too many scripted tokens for the model width");
    }
    // The fixed seed makes the directions, and so the written weights, identical on every run.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    // The basis starts with the normalised all-ones vector. Every vector added later is made
    // orthogonal to it, which is what makes its components sum to zero.
    std::vector<std::vector<double>> basis{std::vector<double>(d, 1.0 / std::sqrt(static_cast<double>(d)))};
    while (basis.size() < count + 1) {
        std::vector<double> v(d);
        for (auto& value : v) {
            value = normal(random);
        }
        // A single Gram–Schmidt pass against every vector accepted so far, followed by
        // normalisation to unit length.
        for (const auto& b : basis) {
            double dot = 0;
            for (std::size_t c = 0; c < d; ++c) {
                dot += v[c] * b[c];
            }
            for (std::size_t c = 0; c < d; ++c) {
                v[c] -= dot * b[c];
            }
        }
        double norm = 0;
        for (const auto value : v) {
            norm += value * value;
        }
        for (auto& value : v) {
            value /= std::sqrt(norm);
        }
        basis.push_back(std::move(v));
    }
    std::vector<std::vector<float>> result;
    // Index 0 is the constant vector, so it is left out of the result.
    for (std::size_t k = 1; k < basis.size(); ++k) {
        result.emplace_back(basis[k].begin(), basis[k].end());
    }
    return result;
}

} // namespace

ScriptedWhisperModel::ScriptedWhisperModel(const std::vector<std::int64_t>& predictions, const WhisperCheckpointLayout& layout)
    : ScriptedWhisperModel(certainPredictions(predictions), layout)
{
}

ScriptedWhisperModel::ScriptedWhisperModel(const std::vector<ScriptedPrediction>& predictions, const WhisperCheckpointLayout& layout)
    : modelFolder_(directory_.path() / "openai_whisper-small")
{
    build(predictions, std::nullopt, layout);
}

ScriptedWhisperModel::ScriptedWhisperModel(
    const std::vector<ScriptedPrediction>& predictions, std::int64_t heededToken, const WhisperCheckpointLayout& layout)
    : modelFolder_(directory_.path() / "openai_whisper-small")
{
    build(predictions, heededToken, layout);
}

void ScriptedWhisperModel::build(const std::vector<ScriptedPrediction>& predictions,
    std::optional<std::int64_t> heededToken, const WhisperCheckpointLayout& layout)
{
    // Every tensor is read back as float and written with addFloat32, so other dtypes are refused
    // up front.
    if (layout.dtype != "F32") {
        throw std::invalid_argument("scripted models are built from F32 checkpoints");
    }
    const auto checkpoint = directory_.path() / "checkpoint";
    writeWhisperCheckpoint(checkpoint, layout);
    const auto weightsPath = checkpoint / "model.safetensors";
    const auto file = auralis::runtime::SafeTensorsFile::open(weightsPath);

    const auto d = static_cast<std::size_t>(layout.dModel);
    // Embedding norm of a scripted token, and of a position's target: with the final layer
    // norm the hidden state has norm sqrt(d), so a certain prediction gets a logit of
    // sqrt(d) * kTokenNorm (400 at width 64) and every unscripted token 0.
    constexpr float kTokenNorm = 50.0f;
    constexpr float kTargetNorm = 200.0f;
    // Distinct tokens are kept in first-seen order. A token scripted at several positions shares
    // one direction, and so has one embedding.
    std::vector<std::int64_t> tokens;
    for (const auto& prediction : predictions) {
        if (std::find(tokens.begin(), tokens.end(), prediction.token) == tokens.end()) {
            tokens.push_back(prediction.token);
        }
    }
    // The heeded token needs a direction of its own even when no position predicts it.
    if (heededToken && std::find(tokens.begin(), tokens.end(), *heededToken) == tokens.end()) {
        tokens.push_back(*heededToken);
    }
    // The last direction is a neutral one, for the part of a hidden state no token reads.
    const auto directions = zeroMeanOrthonormal(tokens.size() + 1, d);
    const auto& neutral = directions.back();
    // These pointers point into `directions`, which is never resized after this, so they stay
    // valid for the rest of build.
    std::map<std::int64_t, const std::vector<float>*> directionOf;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        directionOf.emplace(tokens[k], &directions[k]);
    }
    // A token with no direction gets a zero embedding, so its logit is 0 against any hidden state.
    const auto embeddingOf = [&](std::int64_t token, std::size_t c) {
        const auto it = directionOf.find(token);
        return it == directionOf.end() ? 0.0f : kTokenNorm * (*it->second)[c];
    };
    // The heeding head: head 0 of the first decoder layer, its layer norm made plain. Its
    // query is a constant (bias only) along head dimension 0 and its key there reads the
    // heeded token's direction, so it attends to the positions fed that token (a score of
    // about 10 against 0 elsewhere: no other embedding has a part along it); its value along
    // head dimension 1 reads the same direction (about 2.5 there), and the output projection
    // turns that back into the direction, times 12: about 30 in the hidden state.
    const std::string heedingLayer = "model.decoder.layers.0.self_attn";
    // The prefix also matches "model.decoder.layers.0.self_attn_layer_norm.*". That is how the
    // layer norm weight reaches setHeeding. This branch is checked before silencedInDecoder, so
    // layer 0's self-attention output projection is rebuilt here rather than simply zeroed.
    const auto heeding = [&](const std::string& name) { return heededToken && name.starts_with(heedingLayer); };
    // Every matched tensor is cleared first, so only the entries set below are non-zero, including
    // all biases but q's. Weights are indexed as [output row * d + input column]. The key and
    // value rows 0 and 1 read the direction, and the output column 1 writes it back.
    const auto setHeeding = [&](const std::string& name, std::vector<float>& values) {
        std::fill(values.begin(), values.end(), 0.0f);
        const auto& direction = *directionOf.at(*heededToken);
        if (name == heedingLayer + "_layer_norm.weight") {
            std::fill(values.begin(), values.end(), 1.0f);
        } else if (name == heedingLayer + ".q_proj.bias") {
            values[0] = 4.0f;
        } else if (name == heedingLayer + ".k_proj.weight") {
            for (std::size_t c = 0; c < d; ++c) {
                values[0 * d + c] = 4.0f * direction[c];
            }
        } else if (name == heedingLayer + ".v_proj.weight") {
            for (std::size_t c = 0; c < d; ++c) {
                values[1 * d + c] = direction[c];
            }
        } else if (name == heedingLayer + ".out_proj.weight") {
            for (std::size_t c = 0; c < d; ++c) {
                values[c * d + 1] = 12.0f * direction[c];
            }
        }
    };
    // Norm of any zero-mean hidden state after the plain final layer norm. At width 64 it is 8.
    const float hiddenNorm = std::sqrt(static_cast<float>(d));
    constexpr std::int64_t kStartOfTranscript = 50258;

    auralis::runtime::SafeTensorsWriter writer;
    std::vector<std::vector<float>> keep;
    // The values passed to the writer stay alive in `keep` until the file is written. Reserving up
    // front means no push_back reallocates it meanwhile.
    keep.reserve(file.tensors().size());
    for (const auto& tensor : file.tensors()) {
        auto values = file.floatTensor(tensor.name, tensor.shape);
        if (heeding(tensor.name)) {
            setHeeding(tensor.name, values);
        } else if (silencedInDecoder(tensor.name)) {
            std::fill(values.begin(), values.end(), 0.0f);
        } else if (tensor.name == "model.decoder.embed_tokens.weight") {
            // The row count comes from the tensor size, so every token row is overwritten:
            // scripted rows become kTokenNorm times their direction, and all other rows become
            // zero.
            const auto vocabulary = values.size() / d;
            for (std::size_t token = 0; token < vocabulary; ++token) {
                for (std::size_t c = 0; c < d; ++c) {
                    values[token * d + c] = embeddingOf(static_cast<std::int64_t>(token), c);
                }
            }
        } else if (tensor.name == "model.decoder.embed_positions.weight") {
            // Only the first predictions.size() rows are rewritten. Later positions keep their
            // generated embeddings.
            for (std::size_t p = 0; p < predictions.size(); ++p) {
                const auto& prediction = predictions[p];
                // share is the fraction of the target that points at the token: the wanted logit
                // divided by sqrt(d) * kTokenNorm. At width 64 a logit of 10 gives 10 / 400 =
                // 0.025, and rest is then about 0.9997. A logit above 400 is clamped to certainty.
                const float share = prediction.logit
                    ? std::clamp(*prediction.logit / (hiddenNorm * kTokenNorm), -1.0f, 1.0f)
                    : 1.0f;
                // Putting the remainder along the neutral direction keeps the target's norm at
                // kTargetNorm whatever the share.
                const float rest = std::sqrt(1.0f - share * share);
                const auto& direction = *directionOf.at(prediction.token);
                // Subtracting the fed token's embedding makes token embedding plus position
                // embedding equal exactly the target at position p. Position 0 is fed the start of
                // transcript, and each later position is fed the previous scripted token.
                const auto fed = p == 0 ? kStartOfTranscript : predictions[p - 1].token;
                for (std::size_t c = 0; c < d; ++c) {
                    values[p * d + c] = kTargetNorm * (share * direction[c] + rest * neutral[c]) - embeddingOf(fed, c);
                }
            }
        } else if (tensor.name == "model.decoder.layer_norm.weight") {
            // The final layer norm becomes a pure normalisation, so the hidden state is the target
            // scaled to norm sqrt(d).
            std::fill(values.begin(), values.end(), 1.0f);
        } else if (tensor.name == "model.decoder.layer_norm.bias") {
            std::fill(values.begin(), values.end(), 0.0f);
        }
        keep.push_back(std::move(values));
        writer.addFloat32(tensor.name, tensor.shape, keep.back());
    }
    // The new file is written beside the original and renamed over it, so model.safetensors is
    // replaced in one step.
    writer.write(weightsPath.string() + ".scripted");
    std::filesystem::rename(weightsPath.string() + ".scripted", weightsPath);
    // The import runs last so that the model folder carries the scripted weights.
    auralis::runtime::importCheckpoint(checkpoint, modelFolder_);
}

// Position 0, fed the start of transcript, predicts English. The positions after it predict
// transcribe and then the 0.00 timestamp.
std::vector<std::int64_t> ScriptedWhisperModel::englishTranscript(const std::vector<std::int64_t>& text, double endSeconds)
{
    constexpr std::int64_t english = 50259;
    constexpr std::int64_t transcribe = 50359;
    constexpr std::int64_t timeBegin = 50364;
    constexpr std::int64_t end = 50257;
    std::vector<std::int64_t> predictions{english, transcribe, timeBegin};
    predictions.insert(predictions.end(), text.begin(), text.end());
    // Timestamps count in steps of 0.02 s from timeBegin, so an end of 3.0 s becomes timeBegin +
    // 150.
    predictions.push_back(timeBegin + static_cast<std::int64_t>(std::lround(endSeconds / 0.02)));
    predictions.push_back(end);
    return predictions;
}

std::vector<ScriptedPrediction> ScriptedWhisperModel::englishTranscript(
    const std::vector<std::int64_t>& text, double endSeconds, std::optional<float> textLogit)
{
    auto predictions = certainPredictions(englishTranscript(text, endSeconds));
    for (std::size_t k = 0; k < text.size(); ++k) {
        // The text tokens sit after the three prompt predictions. The prompt, end timestamp and
        // end token stay certain.
        predictions[3 + k].logit = textLogit;
    }
    return predictions;
}

std::vector<ScriptedPrediction> ScriptedWhisperModel::heardAsSilence(
    const std::vector<std::int64_t>& text, double endSeconds, std::optional<float> textLogit)
{
    constexpr std::int64_t noSpeech = 50362;
    auto predictions = englishTranscript(text, endSeconds, textLogit);
    // Only position 0, the one fed the start of transcript, changes to a certain no-speech
    // prediction.
    predictions[0] = {noSpeech, std::nullopt};
    return predictions;
}

// Writes a 44-byte canonical header. The RIFF size is 36 plus the data size, and the fmt chunk is
// 16 bytes: PCM format 1, one channel, 16000 Hz, a byte rate of 32000 (16000 × 2), a block align
// of 2 and 16 bits per sample.
void writeWav16kMono(const std::filesystem::path& path, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    appendLittleEndian(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    appendLittleEndian(out, 16, 4);
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, 16000, 4);
    appendLittleEndian(out, 32000, 4);
    appendLittleEndian(out, 2, 2);
    appendLittleEndian(out, 16, 2);
    out.write("data", 4);
    appendLittleEndian(out, dataBytes, 4);
    for (const float sample : samples) {
        // Samples are scaled by 32767 and rounded, so 0.5 becomes 16384 and -1.0 becomes -32767.
        // The value -32768 is never produced.
        const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
        appendLittleEndian(out, static_cast<std::uint16_t>(value), 2);
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace hushnote::testing
