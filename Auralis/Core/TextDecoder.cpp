/*
 * Runs the autoregressive text decoder of a Whisper-style model one token at a time over a
 * key/value cache. DecodingInputs holds the cache, alignment and mask arrays.
 * TextDecoding::prepareDecoderInputs allocates them from the model's dimensions, and
 * prefillDecoderInputs writes the forced prompt into them. decodeText then loops from the
 * prefilled position: it forces prompt tokens, runs predictLogits, passes the logits through the
 * filters from createLogitsFilters, samples, and writes each step's cache slice back with
 * updateKVCache and the alignment updaters. Progress callbacks run in order on a single
 * low-priority ProgressWorker thread, and a false answer reaches the loop through an
 * EarlyStopRegistry entry keyed by a fresh per-window id. detectLanguage runs a single prediction
 * from the start-of-transcript token through a language filter.
 */
#include "Auralis/Core/TextDecoder.h"

#include "Auralis/Core/Constants.h"
#include "Auralis/Core/DecodingFallback.h"
#include "Auralis/Runtime/Kernels.h"
#include "Auralis/Runtime/StageManifest.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/Rounding.h"
#include "Auralis/Utilities/Stopwatch.h"
#include "Auralis/Utilities/TextUtilities.h"
#include "Auralis/Utilities/WhisperError.h"
#include "Foundation/Uuid.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <numeric>
#include <set>
#include <string_view>

namespace auralis {

namespace {

// Wraps a message as a prepareDecoderInputsFailed error, used below for missing model dimensions
// and for inputs that are not DecodingInputs.
WhisperError prepareFailed(const std::string& message)
{
    return WhisperError(WhisperError::Kind::prepareDecoderInputsFailed, message);
}

// Decodes one token id to text, for debug lines and for reading language codes out of language
// tokens.
std::string decodedToken(const WhisperTokenizer& tokenizer, std::int64_t token)
{
    return tokenizer.decode({token});
}

// Formats the current UTC wall-clock time as "YYYY-MM-DD HH:MM:SS +0000". gmtime_r fills a local
// tm instead of a shared static one, and the 32-byte buffer holds the 25 characters plus the
// terminator.
std::string currentDateText()
{
    const auto now = std::chrono::system_clock::now();
    const auto time = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

// The softmax probability of `token` in a [1, 1, V] float16 logits row; 0 when the model has
// no such token.
float tokenProbability(const runtime::MultiArray& logits, std::int64_t token)
{
    // The bound check uses the total element count, so the array is taken as a single row of V
    // logits. A negative or out-of-range id returns 0 rather than reading past the row.
    const auto bits = logits.float16Bits();
    if (token < 0 || static_cast<std::size_t>(token) >= bits.size()) {
        return 0;
    }
    std::vector<float> values(bits.size());
    runtime::convertHalfToFloat(bits.data(), values.data(), values.size());
    // A NaN or infinite maximum would make the normalised values meaningless, so such a row
    // reports probability 0.
    if (!std::isfinite(*std::max_element(values.begin(), values.end()))) {
        return 0;
    }
    // The kernel rewrites the values in place and returns the divisor. Dividing the token's
    // rewritten entry by that sum gives its share of the row.
    const float sum = runtime::kernels::expShiftedInPlace(values.data(), values.size());
    return values[static_cast<std::size_t>(token)] / sum;
}

} // namespace

// One low-priority thread that runs progress callbacks in order, off the decoding path.
class ProgressWorker {
public:
    // The first job in the queue lowers the niceness of the pool's only thread, so every callback
    // posted later runs at that priority. SYS_gettid names the thread itself, so the rest of the
    // process keeps its priority.
    ProgressWorker()
    {
        asio::post(pool_, [] {
            // Nice 10 for this thread only; failure just leaves the default priority.
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
        });
    }
    // join blocks until the queued jobs have run, so callbacks posted before the decoder is
    // destroyed still execute.
    ~ProgressWorker() { pool_.join(); }

    // With a single pool thread, jobs run one at a time in posting order.
    template <typename F>
    void post(F job)
    {
        asio::post(pool_, std::move(job));
    }

