/*
 * Tests the text-decoder stage of an imported model by running single-token predictions on
 * hand-built inputs and comparing logits bit for bit with a reference probe computed once for the
 * whole suite. DecoderInputs holds the seven named arrays around a 224-slot key/value cache. Its
 * padding mask starts at -10000 in every slot, so every slot starts closed. A test opens a slot by
 * writing 0 into the padding mask and marks the slot the step writes to by putting 1 in the update
 * mask. The shared model and reference are built in SetUpTestSuite and deleted in
 * TearDownTestSuite, while each test loads its own decoder.
 */
#include "Auralis/Runtime/Model.h"
#include "Auralis/Runtime/ModelError.h"
#include "Auralis/Runtime/ModelFolder.h"
#include "Auralis/Runtime/StageManifest.h"
#include "Foundation/FileIO.h"

#include "tests/Support/ImportedWhisperModel.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <random>

namespace auralis::runtime {
namespace {

using hushnote::testing::ImportedWhisperModel;
using hushnote::testing::referenceSignal;

// kEmbed is the cache's second dimension, 128, the size also quoted in the shape-mismatch message
// below. An embedding row e of a cache occupies indices e*kSlots to e*kSlots+kSlots-1.
constexpr std::int64_t kSlots = 224;
constexpr std::int64_t kEmbed = 2 * 64;

// The decoder's seven inputs, laid out as the engine keeps them.
struct DecoderInputs {
    MultiArray inputIds { { 1 }, MultiArrayDataType::int32 };
    MultiArray cacheLength { { 1 }, MultiArrayDataType::int32 };
    MultiArray keyCache { { 1, kEmbed, 1, kSlots }, MultiArrayDataType::float16 };
    MultiArray valueCache { { 1, kEmbed, 1, kSlots }, MultiArrayDataType::float16 };
    MultiArray updateMask { { 1, kSlots }, MultiArrayDataType::int32 };
    // This starts empty; each test assigns it, and the "missing encoder output" case relies on an
    // empty array being reported as missing.
    MultiArray encoderOutput;
    // The -10000 fill closes every slot until a test writes 0.
    MultiArray paddingMask { { 1, kSlots }, MultiArrayDataType::float16, -10000 };

    // This maps each field to the input name the stage reports in its errors, as the messages in
    // RejectsInputsOutsideTheModel show.
    DictionaryFeatureProvider provider() const
    {
        return {
            { "input_ids", inputIds },
            { "cache_length", cacheLength },
            { "key_cache", keyCache },
            { "value_cache", valueCache },
            { "kv_cache_update_mask", updateMask },
            { "encoder_output_embeds", encoderOutput },
            { "decoder_key_padding_mask", paddingMask },
        };
    }
};

class TextDecoderStageTest : public ::testing::Test {
protected:
    // The model import and the float32 CPU probe are built once for every test and kept in raw
    // pointers, so TearDownTestSuite must delete them.
    static void SetUpTestSuite()
    {
        model_ = new ImportedWhisperModel();
        // These tokens are fed one per step, and reference_->logits[step] holds the probe's logits
        // for step `step`.
        tokens_ = { 50258, 50259, 50359, 50363 };
        // The float32 path, like the decoders these tests load.
        reference_ = new ProbeResult(
            probeModelFolder(model_->modelFolder(), referenceSignal(), tokens_, ModelConfiguration { ComputeUnits::cpuOnly, 2 }));
    }
    static void TearDownTestSuite()
    {
        // The reference is deleted before the model it was probed from, the reverse of creation.
        delete reference_;
        delete model_;
    }

    // Each call loads a new Model, so a test's decoder starts without any cross-attention state
    // from another test.
    std::shared_ptr<Model> loadDecoder() const
    {
        return Model::load(model_->modelFolder() / "TextDecoder.mlmodelc", ModelConfiguration { ComputeUnits::cpuOnly, 2 });
    }

    // A fixed seed and uniform values in [-3, 3), stored as float16, give garbage that is
    // repeatable.
    static MultiArray randomFloat16(std::vector<std::int64_t> shape, unsigned seed)
    {
        MultiArray array(std::move(shape), MultiArrayDataType::float16);
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-3, 3);
        for (std::size_t i = 0; i < array.count(); ++i) {
            array.setValue(i, value(random));
        }
        return array;
    }

