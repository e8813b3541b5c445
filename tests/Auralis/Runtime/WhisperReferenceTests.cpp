// The three stages of an imported generated checkpoint against outputs that an independent
// float64 NumPy implementation of the published architecture computed for the same
// checkpoint and signal (tests/Fixtures/whisper-reference/make_reference.py).
#include "Auralis/Runtime/ModelFolder.h"
#include "Auralis/Runtime/Npy.h"
#include "Auralis/Runtime/PackedWeights.h"
#include "Auralis/Runtime/StageManifest.h"

#include "tests/Support/ImportedWhisperModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace auralis::runtime {
namespace {

using hushnote::testing::fixturesDirectory;
using hushnote::testing::ImportedWhisperModel;
using hushnote::testing::referenceSignal;
using hushnote::testing::WhisperCheckpointLayout;

// Reads a fixture array by file name from the whisper-reference fixtures folder. Every reference
// value these tests compare against is loaded through here.
NpyArray fixture(const char* name) { return readNpy(fixturesDirectory() / "whisper-reference" / name); }

// Largest absolute difference, reported with the index where it occurs.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    std::size_t worst = 0;
    float worstError = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float error = std::fabs(actual[i] - expected[i]);
        // On ties the earlier index is kept, because an equal error does not replace the current
        // worst. When every error is 0, index 0 is reported.
        if (!(error <= worstError)) {
            worstError = error;
            worst = i;
        }
    }
    EXPECT_LE(worstError, tolerance) << what << ": index " << worst << " is " << actual[worst] << ", reference " << expected[worst];
}

struct Outputs {
    std::vector<float> melFrames;
    std::vector<float> melSummary;
    std::vector<float> encoderColumns;
    std::vector<float> encoderSummary;
    std::vector<float> encoder;
    std::vector<std::vector<float>> logits;
    std::vector<std::vector<float>> alignment;
};

// Feeds the fixture tokens and the reference signal through probeModelFolder and samples every
// stage. The configuration defaults to CPU only, and its threadCount is always replaced by
// `threads`.
Outputs run(const std::filesystem::path& folder, int threads, const ModelConfiguration& configuration = { ComputeUnits::cpuOnly })
{
    const auto tokens = fixture("tokens.npy").toInt64();
    // The fixture stores int64 tokens, so they are narrowed to the int32 ids that probeModelFolder
    // takes.
    const std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    ModelConfiguration withThreads = configuration;
    withThreads.threadCount = threads;
    const auto result = probeModelFolder(folder, referenceSignal(), ids, withThreads);

    Outputs out;
    const auto mel = result.melFeatures.float32Values();
    // The mel features are bin-major with 3000 frames per bin, so the bin count is derived from
    // the total size. For example, 240000 values give 80 bins.
    const std::size_t frames = 3000;
    const std::size_t mels = mel.size() / frames;
    double sum = 0;
    for (std::size_t m = 0; m < mels; ++m) {
        // Only the first 160 frames of each bin are kept, read at offset m * 3000 + t, to match
        // mel_frames.npy.
        for (std::size_t t = 0; t < 160; ++t) {
            out.melFrames.push_back(mel[m * frames + t]);
        }
    }
    for (const float v : mel) {
        sum += v;
    }
    // The order max, min, mean is the order stored in mel_summary.npy. The mean is accumulated in
    // double before narrowing.
    out.melSummary = { *std::max_element(mel.begin(), mel.end()), *std::min_element(mel.begin(), mel.end()),
        static_cast<float>(sum / static_cast<double>(mel.size())) };

    const auto encoder = result.encoderOutput.float32Values();
    const std::size_t positions = 1500;
    // The encoder output is channel-major with 1500 positions per channel, so d is the channel
    // count.
    const std::size_t d = encoder.size() / positions;
    double squares = 0;
    sum = 0;
    for (std::size_t c = 0; c < d; ++c) {
        // A step of 15 keeps positions 0, 15, ..., 1485, which is 100 samples per channel.
        for (std::size_t t = 0; t < positions; t += 15) {
            out.encoderColumns.push_back(encoder[c * positions + t]);
        }
    }
    for (const float v : encoder) {
        sum += v;
        // The squares are summed in double so that a million-scale sum of floats does not lose the
        // small terms.
        squares += static_cast<double>(v) * v;
    }
    out.encoderSummary = { static_cast<float>(sum / static_cast<double>(encoder.size())),
        static_cast<float>(squares / static_cast<double>(encoder.size())) };
    // A full copy is kept because the fast-path test measures relative error over all values, and
    // the packed-weights test requires exact equality.
    out.encoder.assign(encoder.begin(), encoder.end());

    for (const auto& logits : result.logits) {
        std::vector<float> values(logits.count());
        // The decoder returns logits as float16 bits, so they are widened to float once per step.
        convertHalfToFloat(logits.float16Bits().data(), values.data(), values.size());
        out.logits.push_back(std::move(values));
    }
    for (const auto& weights : result.alignmentWeights) {
        std::vector<float> columns;
        // The same 100 positions are sampled from each step's alignment weights. This matches the
        // rows of 100 in alignment_columns.npy.
        for (std::size_t t = 0; t < positions; t += 15) {
            columns.push_back(static_cast<float>(weights.value(t)));
        }
        out.alignment.push_back(std::move(columns));
    }
    return out;
}