    // Posts a marker job and blocks until it runs. Because the one thread runs jobs in order,
    // every job posted before the call has then finished. The reference capture of `done` stays
    // valid because this frame waits for the marker.
    void drain()
    {
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(pool_, [&done] { done.set_value(); });
        future.wait();
    }

private:
    // Exactly one thread; ordering of callbacks and the drain guarantee both depend on it.
    asio::thread_pool pool_{1};
};

// MARK: DecodingInputs

DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, std::int64_t kvCacheEmbedDim,
    std::int64_t kvCacheMaxSequenceLength, std::int64_t windowSize)
    : keyCache({1, kvCacheEmbedDim, 1, kvCacheMaxSequenceLength}, runtime::MultiArrayDataType::float16, 0),
      valueCache({1, kvCacheEmbedDim, 1, kvCacheMaxSequenceLength}, runtime::MultiArrayDataType::float16, 0),
      alignmentWeights({kvCacheMaxSequenceLength, windowSize}, runtime::MultiArrayDataType::float16, 0),
      kvCacheUpdateMask({1, kvCacheMaxSequenceLength}, runtime::MultiArrayDataType::int32, 0),
      decoderKeyPaddingMask({1, kvCacheMaxSequenceLength}, runtime::MultiArrayDataType::float16, -10000),
      initialPrompt_(std::move(initialPrompt)),
      inputIds_({1}, runtime::MultiArrayDataType::int32, 0),
      cacheLength_({1}, runtime::MultiArrayDataType::int32, 0)
{
    // Slot 0 is where the first step writes: its update mask is 1 and its padding is 0, so it is
    // attended. Every other slot starts closed at -10000 with update 0. decodeText moves this open
    // slot forward one position per step.
    kvCacheUpdateMask.setValue(0, 1);
    decoderKeyPaddingMask.setValue(0, 0);
}

// The argument is ignored; the whole mask is rewritten. Key and value data are left in place, and
// closing the padding hides them from later windows.
void DecodingInputs::reset(std::int64_t /*maxTokenContext*/)
{
    // Every slot is closed, not only those of the window's context: a window that ran to its
    // sample length has opened the slot after its last token, and the next window must not
    // attend to it.
    const auto n = static_cast<std::int64_t>(kvCacheUpdateMask.count());
    // Setting cacheLength to 0 makes the next decodeText start its loop at position 0, since it
    // reads its starting index from this value.
    cacheLength_.int32Values()[0] = 0;
    auto padding = decoderKeyPaddingMask.float16Bits();
    auto update = kvCacheUpdateMask.int32Values();
    padding[0] = runtime::floatToHalfBits(0);
    update[0] = 1;
    // Converted once outside the loop; every slot from 1 up receives the same closed value.
    const auto closed = runtime::floatToHalfBits(-10000);
    for (std::int64_t p = 1; p < n; ++p) {
        padding[static_cast<std::size_t>(p)] = closed;
        update[static_cast<std::size_t>(p)] = 0;
    }
}

// MARK: Shared decoder operations

std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(std::vector<std::int64_t> withPrompt) const
{
    // Each dimension is read from the model before anything is allocated, so a model missing one
    // of them throws without partial state.
    const auto embed = kvCacheEmbedDim();
    if (!embed) {
        throw prepareFailed("Unable to determine kvCacheEmbedDim");
    }
    const auto slots = kvCacheMaxSequenceLength();
    if (!slots) {
        throw prepareFailed("Unable to determine kvCacheMaxSequenceLength");
    }
    const auto window = windowSize();
    if (!window) {
        throw prepareFailed("Unable to determine encoderOutputDim");
    }
    // Gives caches of shape [1, embed, 1, slots] and alignment weights of shape [slots, window];
    // the masks have one entry per slot.
    return std::make_shared<DecodingInputs>(std::move(withPrompt), *embed, *slots, *window);
}

// Builds the forced prompt in this order: optional <|startofprev|> with trailing previous text,
// <|startoftranscript|>, language and task for multilingual models, a no-timestamps or first
// timestamp token, then prefix text. For example, a multilingual model with language "fr",
// transcription, timestamps and no prompt or prefix gets [SOT, <|fr|>, <|transcribe|>,
// timeTokenBegin].
asio::awaitable<std::shared_ptr<DecodingInputsType>> TextDecoding::prefillDecoderInputs(
    std::shared_ptr<DecodingInputsType> inputs, std::optional<DecodingOptions> withOptions) const
{
    const auto tokenizer = this->tokenizer();
    if (!tokenizer) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    // The shared inputs are modified in place, and the same pointer is returned.
    auto* decodingInputs = dynamic_cast<DecodingInputs*>(inputs.get());
    if (decodingInputs == nullptr) {
        throw prepareFailed("Unable to cast decoderInputs to DecodingInputs");
    }
    const auto& special = tokenizer->specialTokens();
    std::vector<std::int64_t> prompt{special.startOfTranscriptToken};
    // Without options the prompt is only the start-of-transcript token.
    if (withOptions) {
        const auto& options = *withOptions;
        if (isModelMultilingual()) {
            const auto language = options.language.value_or(std::string(Constants::defaultLanguageCode));
            // An unknown language code falls back to the English token instead of failing.
            prompt.push_back(tokenizer->convertTokenToId("<|" + language + "|>").value_or(special.englishToken));
            const char* task = options.task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
            prompt.push_back(tokenizer->convertTokenToId(task).value_or(special.transcribeToken));
        }
        prompt.push_back(options.withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
        // Keeps at most the last keepLast tokens, then drops special tokens among them, so the
        // result can be shorter. For 5 tokens and keepLast 3, only indices 2 to 4 are scanned.
        const auto textTokensOf = [&](const std::vector<std::int64_t>& tokens, std::size_t keepLast) {
            std::vector<std::int64_t> kept;
            const auto first = tokens.size() > keepLast ? tokens.size() - keepLast : 0;
            for (auto i = first; i < tokens.size(); ++i) {
                if (tokens[i] < special.specialTokenBegin) {
                    kept.push_back(tokens[i]);
                }
            }
            return kept;
        };
        if (options.promptTokens) {
            auto previous = textTokensOf(*options.promptTokens, static_cast<std::size_t>(Constants::maxPreviousTextTokens));
            previous.insert(previous.begin(), special.startOfPreviousToken);
            // Previous context goes before <|startoftranscript|>, which moves that token off index
            // 0. decodeText therefore locates it by search.
            prompt.insert(prompt.begin(), previous.begin(), previous.end());
        }
        if (options.prefixTokens) {
            // Prefix text goes last, so the model's first free choice continues from it.
            const auto prefix = textTokensOf(*options.prefixTokens, 112);
            prompt.insert(prompt.end(), prefix.begin(), prefix.end());
        }
    }
    decodingInputs->initialPrompt() = std::move(prompt);
    // Reopens slot 0 as the first write position, as the constructor and reset do. cacheLength is
    // left untouched, so decoding starts wherever it already points.
    decodingInputs->kvCacheUpdateMask.setValue(0, 1);
    decodingInputs->decoderKeyPaddingMask.setValue(0, 0);
    co_return inputs;
}

// Copies a [1, C, 1, L] slice into the cache starting at slot insertAtIndex, addressing both
// arrays by their own strides. The value arrays are indexed with the key arrays' strides, so the
// two pairs must share a layout; only their sizes are checked.
void TextDecoding::updateKVCache(runtime::MultiArray& keyTensor, const runtime::MultiArray& keySlice,
    runtime::MultiArray& valueTensor, const runtime::MultiArray& valueSlice, std::int64_t insertAtIndex)
{
    auto keys = keyTensor.float16Bits();
    auto values = valueTensor.float16Bits();
    const auto keyUpdates = keySlice.float16Bits();
    const auto valueUpdates = valueSlice.float16Bits();
    const auto channels = keyTensor.shape().at(1);
    const auto slots = keyTensor.shape().at(3);
    const auto sliceLength = keySlice.shape().at(3);
    const auto tensorChannelStride = keyTensor.strides().at(1);
    const auto tensorSlotStride = keyTensor.strides().at(3);
    const auto sliceChannelStride = keySlice.strides().at(1);
    const auto sliceSlotStride = keySlice.strides().at(3);
    // Only channels present in both the cache and the slice are copied.
    const auto sliceChannels = std::min(channels, keySlice.shape().at(1));
    if (valueTensor.count() != keyTensor.count() || valueUpdates.size() < keyUpdates.size()) {
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Invalid model output");
    }
    for (std::int64_t e = 0; e < sliceChannels; ++e) {
        // Positions past the last slot are dropped. With 10 slots, insertAtIndex 9 and a slice
        // length of 2, only j = 0 is written.
        for (std::int64_t j = 0; j < sliceLength && insertAtIndex + j < slots; ++j) {
            const auto to = static_cast<std::size_t>(e * tensorChannelStride + (insertAtIndex + j) * tensorSlotStride);
            const auto from = static_cast<std::size_t>(e * sliceChannelStride + j * sliceSlotStride);
            keys[to] = keyUpdates[from];
            values[to] = valueUpdates[from];
        }
    }
}

// Writes step insertAtIndex's weights into row insertAtIndex + 1 of a [rows, columns] tensor. Step
// 0 fills row 1, so row 0 is never written here. A row outside the tensor is skipped without
// error.
void TextDecoding::updateAlignmentWeights(
    runtime::MultiArray& alignmentTensor, const runtime::MultiArray& alignmentSlice, std::int64_t insertAtIndex)
{
    const auto rows = alignmentTensor.shape().at(0);
    const auto row = insertAtIndex + 1;
    if (row < 0 || row >= rows) {
        return;
    }
    auto tensor = alignmentTensor.float16Bits();
    const auto slice = alignmentSlice.float16Bits();
    const auto columns = alignmentTensor.shape().at(1);
    // A 2-D slice is read along its second stride; any other slice is read as contiguous.
    const auto sliceStride = alignmentSlice.shape().size() > 1 ? alignmentSlice.strides().at(1) : 1;
    for (std::int64_t c = 0; c < columns; ++c) {
        const auto from = static_cast<std::size_t>(c * sliceStride);
        // A slice shorter than the row stops the copy, and the rest of the row keeps its previous
        // values.
        if (from >= slice.size()) {
            break;
        }
        tensor[static_cast<std::size_t>(row * columns + c)] = slice[from];
    }
}

// Same row offset as updateAlignmentWeights, for a [rows, heads, columns] tensor filled from a
// [heads, columns] slice. Wrong ranks or an out-of-range row write nothing. Heads and columns are
// clipped to the smaller of the two shapes.
void TextDecoding::updateAlignmentWeightsByHead(
    runtime::MultiArray& alignmentTensor, const runtime::MultiArray& alignmentSlice, std::int64_t insertAtIndex)
{
    const auto& shape = alignmentTensor.shape();
    const auto row = insertAtIndex + 1;
    if (shape.size() != 3 || alignmentSlice.shape().size() != 2 || row < 0 || row >= shape[0]) {
        return;
    }
    const auto heads = std::min(shape[1], alignmentSlice.shape()[0]);
    const auto columns = std::min(shape[2], alignmentSlice.shape()[1]);
    auto tensor = alignmentTensor.float16Bits();
    const auto slice = alignmentSlice.float16Bits();
    const auto headStride = alignmentSlice.strides()[0];
    const auto columnStride = alignmentSlice.strides()[1];
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::int64_t c = 0; c < columns; ++c) {
            tensor[static_cast<std::size_t>((row * shape[1] + h) * shape[2] + c)]
                = slice[static_cast<std::size_t>(h * headStride + c * columnStride)];
        }
    }
}

