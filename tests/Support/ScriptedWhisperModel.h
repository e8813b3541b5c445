#pragma once

#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace hushnote::testing {

// One decoder position's prediction: `token`, with the logit `logit` (every token that is not
// scripted anywhere has logit 0, so the token's probability is e^logit / (e^logit + V - 1)
// for a vocabulary of V), or with near certainty when no logit is given.
struct ScriptedPrediction {
    std::int64_t token;
    std::optional<float> logit {};
};

// An imported model folder whose decoder says a fixed token sequence whatever the audio: the
// generated checkpoint's decoder layers are silenced (their output projections zeroed), the
// scripted tokens get large embeddings along orthogonal directions, every other token's
// embedding is zero, and position p's embedding points the hidden state at the token to
// predict there (as far as its logit asks), having cancelled the embedding of the token fed
// at p (the prediction before it, or the start of transcript at 0). Everything else (mel,
// encoder, cross-attention weights, the tokenizer) is the ordinary generated model, so the
// whole engine runs for real and the transcript is known.
class ScriptedWhisperModel {
public:
    // `predictions[p]` is the token predicted at decoder position p.
    explicit ScriptedWhisperModel(const std::vector<std::int64_t>& predictions, const WhisperCheckpointLayout& layout = {});
    explicit ScriptedWhisperModel(const std::vector<ScriptedPrediction>& predictions, const WhisperCheckpointLayout& layout = {});
    // The same, with a decoder that heeds `heededToken` wherever it was fed before in the
    // window, its previous-text prompt included: one attention head of the first decoder layer
    // looks for the token's embedding and adds its direction (worth a logit of about 60) to
    // every later position. A position scripted with a weaker prediction (a logit of 10, say)
    // then says `heededToken` instead; certain ones keep theirs. A window that has not seen
    // the token is decoded as without it.
    ScriptedWhisperModel(const std::vector<ScriptedPrediction>& predictions, std::int64_t heededToken,
        const WhisperCheckpointLayout& layout = {});

    const std::filesystem::path& modelFolder() const { return modelFolder_; }

    // Predictions for the multilingual prompt [sot, en, transcribe, 0.00] followed by
    // `text`, the timestamp of `endSeconds` and the end token.
    static std::vector<std::int64_t> englishTranscript(const std::vector<std::int64_t>& text, double endSeconds);
    // The same with the given logit for every text token (none: certain).
    static std::vector<ScriptedPrediction> englishTranscript(
        const std::vector<std::int64_t>& text, double endSeconds, std::optional<float> textLogit);
    // The same, but the model is sure that there is no speech: <|nospeech|> is the certain
    // prediction after <|startoftranscript|> (which the forced prompt then overrides).
    static std::vector<ScriptedPrediction> heardAsSilence(
        const std::vector<std::int64_t>& text, double endSeconds, std::optional<float> textLogit);

private:
    void build(const std::vector<ScriptedPrediction>& predictions, std::optional<std::int64_t> heededToken,
        const WhisperCheckpointLayout& layout);

    TemporaryDirectory directory_;
    std::filesystem::path modelFolder_;
};

// 16-bit mono WAV at 16 kHz of `samples` (clipped to [-1, 1]).
void writeWav16kMono(const std::filesystem::path& path, const std::vector<float>& samples);

} // namespace hushnote::testing