std::size_t argmax(const std::vector<float>& values)
{
    // Returns the index of the first largest value, so ties resolve to the lowest token id.
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

float logSumExp(const std::vector<float>& values)
{
    // The maximum is subtracted before exp so exp cannot overflow. For example, {1000, 1000} gives
    // 1000 + log 2 rather than infinity.
    const float maximum = *std::max_element(values.begin(), values.end());
    double sum = 0;
    for (const float v : values) {
        sum += std::exp(static_cast<double>(v - maximum));
    }
    return maximum + static_cast<float>(std::log(sum));
}

// Checks each decoder step against the fixtures in four ways: the top token, logits at a fixed set
// of ids, the log-sum-exp of all logits, and 100 alignment columns.
void expectDecoderMatchesReference(const Outputs& out, float logitTolerance)
{
    const auto ids = fixture("logit_ids.npy").toInt64();
    const auto subset = fixture("logits_subset.npy").toFloat();
    const auto top = fixture("logits_top.npy").toInt64();
    const auto lse = fixture("logits_logsumexp.npy").toFloat();
    const auto alignment = fixture("alignment_columns.npy").toFloat();
    // The fixture holds one log-sum-exp per step, so its length fixes how many steps the runtime
    // must have produced.
    const std::size_t steps = lse.size();
    ASSERT_EQ(out.logits.size(), steps);
    ASSERT_EQ(out.alignment.size(), steps);
    for (std::size_t step = 0; step < steps; ++step) {
        SCOPED_TRACE("decoder step " + std::to_string(step));
        const auto& logits = out.logits[step];
        // logits_top.npy stores five ids per step, and only the first of each five is compared
        // with the argmax.
        EXPECT_EQ(argmax(logits), static_cast<std::size_t>(top[step * 5]));
        std::vector<float> picked;
        for (const auto id : ids) {
            picked.push_back(logits[static_cast<std::size_t>(id)]);
        }
        // logits_subset.npy is step-major, holding ids.size() values per step. Step k therefore
        // spans [k * n, (k + 1) * n).
        expectClose(picked, std::vector<float>(subset.begin() + step * ids.size(), subset.begin() + (step + 1) * ids.size()),
            logitTolerance, "logits");
        // The log-sum-exp covers the whole vocabulary, so a stray logit outside the sampled ids
        // still shows up here.
        EXPECT_NEAR(logSumExp(logits), lse[step], logitTolerance);
        // The alignment weights get a far tighter bound (5e-6) than the float16 logits.
        expectClose(out.alignment[step], std::vector<float>(alignment.begin() + step * 100, alignment.begin() + (step + 1) * 100),
            5e-6f, "alignment weights");
    }
}

// float16 logits of magnitude up to 64 carry a rounding error of up to 0.016.
constexpr float kFloat16LogitTolerance = 0.03f;

TEST(WhisperReference, StagesOfAFloat32CheckpointMatchTheReference)
{
    const ImportedWhisperModel model;
    // Runs with two threads; the thread-count test separately covers other values.
    const Outputs out = run(model.modelFolder(), 2);
    // The float32 mel and encoder stages must stay within 1e-4 of the float64 reference.
    expectClose(out.melFrames, fixture("mel_frames.npy").toFloat(), 1e-4f, "log-mel frames");
    expectClose(out.melSummary, fixture("mel_summary.npy").toFloat(), 1e-4f, "log-mel max, min, mean");
    expectClose(out.encoderColumns, fixture("encoder_columns.npy").toFloat(), 1e-4f, "encoder output");
    expectClose(out.encoderSummary, fixture("encoder_summary.npy").toFloat(), 1e-4f, "encoder mean, mean square");
    // The logits pass through float16, so they use the looser bound defined above.
    expectDecoderMatchesReference(out, kFloat16LogitTolerance);
}

TEST(WhisperReference, ResultsDoNotDependOnTheThreadCount)
{
    const ImportedWhisperModel model;
    const Outputs one = run(model.modelFolder(), 1);
    // The two runs are compared with each other rather than with the fixtures, so any difference
    // can only come from the thread split.
    const Outputs three = run(model.modelFolder(), 3);
    expectClose(three.melFrames, one.melFrames, 1e-6f, "log-mel frames");
    expectClose(three.encoderColumns, one.encoderColumns, 1e-5f, "encoder output");
    for (std::size_t step = 0; step < one.logits.size(); ++step) {
        // 0.016 is the float16 rounding error stated for kFloat16LogitTolerance.
        expectClose(three.logits[step], one.logits[step], 0.016f, "logits");
    }
}

// A checkpoint published in float16 holds the same model with rounded weights: the runtime
// converts them once at load and still follows the float64 reference of the float32 original.
TEST(WhisperReference, Float16CheckpointStaysCloseToTheReference)
{
    WhisperCheckpointLayout layout;
    // With "F16" the imported checkpoint stores its weights as float16.
    layout.dtype = "F16";
    const ImportedWhisperModel model(layout);
    const Outputs out = run(model.modelFolder(), 2);
    // Rounded weights move the encoder output, so the bound here is 0.05. The decoder is held only
    // to picking the reference's top token at each step.
    expectClose(out.encoderColumns, fixture("encoder_columns.npy").toFloat(), 0.05f, "encoder output");
    const auto top = fixture("logits_top.npy").toInt64();
    for (std::size_t step = 0; step < out.logits.size(); ++step) {
        EXPECT_EQ(argmax(out.logits[step]), static_cast<std::size_t>(top[step * 5])) << "decoder step " << step;
    }
}

// The largest absolute difference over the largest magnitude of the reference: elementwise
// ratios mean nothing where the reference crosses zero.
double relativeError(const std::vector<float>& actual, const std::vector<float>& reference)
{
    double difference = 0, largest = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        difference = std::max(difference, std::fabs(static_cast<double>(actual[i]) - reference[i]));
        largest = std::max(largest, std::fabs(static_cast<double>(reference[i])));
    }
    // When the reference is all zero the ratio is undefined, so the absolute difference is
    // returned instead.
    return largest > 0 ? difference / largest : difference;
}