// MARK: EarlyStopRegistry

void EarlyStopRegistry::set(const std::string& windowId, bool stop)
{
    // One mutex guards every access, because the decoding loop and the progress thread both touch
    // these flags.
    std::lock_guard lock(mutex_);
    // Creates the entry or overwrites an existing one.
    flags_[windowId] = stop;
}

// Never creates an entry. A callback that answers after its window has removed its id therefore
// leaves no stale flag behind.
void EarlyStopRegistry::stopIfRegistered(const std::string& windowId)
{
    std::lock_guard lock(mutex_);
    if (const auto it = flags_.find(windowId); it != flags_.end()) {
        it->second = true;
    }
}

std::size_t EarlyStopRegistry::size() const
{
    std::lock_guard lock(mutex_);
    return flags_.size();
}

// nullopt tells an unregistered window apart from one whose flag is false.
std::optional<bool> EarlyStopRegistry::get(const std::string& windowId) const
{
    std::lock_guard lock(mutex_);
    const auto it = flags_.find(windowId);
    if (it == flags_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Returns the flag the entry held, or nullopt when there was none, so the caller can tell whether
// it was registered.
std::optional<bool> EarlyStopRegistry::remove(const std::string& windowId)
{
    std::lock_guard lock(mutex_);
    const auto it = flags_.find(windowId);
    if (it == flags_.end()) {
        return std::nullopt;
    }
    const bool flag = it->second;
    flags_.erase(it);
    return flag;
}

// MARK: TextDecoder

TextDecoder::TextDecoder() : progressWorker_(std::make_unique<ProgressWorker>()) {}

// Defined here, where ProgressWorker is a complete type, so the unique_ptr can destroy it.
// Destroying it joins the worker thread.
TextDecoder::~TextDecoder() = default;

namespace {

// Widens a model dimension to 64 bits and keeps a missing dimension as nullopt.
std::optional<std::int64_t> widened(std::optional<int> size)
{
    if (!size) {
        return std::nullopt;
    }
    return *size;
}

} // namespace

// Word timing needs the alignment-heads output; a model without it reports false.
bool TextDecoder::supportsWordTimestamps() const
{
    return outputDimension(model().get(), "alignment_heads_weights", 0).has_value();
}

// The vocabulary size is the third dimension of the logits output.
std::optional<std::int64_t> TextDecoder::logitsSize() const
{
    return widened(outputDimension(model().get(), "logits", 2));
}

std::optional<std::int64_t> TextDecoder::kvCacheEmbedDim() const
{
    // The channel count of the key cache, its second dimension.
    return widened(inputDimension(model().get(), "key_cache", 1));
}

std::optional<std::int64_t> TextDecoder::kvCacheMaxSequenceLength() const
{
    // The number of cache slots, the fourth dimension, bounds how many positions a window can
    // decode.
    return widened(inputDimension(model().get(), "key_cache", 3));
}

std::optional<std::int64_t> TextDecoder::windowSize() const
{
    // The fourth dimension of the encoder embeddings gives the column count of the alignment
    // weights.
    return widened(inputDimension(model().get(), "encoder_output_embeds", 3));
}

std::optional<std::int64_t> TextDecoder::embedSize() const
{
    return widened(inputDimension(model().get(), "encoder_output_embeds", 1));
}

// Type-erased entry point that accepts only the multi-array input kind, throwing
// transcriptionFailed otherwise. It repackages the pair result as an output object.
asio::awaitable<std::unique_ptr<TextDecoderOutputType>> TextDecoder::predictLogits(const TextDecoderInputType& inputs)
{
    const auto* arrays = dynamic_cast<const TextDecoderMLMultiArrayInputType*>(&inputs);
    if (arrays == nullptr) {
        throw WhisperError(WhisperError::Kind::transcriptionFailed, "Input must be TextDecoderMLMultiArrayInputType");
    }
    auto [logits, cache] = co_await predictLogits(*arrays);
    auto output = std::make_unique<TextDecoderMLMultiArrayOutputType>();
    output->logits = std::move(logits);
    output->cache = std::move(cache);
    co_return output;
}

asio::awaitable<std::pair<std::optional<runtime::MultiArray>, std::optional<DecodingCache>>> TextDecoder::predictLogits(
    const TextDecoderMLMultiArrayInputType& inputs)
{
    using Result = std::pair<std::optional<runtime::MultiArray>, std::optional<DecodingCache>>;
    // With no loaded model an empty pair is returned rather than an error; decodeText turns the
    // missing logits into decodingLogitsFailed.
    const auto loaded = model();
    if (!loaded) {
        co_return Result{};
    }
    // Cancellation is checked before the prediction, not during it.
    co_await throwIfCancelled();
    const runtime::DictionaryFeatureProvider features{
        {"input_ids", inputs.inputIds},
        {"cache_length", inputs.cacheLength},
        {"key_cache", inputs.keyCache},
        {"value_cache", inputs.valueCache},
        {"kv_cache_update_mask", inputs.kvCacheUpdateMask},
        {"encoder_output_embeds", inputs.encoderOutputEmbeds},
        {"decoder_key_padding_mask", inputs.decoderKeyPaddingMask},
    };
    const auto outputs = loaded->prediction(features);
    // An empty output array becomes nullopt, so callers test only the optional.
    const auto arrayOrNone = [&](const char* name) -> std::optional<runtime::MultiArray> {
        auto array = outputs.array(name);
        if (array.empty()) {
            return std::nullopt;
        }
        return array;
    };
    Result result;
    result.first = arrayOrNone("logits");
    DecodingCache cache;
    cache.keyCache = arrayOrNone("key_cache_updates");
    cache.valueCache = arrayOrNone("value_cache_updates");
    cache.alignmentWeights = arrayOrNone("alignment_heads_weights");
    cache.alignmentWeightsByHead = arrayOrNone(runtime::kAlignmentWeightsByHead);
    result.second = std::move(cache);
    co_return result;
}

std::vector<std::int64_t> TextDecoder::nonSpeechTokens(const WhisperTokenizer& tokenizer)
{
    // Marks that open annotations rather than words. Where a mark is a single token, with or
    // without a leading space, that token goes; longer spellings are left alone since their
    // first token may be ordinary punctuation.
    static constexpr std::string_view kMarks[] = {"\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[",
        "\\", "]", "^", "_", "`", "{", "|", "}", "~", "「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--", "---", "-(",
        "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"};
    // Music symbols (U+2640 to U+267F): their first token is suppressed even when they take
    // several, since those share two leading bytes that only these symbols start with.
    static constexpr std::string_view kMusic[] = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    const auto specialBegin = tokenizer.specialTokens().specialTokenBegin;
    // A set removes tokens reached by more than one spelling and yields them sorted.
    std::set<std::int64_t> result;
    const auto add = [&](std::int64_t token) {
        // Only ordinary text ids are kept; negative and special ids never enter the set.
        if (token >= 0 && token < specialBegin) {
            result.insert(token);
        }
    };
    // A hyphen or apostrophe may join words but not open one. (Whisper's vocabularies spell
    // both with a leading space as one token; a vocabulary that does not keeps them.)
    for (const std::string_view opener : {std::string_view(" -"), std::string_view(" '")}) {
        // Only a single-token encoding is taken; a vocabulary that splits these openers loses
        // nothing.
        if (const auto tokens = tokenizer.encode(opener); tokens.size() == 1) {
            add(tokens.front());
        }
    }
    // Tries each mark bare and with a leading space. A multi-token spelling contributes its first
    // token only when firstTokenAlways is set and that token decodes to something other than
    // spaces.
    const auto addSpellings = [&](std::string_view mark, bool firstTokenAlways) {
        for (const auto& spelling : {std::string(mark), " " + std::string(mark)}) {
            const auto tokens = tokenizer.encode(spelling);
            if (tokens.size() == 1) {
                add(tokens.front());
            } else if (firstTokenAlways && !tokens.empty()) {
                // A vocabulary that splits off the leading space would otherwise lose every space.
                const auto first = tokenizer.decode({tokens.front()});
                if (first.find_first_not_of(' ') != std::string::npos) {
                    add(tokens.front());
                }
            }
        }
    };
    for (const auto mark : kMarks) {
        addSpellings(mark, false);
    }
    for (const auto mark : kMusic) {
        addSpellings(mark, true);
    }
    return {result.begin(), result.end()};
}

// Returns the user's in-range suppress ids. When the non-speech sentinel appears, it adds the
// non-speech set, and with a forced prompt it also adds control and language tokens. Only that
// extended path sorts and deduplicates; a list without the sentinel comes back in the given order.
std::vector<std::int64_t> TextDecoder::suppressedTokens(const DecodingOptions& options, const WhisperTokenizer& tokenizer) const
{
    const auto& special = tokenizer.specialTokens();
    std::vector<std::int64_t> tokens;
    bool nonSpeech = false;
    for (const auto token : options.suppressTokens) {
        // The sentinel entry itself is never returned; it only switches on the non-speech set.
        if (token == DecodingOptions::nonSpeechTokens) {
            nonSpeech = true;
        } else if (token >= 0 && token < special.specialTokenBegin) {
            tokens.push_back(token);
        }
    }
    if (!nonSpeech) {
        return tokens;
    }
    // Kept for the decoder's own tokenizer (forgotten when it is replaced); any other is
    // asked afresh.
    if (&tokenizer != tokenizer_.get()) {
        const auto own = nonSpeechTokens(tokenizer);
        tokens.insert(tokens.end(), own.begin(), own.end());
    } else {
        if (!nonSpeechTokens_) {
            // Filled lazily on first use even though the method is const, then reused on later
            // calls.
            nonSpeechTokens_ = nonSpeechTokens(tokenizer);
        }
        tokens.insert(tokens.end(), nonSpeechTokens_->begin(), nonSpeechTokens_->end());
    }
    // Control tokens never belong in a transcript once the prompt has chosen language and
    // task; without the forced prompt the model picks those itself and they stay allowed.
    if (options.usePrefillPrompt) {
        tokens.insert(tokens.end(), {special.startOfTranscriptToken, special.startOfPreviousToken, special.transcribeToken,
                                        special.translateToken, special.noSpeechToken});
        // Added only if the vocabulary has this token.
        if (const auto startOfLm = tokenizer.convertTokenToId("<|startoflm|>")) {
            tokens.push_back(*startOfLm);
        }
        const auto& languages = tokenizer.allLanguageTokens();
        tokens.insert(tokens.end(), languages.begin(), languages.end());
        // When timestamps are wanted, the no-timestamps token is suppressed too, so it cannot be
        // chosen mid-window.
        if (!options.withoutTimestamps) {
            tokens.push_back(special.noTimestampsToken);
        }
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    return tokens;
}

std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(const DecodingOptions& options,
    std::int64_t /*prefilledIndex*/, std::int64_t initialPromptIndex, const WhisperTokenizer& tokenizer) const
{
    // Works on a copy, so per-call filters never accumulate in logitsFilters_. Filters run in the
    // order pushed: stored filters, blank suppression, token suppression, then timestamp rules.
    std::vector<std::shared_ptr<LogitsFiltering>> filters = logitsFilters_;
    const auto& special = tokenizer.specialTokens();
    // The first sampled token is predicted while the token list is the whole prompt (it stays
    // `initialPromptIndex` tokens long while being forced, and those samples are discarded).
    if (options.suppressBlank) {
        filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
    }
    if (auto suppressed = suppressedTokens(options, tokenizer); !suppressed.empty()) {
        filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(suppressed)));
    }
    // Timestamp rules are added only when timestamps are on.
    if (options.withoutTimestamps) {
        return filters;
    }
    std::optional<std::int64_t> maxInitialTimestampIndex;
    if (options.maxInitialTimestamp) {
        const float seconds = *options.maxInitialTimestamp;
        // 1500 steps of 0.02 s span one window; anything else cannot name a timestamp token.
        const float index = seconds / Constants::secondsPerTimeToken;
        if (!std::isfinite(seconds) || seconds < 0 || index > 1500.0f) {
            throw WhisperError(WhisperError::Kind::decodingFailed,
                "Invalid maxInitialTimestamp " + std::to_string(seconds) + ": must be between 0 and 30 seconds");
        }
        // Truncates toward zero: 1.0 s gives index 50, and 0.03 s gives 1.5, which becomes 1.
        maxInitialTimestampIndex = static_cast<std::int64_t>(index);
    }
    filters.push_back(std::make_shared<TimestampRulesFilter>(
        special, initialPromptIndex, maxInitialTimestampIndex, isModelMultilingual_));
    return filters;
}

// Blocks until every progress callback posted so far has finished.
void TextDecoder::waitForProgressCallbacks()
{
    progressWorker_->drain();
}

// Logs the first rows of the inputs, up to the smallest of prefilledIndex + 4, 224 and the slot
// count. Each row reads flat element p of every array, which is slot p for the two masks.
void TextDecoder::logDebugTable(DecodingInputs& inputs, std::int64_t prefilledIndex) const
{
    if (!Logging::isEnabled(LogLevel::debug)) {
        return;
    }
    Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
    char line[160];
    std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f",
        static_cast<double>(inputs.cacheLength().value(0)), static_cast<double>(inputs.inputIds().value(0)));
    Logging::debug(line);
    Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
    const auto rows = std::min<std::int64_t>({prefilledIndex + 4, 224, static_cast<std::int64_t>(inputs.kvCacheUpdateMask.count())});
    for (std::int64_t p = 0; p < rows; ++p) {
        const auto i = static_cast<std::size_t>(p);
        std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", inputs.keyCache.value(i),
            inputs.valueCache.value(i), inputs.alignmentWeights.value(i), inputs.kvCacheUpdateMask.value(i),
            inputs.decoderKeyPaddingMask.value(i), static_cast<int>(p));
        Logging::debug(line);
    }
}