    // Logits are compared as raw float16 bits, so EXPECT_EQ demands bitwise-identical results, not
    // close ones.
    static std::vector<std::uint16_t> logitBits(const DictionaryFeatureProvider& outputs)
    {
        const auto bits = outputs.array("logits").float16Bits();
        return { bits.begin(), bits.end() };
    }

    static std::vector<std::uint16_t> logitBits(const MultiArray& logits)
    {
        const auto bits = logits.float16Bits();
        return { bits.begin(), bits.end() };
    }

    static inline ImportedWhisperModel* model_ = nullptr;
    static inline ProbeResult* reference_ = nullptr;
    static inline std::vector<std::int32_t> tokens_;
};

// Step 2 computed with the first two steps' cache entries in slots 0 and 1 and garbage in
// every other slot: the closed slots are never read, and the marked slot holds the step's own
// key and value whatever the cache held there.
TEST_F(TextDecoderStageTest, ReadsOnlyOpenSlotsAndTakesItsOwnKeyForTheMarkedSlot)
{
    const auto decoder = loadDecoder();
    DecoderInputs in;
    in.encoderOutput = reference_->encoderOutput;
    // Every cache slot starts as random garbage. Only slots the decoder writes, or is told to
    // read, can affect the result.
    in.keyCache = randomFloat16({ 1, kEmbed, 1, kSlots }, 1);
    in.valueCache = randomFloat16({ 1, kEmbed, 1, kSlots }, 2);
    for (int step = 0; step < 2; ++step) {
        DecoderInputs fresh;
        fresh.encoderOutput = reference_->encoderOutput;
        fresh.keyCache = in.keyCache;
        fresh.valueCache = in.valueCache;
        // Step `step` feeds tokens_[step] at position step, marks slot step for the update, and
        // opens slots 0 to step.
        fresh.inputIds.setValue(0, tokens_[step]);
        fresh.cacheLength.setValue(0, step);
        fresh.updateMask.setValue(step, 1);
        for (int open = 0; open <= step; ++open) {
            fresh.paddingMask.setValue(open, 0);
        }
        const auto outputs = decoder->prediction(fresh.provider());
        const auto keys = outputs.array("key_cache_updates");
        const auto values = outputs.array("value_cache_updates");
        // The update carries one value per embedding row, which goes into column `step` of that
        // row in the running cache.
        for (std::int64_t e = 0; e < kEmbed; ++e) {
            in.keyCache.setValue(e * kSlots + step, keys.value(e));
            in.valueCache.setValue(e * kSlots + step, values.value(e));
        }
    }
    // For step 2, slots 0 and 1 hold real entries and slot 2 is marked. Only 0 and 1 are opened,
    // so slot 2 stays closed in the padding mask.
    in.inputIds.setValue(0, tokens_[2]);
    in.cacheLength.setValue(0, 2);
    in.updateMask.setValue(2, 1);
    in.paddingMask.setValue(0, 0);
    in.paddingMask.setValue(1, 0);
    // Slot 2 is marked; leaving it closed in the padding mask must not hide the token from
    // itself.
    const auto outputs = decoder->prediction(in.provider());
    // Bitwise equality with the reference's third step shows the garbage was never read and the
    // marked slot used the step's own key.
    EXPECT_EQ(logitBits(outputs), logitBits(reference_->logits[2]));
}

TEST_F(TextDecoderStageTest, AttendsToItselfWhenNoSlotIsMarked)
{
    // This uses a fresh cache, no slot marked and every slot closed, yet the result must equal the
    // reference's first step.
    const auto decoder = loadDecoder();
    DecoderInputs in;
    in.encoderOutput = reference_->encoderOutput;
    in.inputIds.setValue(0, tokens_[0]);
    in.paddingMask.fill(-10000);
    const auto outputs = decoder->prediction(in.provider());
    EXPECT_EQ(logitBits(outputs), logitBits(reference_->logits[0]));
}

// The stage keeps cross-attention keys and values for the last encoder output, but its
// outputs stay those of a stateless model: another encoder output, the first one again, or
// the same array rewritten in place all give what a freshly loaded model gives.
TEST_F(TextDecoderStageTest, CrossAttentionCacheFollowsTheEncoderOutputContent)
{
    const auto decoder = loadDecoder();
    DecoderInputs in;
    in.inputIds.setValue(0, tokens_[0]);
    in.updateMask.setValue(0, 1);
    in.paddingMask.setValue(0, 0);
    const MultiArray first = reference_->encoderOutput;
    // The copy is transformed, so `first` keeps the reference values and `second` has different
    // content of the same shape.
    MultiArray second = first.clone();
    for (auto& value : second.float32Values()) {
        value = -value * 0.5f + 0.1f;
    }

    in.encoderOutput = first;
    const auto withFirst = logitBits(decoder->prediction(in.provider()));
    in.encoderOutput = second;
    const auto withSecond = logitBits(decoder->prediction(in.provider()));
    // Different encoder content must change the logits; otherwise the checks below would prove
    // nothing.
    EXPECT_NE(withFirst, withSecond);
    in.encoderOutput = first;
    // Going back to the first array must give the first result again, not logits from
    // cross-attention data kept for `second`.
    EXPECT_EQ(logitBits(decoder->prediction(in.provider())), withFirst);

    // A new array with the same content as `first` gives the first result. Rewriting that array in
    // place must then give the second result, so the test depends on content, not on which array
    // is passed.
    MultiArray rewritten = first.clone();
    in.encoderOutput = rewritten;
    EXPECT_EQ(logitBits(decoder->prediction(in.provider())), withFirst);
    std::copy(second.float32Values().begin(), second.float32Values().end(), rewritten.float32Values().begin());
    EXPECT_EQ(logitBits(decoder->prediction(in.provider())), withSecond);

    // A newly loaded decoder given `second` sets the stateless baseline the reused decoder
    // matched.
    const auto fresh = loadDecoder();
    in.encoderOutput = second;
    EXPECT_EQ(logitBits(fresh->prediction(in.provider())), withSecond);
}

TEST_F(TextDecoderStageTest, AverageOfAlignmentHeadsIsADistributionOverEncoderPositions)
{
    // The reference keeps one set of weights per probed step; each must be non-negative over 1500
    // positions and sum to 1 within 2e-3.
    for (const auto& weights : reference_->alignmentWeights) {
        ASSERT_EQ(weights.shape(), (std::vector<std::int64_t> { 1, 1500 }));
        double sum = 0;
        for (std::size_t i = 0; i < weights.count(); ++i) {
            EXPECT_GE(weights.value(i), 0.0);
            sum += weights.value(i);
        }
        EXPECT_NEAR(sum, 1.0, 2e-3);
    }
}

TEST_F(TextDecoderStageTest, GivesEachAlignmentHeadsWeightsBesideTheirMean)
{
    const auto decoder = loadDecoder();
    DecoderInputs in;
    in.encoderOutput = reference_->encoderOutput;
    in.inputIds.setValue(0, tokens_[0]);
    in.updateMask.setValue(0, 1);
    in.paddingMask.setValue(0, 0);
    const auto outputs = decoder->prediction(in.provider());
    const auto mean = outputs.array("alignment_heads_weights");
    const auto byHead = outputs.array(kAlignmentWeightsByHead);
    // The generated checkpoint has two alignment heads.
    ASSERT_EQ(byHead.shape(), (std::vector<std::int64_t> { 2, 1500 }));
    for (std::size_t c = 0; c < 1500; ++c) {
        // Row 1 of the per-head array starts at index 1500, so this averages the two heads at
        // position c and compares with the mean output.
        EXPECT_NEAR((byHead.value(c) + byHead.value(1500 + c)) / 2, mean.value(c), 1e-3) << c;
    }

    // A folder imported before the per-head weights existed still loads, and gives the mean.
    const hushnote::testing::TemporaryDirectory older;
    // The folder is copied so the shared imported model stays intact while its manifest is edited.
    std::filesystem::copy(model_->modelFolder(), older.path() / "model", std::filesystem::copy_options::recursive);
    const auto manifestFile = older.path() / "model" / "TextDecoder.mlmodelc" / "model.json";
    auto manifest = readStageManifest(manifestFile);
    // The per-head output must be the manifest's last output for pop_back to remove exactly it.
    ASSERT_EQ(manifest.description.outputs.back().name, kAlignmentWeightsByHead);
    manifest.description.outputs.pop_back();
    ASSERT_TRUE(hushnote::writeFileAtomically(manifestFile, serializeStageManifest(manifest)));
    const auto loaded = Model::load(older.path() / "model" / "TextDecoder.mlmodelc", ModelConfiguration { ComputeUnits::cpuOnly, 2 });
    const auto olderOutputs = loaded->prediction(in.provider());
    // With the output gone from the manifest, asking for it yields an empty array instead of
    // throwing, while the mean keeps its shape.
    EXPECT_TRUE(olderOutputs.array(kAlignmentWeightsByHead).empty());
    EXPECT_EQ(olderOutputs.array("alignment_heads_weights").shape(), mean.shape());
}

TEST_F(TextDecoderStageTest, RejectsInputsOutsideTheModel)
{
    // Each case changes one input of an otherwise valid baseline with slot 0 marked. The
    // prediction must throw ModelError with predictionFailed and a description containing the
    // case's text and the stage's folder name.
    const auto decoder = loadDecoder();
    struct Case {
        const char* name;
        void (*change)(DecoderInputs&);
        const char* message;
    };
    const Case cases[] = {
        { "negative token", [](DecoderInputs& in) { in.inputIds.setValue(0, -1); }, "input_ids holds token -1, outside the vocabulary of 51865" },
        { "token past the vocabulary", [](DecoderInputs& in) { in.inputIds.setValue(0, 51865); }, "input_ids holds token 51865" },
        { "negative position", [](DecoderInputs& in) { in.cacheLength.setValue(0, -1); }, "cache_length is -1, outside 0 to 447" },
        { "position past the table", [](DecoderInputs& in) { in.cacheLength.setValue(0, 448); }, "cache_length is 448" },
        { "cache of another shape", [](DecoderInputs& in) { in.keyCache = MultiArray({ 1, kEmbed, 1, 448 }, MultiArrayDataType::float16); },
            "input \"key_cache\" is [1, 128, 1, 448] float16, expected [1, 128, 1, 224] float16" },
        { "mask of another type", [](DecoderInputs& in) { in.paddingMask = MultiArray({ 1, kSlots }, MultiArrayDataType::float32); },
            "input \"decoder_key_padding_mask\" is [1, 224] float32, expected [1, 224] float16" },
        { "missing encoder output", [](DecoderInputs& in) { in.encoderOutput = MultiArray(); }, "input \"encoder_output_embeds\" is missing" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderInputs in;
        in.encoderOutput = reference_->encoderOutput;
        in.updateMask.setValue(0, 1);
        c.change(in);
        try {
            decoder->prediction(in.provider());
            ADD_FAILURE() << "prediction succeeded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::predictionFailed);
            // The check uses a substring match, so the description may carry more detail around
            // the expected text.
            EXPECT_NE(error.description().find(c.message), std::string::npos) << error.description();
            EXPECT_NE(error.description().find("TextDecoder.mlmodelc"), std::string::npos) << error.description();
        }
    }
}

// Output storage is handed back to the model once the caller drops it, so a loop that keeps
// one step's outputs while predicting the next cycles through two sets of arrays.
TEST_F(TextDecoderStageTest, ReusesOutputStorageOnceReleased)
{
    // The inputs are the same for every prediction here, so all three outputs must match bit for
    // bit.
    const auto decoder = loadDecoder();
    DecoderInputs in;
    in.encoderOutput = reference_->encoderOutput;
    in.updateMask.setValue(0, 1);
    in.paddingMask.setValue(0, 0);
    const void* firstStorage = nullptr;
    {
        const auto outputs = decoder->prediction(in.provider());
        // The address is only compared later, never dereferenced, after `outputs` goes out of
        // scope.
        firstStorage = outputs.array("logits").dataPointer();
    }
    // Once the first outputs are dropped, their storage is expected back for this prediction.
    auto held = decoder->prediction(in.provider());
    EXPECT_EQ(held.array("logits").dataPointer(), firstStorage);
    // While `held` is still alive, this prediction must get different storage, so it can't
    // overwrite logits the caller still holds.
    const auto next = decoder->prediction(in.provider());
    EXPECT_NE(next.array("logits").dataPointer(), firstStorage);
    EXPECT_EQ(logitBits(next), logitBits(held));
}

} // namespace
} // namespace auralis::runtime