// The fast paths (every compute-unit choice but CPU only) against the float32 reference path
// on the same checkpoint: the decoder picks the same token at every step, and each stage
// stays within its stated error (printed, so the figures can be quoted).
TEST(WhisperReference, FastPathsPickTheSameTokensAsTheFloat32Path)
{
    if (!cpuFeatures().avx512bf16) {
        // Without AVX512_BF16 every compute-unit choice falls back to the float32 path, so there
        // would be nothing to compare.
        GTEST_SKIP() << "this processor has no AVX512_BF16, so every compute-unit choice runs the float32 path";
    }
    struct Case {
        const char* name;
        bool eightBit;
        double encoderBound;
        double logitBound;
    };
    const Case cases[] = {
        { "bfloat16", false, 0.02, 0.02 },
        { "bfloat16 encoder, int8 decoder", true, 0.02, 0.06 },
    };
    const ImportedWhisperModel model;
    // The default configuration is CPU only, which runs the float32 path these cases are measured
    // against.
    const Outputs reference = run(model.modelFolder(), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.eightBit && !cpuFeatures().avx512vnni) {
            // The int8 case needs AVX512_VNNI. Without it the case is printed as skipped and does
            // not fail.
            std::printf("skipping %s: no AVX512_VNNI\n", c.name);
            continue;
        }
        // ComputeUnits::all selects the fast paths, and eightBitDecoder switches the decoder to
        // int8.
        ModelConfiguration configuration { ComputeUnits::all };
        configuration.eightBitDecoder = c.eightBit;
        const Outputs fast = run(model.modelFolder(), 2, configuration);
        const double mel = relativeError(fast.melFrames, reference.melFrames);
        // The full encoder output is compared here, not just the 100 sampled columns.
        const double encoder = relativeError(fast.encoder, reference.encoder);
        double logits = 0, alignment = 0;
        ASSERT_EQ(fast.logits.size(), reference.logits.size());
        for (std::size_t step = 0; step < reference.logits.size(); ++step) {
            EXPECT_EQ(argmax(fast.logits[step]), argmax(reference.logits[step])) << "decoder step " << step;
            logits = std::max(logits, relativeError(fast.logits[step], reference.logits[step]));
            // Both figures are the worst over all steps. The alignment error is printed but has no
            // bound.
            alignment = std::max(alignment, relativeError(fast.alignment[step], reference.alignment[step]));
        }
        std::printf("%s: largest relative error against float32: mel %.2e, encoder %.2e, logits %.2e, alignment weights %.2e\n",
            c.name, mel, encoder, logits, alignment);
        // The mel stage must match bit for bit.
        EXPECT_EQ(mel, 0.0) << "the mel stage has no matrix products to speed up";
        EXPECT_LE(encoder, c.encoderBound);
        EXPECT_LE(logits, c.logitBound);
    }
}