// Decodes one window and returns its result together with the final cache. Each step feeds
// nextToken at position i, predicts, filters and samples. Unless the segment completes, it appends
// the sample past the prompt, stores the cache slice in slot i and opens slot i + 1. After the
// loop the tokens are cut from <|startoftranscript|> through the first end token and scored.
asio::awaitable<DecodedWindow> TextDecoder::decodeText(runtime::MultiArray from,
    std::shared_ptr<DecodingInputsType> using_, TokenSampling& sampler, DecodingOptions options, TranscriptionCallback callback)
{
    const auto tokenizer = tokenizer_;
    if (!tokenizer) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    const auto& special = tokenizer->specialTokens();
    const bool debug = Logging::isEnabled(LogLevel::debug);

    // The loop resumes at the position the cache already covers, which is 0 after reset.
    const auto prefilledIndex = static_cast<std::int64_t>(using_->cacheLength().value(0));
    std::vector<std::int64_t> currentTokens = using_->initialPrompt();
    if (currentTokens.empty()) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "The initial prompt is empty");
    }
    const auto promptCount = static_cast<std::int64_t>(currentTokens.size());
    // Starts as the last prompt token; each step overwrites it with the forced prompt token or the
    // previous sample.
    std::int64_t nextToken = currentTokens.back();
    // Forced prompt tokens carry log-probability 0 in this list.
    std::vector<float> logProbs(currentTokens.size(), 0.0f);

    const auto filters = createLogitsFilters(options, prefilledIndex, promptCount, *tokenizer);

    // The loop ends at the smaller of the sample length and one below the token context.
    auto loopBound = std::min<std::int64_t>(options.sampleLength, Constants::maxTokenContext - 1);
    if (loopBound < prefilledIndex) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
            "Sample length " + std::to_string(options.sampleLength) + " is below the prefilled index "
                + std::to_string(prefilledIndex));
    }
    if (debug) {
        Logging::debug("Running main loop for a maximum of " + std::to_string(loopBound)
            + " iterations, starting at index " + std::to_string(prefilledIndex));
    }

    // The first token the model chooses itself: the one predicted from the last prompt token.
    const auto firstSampledIndex = std::max(prefilledIndex, promptCount - 1);
    // The no-speech probability is read where the model predicts the token after
    // <|startoftranscript|>, before any filter.
    const auto startOfTranscript = std::find(currentTokens.begin(), currentTokens.end(), special.startOfTranscriptToken);
    // Position of <|startoftranscript|> in the prompt, or -1 when absent, which no loop index
    // matches. With four previous-context tokens before it, the probability is read at step 4.
    const std::int64_t noSpeechIndex
        = startOfTranscript == currentTokens.end() ? -1 : static_cast<std::int64_t>(startOfTranscript - currentTokens.begin());
    float noSpeechProb = 0;
    // Log-probabilities of what the model chose itself (the end token included); forced
    // prompt tokens carry none.
    double sampledLogProbSum = 0;
    // Counts chosen tokens other than the completing one; it feeds the average at the end.
    std::int64_t sampledTextCount = 0;

    TranscriptionTimings timings;
    // A fresh id per call keeps concurrent windows from sharing a stop flag.
    const std::string windowId = hushnote::makeUuidString();
    // Registered before the loop, so stopIfRegistered from a callback can find the entry.
    earlyStopActor->set(windowId, false);
    bool isFirstTokenLogProbTooLow = false;
    bool hasAlignment = false;
    bool hasAlignmentByHead = false;
    // A failed cast is reported inside the loop, so a window whose loop never runs returns without
    // a cache.
    auto* decodingInputs = dynamic_cast<DecodingInputs*>(using_.get());
    const auto loopStart = SteadyClock::now();

    // The registry entry must not outlive the window, also when the loop fails.
    struct FlagRemoval {
        EarlyStopRegistry& registry;
        const std::string& windowId;
        bool removed = false;
        // Removes the entry when the function leaves early through an exception; the normal path
        // removes it itself and sets removed.
        ~FlagRemoval()
        {
            if (!removed) {
                registry.remove(windowId);
            }
        }
    } flagRemoval{*earlyStopActor, windowId};

    for (auto i = prefilledIndex; i < loopBound; ++i) {
        const auto iterationStart = SteadyClock::now();
        if (i < promptCount) {
            const auto q = currentTokens[static_cast<std::size_t>(i)];
            // At the last prompt position, if the prompt ends in a timestamp and the previous step
            // sampled a timestamp, the sampled one replaces the prompt's last token and is fed
            // instead.
            if (promptCount == i + 1 && q >= special.timeTokenBegin && nextToken >= special.timeTokenBegin) {
                currentTokens[static_cast<std::size_t>(promptCount - 1)] = nextToken;
                if (debug) {
                    Logging::debug("Skipping prompt tokenIndex: " + std::to_string(promptCount - 1) + ", token: "
                        + std::to_string(nextToken) + ", text: " + decodedToken(*tokenizer, nextToken));
                }
            } else {
                // Otherwise the prompt token is forced, discarding whatever the previous step
                // sampled.
                nextToken = q;
                if (debug) {
                    Logging::debug("Forcing prompt tokenIndex: " + std::to_string(i) + ", token: " + std::to_string(q)
                        + ", text: " + decodedToken(*tokenizer, q));
                }
            }
        }

        if (decodingInputs == nullptr) {
            throw prepareFailed("DecodingInputsType must be DecodingInputs");
        }
        // The cache has no slot for this position (a model with a shorter context).
        if (i >= static_cast<std::int64_t>(decodingInputs->kvCacheUpdateMask.count())) {
            break;
        }
        decodingInputs->inputIds().int32Values()[0] = static_cast<std::int32_t>(nextToken);
        decodingInputs->cacheLength().int32Values()[0] = static_cast<std::int32_t>(i);
        // The debug table is logged only for the first four steps.
        if (i <= prefilledIndex + 3) {
            logDebugTable(*decodingInputs, prefilledIndex);
        }

        if (from.empty()) {
            throw prepareFailed("Input must be MLMultiArray");
        }
        // Checks this decoder's cancellation token once per step, before the prediction.
        throwIfCancelled(cancellation_.get());
        const auto predictionStart = SteadyClock::now();
        auto [logits, cache] = co_await predictLogits(TextDecoderMLMultiArrayInputType(decodingInputs->inputIds(),
            decodingInputs->cacheLength(), decodingInputs->keyCache, decodingInputs->valueCache,
            decodingInputs->kvCacheUpdateMask, from, decodingInputs->decoderKeyPaddingMask));
        if (!logits || logits->empty()) {
            throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits");
        }
        if (!cache || !cache->keyCache || !cache->valueCache) {
            throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Invalid model output");
        }
        const double predictionSeconds = secondsSince(predictionStart);
        timings.decodingPredictions += predictionSeconds;
        timings.totalDecodingLoops += 1;
        // The no-speech probability comes from the raw logits, before any filter has masked
        // tokens.
        if (i == noSpeechIndex) {
            noSpeechProb = tokenProbability(*logits, special.noSpeechToken);
        }

        const auto filteringStart = SteadyClock::now();
        // Each filter receives the previous filter's output; the raw logits are not modified.
        runtime::MultiArray filtered = *logits;
        for (const auto& filter : filters) {
            filtered = filter->filterLogits(std::move(filtered), currentTokens);
        }
        timings.decodingFiltering += secondsSince(filteringStart);

        const auto samplingStart = SteadyClock::now();
        auto sampled = co_await sampler.update(currentTokens, filtered, logProbs);
        if (sampled.tokens.empty() || sampled.logProbs.empty()) {
            throw WhisperError(WhisperError::Kind::decodingFailed, "Sampling error: the sampler returned no token");
        }
        nextToken = sampled.tokens.back();
        const float nextLogProb = sampled.logProbs.back();
        if (debug) {
            Logging::debug("Predicted next tokenIndex: " + std::to_string(i + 1) + ", token: " + std::to_string(nextToken)
                + ", text: " + decodedToken(*tokenizer, nextToken));
        }
        timings.decodingSampling += secondsSince(samplingStart);

        // Log-probabilities are summed only from the first model-chosen position on, so forced
        // prompt steps add nothing. The completing token's value is included but not counted.
        if (i >= firstSampledIndex) {
            sampledLogProbSum += nextLogProb;
            if (!sampled.completed) {
                sampledTextCount += 1;
            }
        }
        // Reassigned every step, so the flag survives only because a true value ends the loop on
        // that same step.
        isFirstTokenLogProbTooLow = options.firstTokenLogProbThreshold && i == firstSampledIndex
            && nextLogProb < *options.firstTokenLogProbThreshold;
        // On completion the sampled token is not appended and this step's cache slice is not
        // stored.
        const bool isSegmentCompleted = sampled.completed || currentTokens.size() >= 223 || isFirstTokenLogProbTooLow;
        if (isSegmentCompleted) {
            timings.decodingNonPrediction += secondsSince(iterationStart) - predictionSeconds;
            break;
        }
        // Samples taken at steps before the last prompt position are discarded, since those
        // positions are forced.
        if (i >= promptCount - 1) {
            currentTokens.push_back(nextToken);
            logProbs.push_back(nextLogProb);
        }

        const auto cachingStart = SteadyClock::now();
        // Stores this step's key and value slice at slot i.
        updateKVCache(decodingInputs->keyCache, *cache->keyCache, decodingInputs->valueCache, *cache->valueCache, i);
        const auto slots = static_cast<std::int64_t>(decodingInputs->kvCacheUpdateMask.count());
        auto update = decodingInputs->kvCacheUpdateMask.int32Values();
        // Moves the open slot forward. At i = 5, slot 5 stops taking updates, while slot 6 gets
        // padding 0 and update 1, so the next step writes there and attends to it.
        update[static_cast<std::size_t>(i)] = 0;
        if (i + 1 < slots) {
            decodingInputs->decoderKeyPaddingMask.float16Bits()[static_cast<std::size_t>(i + 1)] = 0;
            update[static_cast<std::size_t>(i + 1)] = 1;
        }
        if (cache->alignmentWeights) {
            updateAlignmentWeights(decodingInputs->alignmentWeights, *cache->alignmentWeights, i);
            hasAlignment = true;
        }
        // Kept only when words are to be timed: [S, heads, W] is several megabytes.
        if (options.wordTimestamps && cache->alignmentWeightsByHead && cache->alignmentWeightsByHead->shape().size() == 2) {
            // Allocated on first use, or again when the head or column count changes, with one row
            // per alignment row. A reallocation starts every earlier row at zero.
            auto& byHead = decodingInputs->alignmentWeightsByHead;
            const auto& sliceShape = cache->alignmentWeightsByHead->shape();
            if (!byHead || byHead->shape()[1] != sliceShape[0] || byHead->shape()[2] != sliceShape[1]) {
                byHead.emplace(std::vector<std::int64_t>{decodingInputs->alignmentWeights.shape()[0], sliceShape[0], sliceShape[1]},
                    runtime::MultiArrayDataType::float16, 0);
            }
            updateAlignmentWeightsByHead(*byHead, *cache->alignmentWeightsByHead, i);
            hasAlignmentByHead = true;
        }
        timings.decodingKvCaching += secondsSince(cachingStart);
        timings.totalKVUpdateRuns += 1;

        // The progress snapshot is built on the decoding thread and the callback runs later on the
        // worker, so a stop request takes effect only at some later step's flag check.
        if (callback) {
            std::vector<std::int64_t> textTokens;
            if (options.skipSpecialTokens) {
                std::copy_if(currentTokens.begin(), currentTokens.end(), std::back_inserter(textTokens),
                    [&](std::int64_t token) { return token < special.specialTokenBegin; });
            } else {
                textTokens = currentTokens;
            }
            TranscriptionProgress progress;
            progress.timings = timings;
            progress.text = tokenizer->decode(textTokens);
            progress.tokens = currentTokens;
            // Averages over every entry, including the zeros of forced prompt tokens, unlike the
            // result's average.
            progress.avgLogprob = std::accumulate(logProbs.begin(), logProbs.end(), 0.0f) / static_cast<float>(logProbs.size());
            progress.compressionRatio = compressionRatio(currentTokens);
            // The progress carries 0 here, not the registry's window id string.
            progress.windowId = 0;
            // A false answer during the forced prompt does not stop the window.
            const bool pastPrompt = i >= promptCount - 1;
            progressWorker_->post([callback, progress = std::move(progress), registry = earlyStopActor, windowId, pastPrompt] {
                try {
                    const auto answer = callback(progress);
                    if (answer && !*answer && pastPrompt) {
                        Logging::debug("Early stopping");
                        registry->stopIfRegistered(windowId);
                    }
                } catch (...) {
                    Logging::error("Progress callback failed");
                }
            });
        }

        // The first iteration records when the first token was produced.
        if (i == prefilledIndex) {
            if (debug) {
                Logging::debug("Found first token at: " + currentDateText());
            }
            timings.firstTokenTime = currentAbsoluteTime();
        }
        timings.decodingNonPrediction += secondsSince(iterationStart) - predictionSeconds;

        // The flag is polled at the end of every completed step.
        if (earlyStopActor->get(windowId).value_or(false)) {
            break;
        }
    }
    // The normal path removes its own entry and logs if it had already disappeared.
    flagRemoval.removed = true;
    if (!earlyStopActor->remove(windowId)) {
        Logging::error("Early stop flag not found for window: " + windowId);
    }
    timings.decodingLoop = secondsSince(loopStart);

    DecodedWindow window;
    // The cache is returned only when the inputs were DecodingInputs; alignment arrays are
    // included only when some step wrote them.
    if (decodingInputs != nullptr) {
        DecodingCache cache;
        cache.keyCache = decodingInputs->keyCache;
        cache.valueCache = decodingInputs->valueCache;
        if (hasAlignment) {
            cache.alignmentWeights = decodingInputs->alignmentWeights;
        }
        if (hasAlignmentByHead) {
            cache.alignmentWeightsByHead = decodingInputs->alignmentWeightsByHead;
        }
        window.cache = std::move(cache);
    }

    auto finalized = sampler.finalize(currentTokens, logProbs);
    const auto& finalTokens = finalized.tokens;
    // The result spans <|startoftranscript|> through the first end token after it, inclusive. It
    // starts at index 0 without a start token and runs to the last token without an end token. For
    // [prev, a, SOT, x, y, EOT], start is 2 and end is 5, giving [SOT, x, y, EOT].
    const auto startIt = std::find(finalTokens.begin(), finalTokens.end(), special.startOfTranscriptToken);
    const std::size_t start = startIt == finalTokens.end() ? 0 : static_cast<std::size_t>(startIt - finalTokens.begin());
    const auto endIt = std::find(finalTokens.begin() + static_cast<std::ptrdiff_t>(start), finalTokens.end(), special.endToken);
    const std::size_t end = endIt == finalTokens.end() ? finalTokens.size() - 1 : static_cast<std::size_t>(endIt - finalTokens.begin());

    DecodingResult& result = window.result;
    result.tokens.assign(finalTokens.begin() + static_cast<std::ptrdiff_t>(start), finalTokens.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    // Log-probabilities are cut to the same span, clipped to what the sampler returned.
    std::vector<float> cutLogProbs(finalized.logProbs.begin() + static_cast<std::ptrdiff_t>(start),
        finalized.logProbs.begin() + static_cast<std::ptrdiff_t>(std::min(end + 1, finalized.logProbs.size())));
    // As the reference decoder averages: over the chosen tokens, counting the end token once
    // whether or not it was reached.
    result.avgLogProb = static_cast<float>(sampledLogProbSum / static_cast<double>(sampledTextCount + 1));
    for (std::size_t k = 0; k < result.tokens.size(); ++k) {
        // A token with no matching log-probability is paired with 0.
        result.tokenLogProbs.push_back({{result.tokens[k], k < cutLogProbs.size() ? cutLogProbs[k] : 0.0f}});
    }
    std::vector<std::int64_t> textTokens;
    std::copy_if(result.tokens.begin(), result.tokens.end(), std::back_inserter(textTokens),
        [&](std::int64_t token) { return token < special.specialTokenBegin; });
    // The compression ratio is computed over text tokens only; special tokens are excluded.
    result.compressionRatio = compressionRatio(textTokens);

    // A greedy sampler's own temperature is reported, rounded to three decimals; other samplers
    // report the option's value.
    if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
        result.temperature = roundedToDecimalPlaces(greedy->temperature.toFloat(), 3);
    } else {
        result.temperature = options.temperature;
    }

    // A requested language is reported as given, with probability 0.
    if (options.language) {
        result.language = *options.language;
        result.languageProbs = {{*options.language, 0.0f}};
    } else {
        const auto& languageTokens = tokenizer->allLanguageTokens();
        // Otherwise the first language token in the result decides. Its log-probability is 0 when
        // the prompt forced it.
        const auto languageIt = std::find_if(result.tokens.begin(), result.tokens.end(),
            [&](std::int64_t token) { return languageTokens.contains(token); });
        if (languageIt != result.tokens.end()) {
            const auto position = static_cast<std::size_t>(languageIt - result.tokens.begin());
            result.language = trimmingSpecialTokenCharacters(decodedToken(*tokenizer, *languageIt));
            result.languageProbs = {{result.language, position < cutLogProbs.size() ? cutLogProbs[position] : 0.0f}};
        } else {
            result.language = std::string(Constants::defaultLanguageCode);
            result.languageProbs = {{result.language, 0.0f}};
        }
    }

    result.text = tokenizer->decode(result.tokens);
    if (Logging::isEnabled(LogLevel::info)) {
        Logging::info("Completed window: " + result.text);
    }
    result.noSpeechProb = noSpeechProb;
    // The fallback decision is made from the first-token flag, no-speech probability, compression
    // ratio and average log-probability computed above.
    result.fallback = DecodingFallback::make(
        options, isFirstTokenLogProbTooLow, result.noSpeechProb, result.compressionRatio, result.avgLogProb);
    result.timings = timings;
    co_return window;
}