// A folder imported before the packed weights existed (model.json without "packedWeights",
// no packed file) still loads on the fast paths, converting the portable weights, and
// computes exactly what the folder with the packed weights mapped computes.
TEST(WhisperReference, FoldersWithoutPackedWeightsComputeWhatTheMappedOnesDo)
{
    if (!cpuFeatures().avx512bf16) {
        GTEST_SKIP() << "this processor has no AVX512_BF16, so no load reads the packed weights";
    }
    const ImportedWhisperModel model;
    const hushnote::testing::TemporaryDirectory copy;
    const auto older = copy.path() / "model";
    // The folder is copied so the original keeps its packed weights for the mapped run below.
    std::filesystem::copy(model.modelFolder(), older, std::filesystem::copy_options::recursive);
    for (const char* stage : { kAudioEncoderDirectory, kTextDecoderDirectory }) {
        auto manifest = readStageManifest(older / stage / kStageManifestFile);
        // Asserting that the fresh import has packed weights ensures the folder made below really
        // differs from it.
        ASSERT_TRUE(manifest.packedWeights.is_object()) << stage;
        manifest.packedWeights = nullptr;
        // Writing through the temporary stream overwrites the manifest, which now has no
        // packedWeights entry.
        std::ofstream(older / stage / kStageManifestFile) << serializeStageManifest(manifest);
        std::filesystem::remove(older / stage / kPackedWeightsFile);
    }
    for (const bool eightBit : { false, true }) {
        if (eightBit && !cpuFeatures().avx512vnni) {
            continue;
        }
        SCOPED_TRACE(eightBit ? "int8 decoder" : "bfloat16");
        ModelConfiguration configuration { ComputeUnits::all };
        configuration.eightBitDecoder = eightBit;
        // Both folders run with the same configuration, so exact equality is required rather than
        // a tolerance.
        const Outputs mapped = run(model.modelFolder(), 2, configuration);
        const Outputs converted = run(older, 2, configuration);
        EXPECT_EQ(converted.encoder, mapped.encoder);
        EXPECT_EQ(converted.logits, mapped.logits);
        EXPECT_EQ(converted.alignment, mapped.alignment);
    }
}

} // namespace
} // namespace auralis::runtime