// Makes a single prediction at position 0 from <|startoftranscript|>; the options and the float
// argument are unused, and the returned cache is ignored.
asio::awaitable<DecodingResult> TextDecoder::detectLanguage(runtime::MultiArray from,
    std::shared_ptr<DecodingInputsType> using_, TokenSampling& sampler, DecodingOptions, float)
{
    const auto tokenizer = tokenizer_;
    if (!tokenizer) {
        throw WhisperError(WhisperError::Kind::tokenizerUnavailable, "Tokenizer is unavailable");
    }
    const auto logitsDim = logitsSize();
    if (!logitsDim) {
        throw WhisperError(WhisperError::Kind::modelsUnavailable, "Failed to read logits size from model");
    }
    const auto& special = tokenizer->specialTokens();
    const std::vector<std::int64_t> tokens{special.startOfTranscriptToken};
    const std::vector<float> logProbs{0.0f};
    // Built once with the first call's logits size and reused on every later call.
    if (!languageLogitsFilter) {
        languageLogitsFilter = std::make_shared<LanguageLogitsFilter>(tokenizer->allLanguageTokens(), *logitsDim, 0);
    }
    if (from.empty()) {
        throw prepareFailed("Input must be MLMultiArray");
    }
    auto* decodingInputs = dynamic_cast<DecodingInputs*>(using_.get());
    if (decodingInputs == nullptr) {
        throw prepareFailed("DecodingInputsType must be DecodingInputs");
    }
    // Only the input id and cache length are set. The masks are used as they stand, with slot 0
    // open after construction, prefill or reset.
    decodingInputs->inputIds().int32Values()[0] = static_cast<std::int32_t>(special.startOfTranscriptToken);
    decodingInputs->cacheLength().int32Values()[0] = 0;
    Logging::debug("Detecting language...");

    TranscriptionTimings timings;
    const auto predictionStart = SteadyClock::now();
    auto [logits, cache] = co_await predictLogits(TextDecoderMLMultiArrayInputType(decodingInputs->inputIds(),
        decodingInputs->cacheLength(), decodingInputs->keyCache, decodingInputs->valueCache,
        decodingInputs->kvCacheUpdateMask, from, decodingInputs->decoderKeyPaddingMask));
    if (!logits || logits->empty()) {
        Logging::error("Unable to decode logits");
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Unable to decode logits from the model output");
    }
    timings.decodingPredictions = secondsSince(predictionStart);

    const auto samplingStart = SteadyClock::now();
    // The filter sees the raw logits with the one-token context, and the sampler starts from a
    // log-probability list of one zero.
    auto filtered = languageLogitsFilter->filterLogits(*logits, tokens);
    const auto sampled = co_await sampler.update(tokens, filtered, logProbs);
    timings.decodingSampling = secondsSince(samplingStart);

    DecodingResult result;
    const auto& languageTokens = tokenizer->allLanguageTokens();
    // Every sampled language token records its log-probability under its trimmed code; other
    // sampled tokens are skipped.
    for (std::size_t k = 0; k < sampled.tokens.size() && k < sampled.logProbs.size(); ++k) {
        if (languageTokens.contains(sampled.tokens[k])) {
            result.languageProbs[trimmingSpecialTokenCharacters(decodedToken(*tokenizer, sampled.tokens[k]))] = sampled.logProbs[k];
        }
    }
    // The last sampled token decides the language. An unsupported code is logged as an error and
    // replaced by the default.
    const auto code = sampled.tokens.empty() ? std::string() : trimmingSpecialTokenCharacters(decodedToken(*tokenizer, sampled.tokens.back()));
    if (Constants::languageCodes.contains(code)) {
        Logging::debug("Detected language: " + code);
        result.language = code;
    } else {
        Logging::error("Detected language " + code + " is not supported, defaulting to " + std::string(Constants::defaultLanguageCode));
        result.language = std::string(Constants::defaultLanguageCode);
    }
    result.timings = timings;
    co_return result;
}

} // namespace auralis
