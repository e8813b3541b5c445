/*
 * Loads audio files into mono sample buffers at the engine's sample rate, converts channel
 * layouts, and computes the energy measures used for voice detection. A file load checks that the
 * file exists and that its rate is supported, then positions it at the requested start frame. If
 * the file is already mono at the engine rate, it is read directly; otherwise it is read block by
 * block through convertToMono and the converter-based resampleAudio and resampleBuffer pair.
 * loadAudioAsFloatArray repeats this in fixed-length steps and flattens each step into one vector,
 * zeroing buffers as it goes. The recording-state accessors share audioSamples_, audioEnergy_ and
 * relativeEnergyWindow_ under mutex_, while the live-capture entry points throw.
 */
#include "Auralis/Core/Audio/AudioProcessor.h"

#include "Auralis/Core/Audio/AudioFileError.h"
#include "Auralis/Core/Audio/EnergyVAD.h"
#include "Auralis/Core/Constants.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/WhisperError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

namespace auralis {
namespace {

    // Seconds read per step in loadAudioAsFloatArray, so only one step's buffer is alive at a
    // time.
    constexpr double kFileChunkSeconds = 600.0;
    // Frames copied per insert when flattening a buffer into a vector.
    constexpr std::uint32_t kArrayCopyChunk = 1024;
    // Lower bound on the summed peak in convertToMono, so a silent or cancelling sum never divides
    // by zero.
    constexpr float kSilenceFloor = 0.0001f;

    // Numbers in log lines: shortest round-trip form, with ".0" on whole values.
    std::string describe(double value)
    {
        char text[40];
        // to_chars without a format gives the shortest text that parses back to the same value.
        // E.g. 16000 becomes "16000" and then "16000.0", 0.25 stays as it is, and inf or nan get
        // no suffix.
        const auto result = std::to_chars(text, text + sizeof text, value);
        std::string s(text, result.ptr);
        if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) {
            s += ".0";
        }
        return s;
    }

    std::string fixed2(double value)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

    float maximumMagnitude(std::span<const float> samples)
    {
        // Peak absolute sample; 0 for an empty span.
        float peak = 0;
        for (const float sample : samples) {
            peak = std::max(peak, std::fabs(sample));
        }
        return peak;
    }

    float rootMeanSquare(std::span<const float> samples)
    {
        if (samples.empty()) {
            return 0;
        }
        // Squares are summed in double so long buffers keep precision. E.g. samples 0.3 and -0.4
        // give sqrt((0.09 + 0.16) / 2) ≈ 0.354.
        double sum = 0;
        for (const float sample : samples) {
            sum += static_cast<double>(sample) * sample;
        }
        return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
    }

    // Moves channel 0 of `buffer` onto the end of `out`, `chunkSize` frames at a time, zeroing
    // what it has copied so the source can be released page by page.
    void appendBufferToArray(
        AudioPCMBuffer& buffer, std::vector<float>& out, std::uint32_t chunkSize)
    {
        const std::uint32_t length = buffer.frameLength();
        const auto samples = buffer.floatChannelData(0);
        // A chunk size of zero would never advance offset, so it is raised to 1.
        chunkSize = std::max<std::uint32_t>(chunkSize, 1);
        for (std::uint32_t offset = 0; offset < length; offset += chunkSize) {
            const auto count = std::min(chunkSize, length - offset);
            const auto chunk = samples.subspan(offset, count);
            out.insert(out.end(), chunk.begin(), chunk.end());
            // The source buffer is left holding zeros, so its samples must not be read after this.
            std::fill(chunk.begin(), chunk.end(), 0.0f);
        }
    }

    void logBufferDetails(
        const char* what, double rate, std::uint32_t channels, std::int64_t frames)
    {
        // The message is built only when debug logging is on, which saves the string work on every
        // load.
        if (Logging::isEnabled(LogLevel::debug)) {
            Logging::debug(std::string(what) + " - Sample Rate: " + describe(rate)
                + " Hz, Channel Count: " + std::to_string(channels)
                + ", Frame Length: " + std::to_string(frames)
                + ", Duration: " + describe(static_cast<double>(frames) / rate) + "s");
        }
    }

    void requireSpeechSampleRate(const AudioFile& file)
    {
        const double rate = file.fileFormat().sampleRate;
        // Written as a negated range test so that a NaN rate is rejected too.
        if (!(rate >= AudioProcessor::kMinimumSampleRate && rate <= AudioProcessor::kMaximumSampleRate)) {
            char text[32];
            // %.10g prints the rate compactly, e.g. 2000 rather than 2000.000000.
            std::snprintf(text, sizeof text, "%.10g", rate);
            throw WhisperError(WhisperError::Kind::loadAudioFailed,
                "Unsupported sample rate of " + std::string(text) + " Hz in " + file.path().string()
                    + ": audio must be sampled at 4000 to 384000 Hz");
        }
    }

    void requireExistingFile(const std::filesystem::path& path)
    {
        // The error_code overload makes a failed status query, such as a permission error, count
        // as a missing file instead of throwing filesystem_error.
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            throw WhisperError(WhisperError::Kind::loadAudioFailed,
                "Resource path does not exist " + path.string());
        }
    }

} // namespace

void to_json(nlohmann::json& json, const ChannelMode& mode)
{
    // Encodes the mode as a single-key object: {"specificChannel":{"_0":1}}, {"sumChannels":{}}
    // for all channels, or {"sumChannels":{"_0":[0,2]}}.
    json = nlohmann::json::object();
    switch (mode.kind()) {
    case ChannelMode::Kind::specificChannel:
        json["specificChannel"] = { { "_0", mode.channel() } };
        break;
    case ChannelMode::Kind::sumChannels:
        json["sumChannels"] = nlohmann::json::object();
        if (mode.channels()) {
            json["sumChannels"]["_0"] = *mode.channels();
        }
        break;
    }
}

void from_json(const nlohmann::json& json, ChannelMode& mode)
{
    // Keys are checked in this order, so an object that holds both decodes as specificChannel.
    if (json.contains("specificChannel")) {
        mode
            = ChannelMode::specificChannel(json.at("specificChannel").at("_0").get<std::int64_t>());
    } else if (json.contains("sumChannels")) {
        const auto& payload = json.at("sumChannels");
        // A missing or null channel list both decode to summing all channels.
        if (payload.contains("_0") && !payload.at("_0").is_null()) {
            mode = ChannelMode::sumChannels(payload.at("_0").get<std::vector<std::int64_t>>());
        } else {
            mode = ChannelMode::sumChannels();
        }
    } else {
        // Any other object fails as a json type_error with code 302.
        throw nlohmann::json::type_error::create(302, "unknown channel mode " + json.dump(), &json);
    }
}

void to_json(nlohmann::json& json, const AudioInputConfig& config)
{
    // The config holds only the channel mode, stored as {"channelMode": ...}.
    json = { { "channelMode", config.channelMode } };
}

void from_json(const nlohmann::json& json, AudioInputConfig& config)
{
    config.channelMode = json.at("channelMode").get<ChannelMode>();
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::filesystem::path& path,
    const ChannelMode& channelMode, std::optional<double> startTime, std::optional<double> endTime)
{
    requireExistingFile(path);
    AudioFile file(path);
    requireSpeechSampleRate(file);

    // Duration in seconds comes from the header's frame count; e.g. 1323000 frames at 44100 Hz is
    // 30 s.
    const double duration = static_cast<double>(file.length()) / file.fileFormat().sampleRate;
    double start = startTime.value_or(0.0);
    // An end past the file is clamped to its duration.
    const double end = endTime ? std::min(*endTime, duration) : duration;
    std::vector<float> result;
    // A start at or after the end, or a NaN bound, returns an empty vector.
    if (!(start < end)) {
        return result;
    }
    try {
        // The estimate is the output samples at the engine rate, plus one spare per step, plus one
        // more. E.g. 1500 s makes three steps, so the estimate is ceil(1500 × rate) + 4.
        const double steps = std::ceil((end - start) / kFileChunkSeconds);
        result.reserve(
            static_cast<std::size_t>(std::ceil((end - start) * Constants::sampleRate) + steps + 1));
    } catch (const std::exception&) {
        // A header that claims an absurd length must not stop the load; growth still works.
    }
    // Each step reads from the same open file through loadAudio, e.g. 0–600, 600–1200 and
    // 1200–1500 s for a 1500 s file.
    while (start < end) {
        const double chunkEnd = std::min(end, start + kFileChunkSeconds);
        // The step's buffer dies at the end of the iteration, before the next step is read.
        auto buffer = loadAudio(file, channelMode, start, chunkEnd, std::nullopt);
        // Copies the step's samples into result and zeros them in the buffer.
        appendBufferToArray(*buffer, result, kArrayCopyChunk);
        start = chunkEnd;
    }
    return result;
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::loadAudio(const std::filesystem::path& path,
    const ChannelMode& channelMode, std::optional<double> startTime, std::optional<double> endTime,
    std::optional<std::uint32_t> maxReadFrameSize)
{
    requireExistingFile(path);
    AudioFile file(path);
    // The file is opened once here; the overload below reads from whatever position it sets.
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::loadAudio(AudioFile& file,
    const ChannelMode& channelMode, std::optional<double> startTime, std::optional<double> endTime,
    std::optional<std::uint32_t> maxReadFrameSize)
{
    // Checked again because this overload can be called directly with an open file.
    requireSpeechSampleRate(file);
    const double rate = file.fileFormat().sampleRate;
    const auto channels = file.fileFormat().channelCount;
    const std::int64_t length = file.length();
    // frameCount and the buffer sizes below are 32-bit, so longer files are rejected before
    // anything is read.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw WhisperError(WhisperError::Kind::loadAudioFailed,
            "Failed to read audio file: " + file.path().string()
                + " holds more than 4294967295 frames");
    }

    // Frames outside the file are clamped, so a range before the start or past the end is
    // simply empty.
    auto toFrame = [&](double seconds) {
        // Truncates toward zero, e.g. 1.5 s at 44100 Hz gives frame 66150. Negative times clamp to
        // 0, and times past the end clamp to length.
        const double frame = std::trunc(seconds * rate);
        return static_cast<std::int64_t>(std::clamp(frame, 0.0, static_cast<double>(length)));
    };
    const std::int64_t startFrame = toFrame(startTime.value_or(0.0));
    const std::int64_t endFrame = endTime ? std::min(length, toFrame(*endTime)) : length;
    // An end before the start gives 0 frames rather than a negative count.
    const auto frameCount
        = static_cast<std::uint32_t>(std::max<std::int64_t>(0, endFrame - startFrame));
    // resampleAudio reads from the file's current position, so this seek must happen before either
    // branch.
    file.setFramePosition(startFrame);

    std::shared_ptr<AudioPCMBuffer> buffer;
    // Audio already mono at the engine rate is read straight in its processing format; there is no
    // channel for channelMode to pick.
    if (rate == Constants::sampleRate && channels == 1) {
        buffer = AudioPCMBuffer::create(file.processingFormat(), frameCount);
        if (!buffer) {
            throw WhisperError(
                WhisperError::Kind::loadAudioFailed, "Unable to create audio buffer");
        }
        try {
            file.read(*buffer, frameCount);
        } catch (const hushnote::Error& error) {
            throw WhisperError(WhisperError::Kind::loadAudioFailed,
                "Failed to read audio file: " + error.description());
        }
    } else {
        // Other rates or layouts are mixed down and converted block by block, with at most
        // maxReadFrameSize frames per block.
        buffer = resampleAudio(file, Constants::sampleRate, 1, channelMode, frameCount,
            maxReadFrameSize.value_or(Constants::defaultAudioReadFrameSize));
        // resampleAudio logs its failures and returns nullptr; this turns that into a thrown
        // loadAudioFailed.
        if (!buffer) {
            throw WhisperError(
                WhisperError::Kind::loadAudioFailed, "Failed to process audio buffer");
        }
    }

    // Logs the file's whole length, not just the requested range.
    logBufferDetails("Audio source details", rate, channels, length);
    logBufferDetails("Audio buffer details", buffer->format().sampleRate,
        buffer->format().channelCount, buffer->frameLength());
    Logging::logCurrentMemoryUsage("After loadAudio function");
    return buffer;
}

asio::awaitable<std::vector<AudioLoadResult>> AudioProcessor::loadAudio(
    std::vector<std::filesystem::path> paths, ChannelMode channelMode, hushnote::Executor pool)
{
    // One child per path, all running at once; results land at their path's index. (The work
    // is a named local: GCC 12 mishandles lambda temporaries inside a co_await expression.)
    auto work = [paths = std::move(paths), channelMode] {
        std::vector<std::future<std::vector<float>>> children;
        children.reserve(paths.size());
        for (const auto& path : paths) {
            // Each path gets its own thread through std::launch::async, so all files load at the
            // same time.
            children.push_back(std::async(std::launch::async,
                [path, channelMode] { return loadAudioAsFloatArray(path, channelMode); }));
        }
        std::vector<AudioLoadResult> results;
        results.reserve(paths.size());
        for (auto& child : children) {
            try {
                // get waits for the children in path order. A child's exception, such as a
                // WhisperError for a missing file, is stored in that slot, so one failure does not
                // lose the other results.
                results.emplace_back(child.get());
            } catch (...) {
                results.emplace_back(std::current_exception());
            }
        }
        return results;
    };
    // The blocking waits run on pool, which keeps the awaiting executor free.
    auto results = co_await hushnote::runBlocking(pool, std::move(work));
    co_return results;
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::resampleAudio(AudioFile& file, double toSampleRate,
    std::uint32_t channelCount, const ChannelMode& channelMode,
    std::optional<std::uint32_t> frameCount, std::uint32_t maxReadFrameSize)
{
    const double nativeRate = file.fileFormat().sampleRate;
    // Reading starts wherever the caller left the file positioned.
    const std::int64_t start = file.framePosition();
    // Without frameCount, a whole file length is read from that position.
    const std::int64_t count = frameCount ? static_cast<std::int64_t>(*frameCount) : file.length();
    const std::int64_t end = std::min(start + count, file.length() + 1);
    // A block size of zero would never advance the read loop, so it falls back to the default.
    if (maxReadFrameSize == 0) {
        maxReadFrameSize = Constants::defaultAudioReadFrameSize;
    }

    const auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat.isValid()) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    Logging::debug(
        "Resampling " + fixed2(static_cast<double>(count) / nativeRate) + " seconds of audio");

    // Output capacity covers the whole range, truncated; e.g. 441000 frames from 44100 Hz to 16000
    // Hz gives 160000. Above the 32-bit frame limit no buffer is made and the call fails.
    const double capacity
        = std::trunc(static_cast<double>(count) / nativeRate * outputFormat.sampleRate);
    std::shared_ptr<AudioPCMBuffer> output;
    if (capacity <= std::numeric_limits<std::uint32_t>::max()) {
        output = AudioPCMBuffer::create(outputFormat, static_cast<std::uint32_t>(capacity));
    }
    if (!output) {
        Logging::error("Failed to create output buffer");
        return nullptr;
    }
    // One input buffer of maxReadFrameSize frames is reused for every block.
    const auto input = AudioPCMBuffer::create(file.processingFormat(), maxReadFrameSize);
    if (!input) {
        Logging::error("Failed to create input buffer");
        return nullptr;
    }

    while (file.framePosition() < end) {
        const std::int64_t position = file.framePosition();
        // The last block is shortened to what remains before end.
        const auto framesToRead
            = static_cast<std::uint32_t>(std::min<std::int64_t>(maxReadFrameSize, end - position));
        if (Logging::isEnabled(LogLevel::debug)) {
            Logging::debug("Resampling " + fixed2(static_cast<double>(position) / nativeRate)
                + "s - " + fixed2(static_cast<double>(position + framesToRead) / nativeRate) + "s");
        }
        try {
            file.read(*input, framesToRead);
        } catch (const hushnote::Error& error) {
            Logging::error("Error reading audio file: " + error.description());
            return nullptr;
        }
        // Each block is mixed down, converted to the output rate and channel count, and appended.
        // If any step fails, it logs and abandons the whole load with nullptr.
        const auto mono = convertToMono(input, channelMode);
        if (!mono) {
            Logging::error("Failed to process audio channels");
            return nullptr;
        }
        const auto resampled
            = resampleAudio(*mono, outputFormat.sampleRate, outputFormat.channelCount);
        if (!resampled) {
            Logging::error("Failed to resample audio chunk");
            return nullptr;
        }
        if (!output->appendContents(*resampled, 0, resampled->frameLength())) {
            Logging::error("Failed to append audio chunk");
            return nullptr;
        }
        // The last block, or a file that delivers fewer frames than its header promised: a
        // short read would otherwise repeat forever at the same position.
        if (position + framesToRead >= end || input->frameLength() < framesToRead) {
            break;
        }
    }
    return output;
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::resampleAudio(
    const AudioPCMBuffer& buffer, double toSampleRate, std::uint32_t channelCount)
{
    // A fresh format and converter are built on every call, which means on every block the file
    // overload reads.
    const auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
    if (!outputFormat.isValid()) {
        Logging::error("Failed to create output audio format");
        return nullptr;
    }
    const auto converter = AudioConverter::create(buffer.format(), outputFormat);
    if (!converter) {
        Logging::error("Failed to create audio converter");
        return nullptr;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const WhisperError& error) {
        Logging::error("Failed to resample buffer: " + error.description());
        return nullptr;
    }
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::resampleBuffer(
    const AudioPCMBuffer& buffer, const AudioConverter& converter)
{
    const double inputRate = buffer.format().sampleRate;
    const double outputRate = converter.outputFormat().sampleRate;
    // Frames the converted buffer needs; e.g. 1000 frames from 44100 Hz to 16000 Hz is 362.81,
    // which rounds to 363.
    double capacity = outputRate * static_cast<double>(buffer.frameLength()) / inputRate;
    if (capacity != std::trunc(capacity)) {
        // Ties to even, like the platform's nearest rounding.
        const double rounded = std::max(std::nearbyint(capacity), 1.0);
        Logging::debug("Rounding buffer frame capacity from " + describe(capacity) + " to "
            + describe(rounded) + " to better fit new sample rate");
        capacity = rounded;
    }
    std::shared_ptr<AudioPCMBuffer> output;
    if (capacity <= std::numeric_limits<std::uint32_t>::max()) {
        output = AudioPCMBuffer::create(
            converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    }
    if (!output) {
        throw WhisperError(
            WhisperError::Kind::audioProcessingFailed, "Failed to create converted buffer");
    }
    // convert returns an error message on failure and nothing on success.
    if (const auto error = converter.convert(buffer, *output)) {
        throw WhisperError(
            WhisperError::Kind::audioProcessingFailed, "Error converting audio: " + *error);
    }
    return output;
}

std::shared_ptr<AudioPCMBuffer> AudioProcessor::convertToMono(
    const std::shared_ptr<AudioPCMBuffer>& buffer, const ChannelMode& mode)
{
    if (!buffer) {
        Logging::error("Buffer did not contain floatChannelData.");
        return nullptr;
    }
    const auto channelCount = buffer->format().channelCount;
    // Mono and channel-less buffers come back as the same shared buffer, not a copy.
    if (channelCount < 2) {
        return buffer;
    }
    const auto monoFormat = AudioFormat::standard(buffer->format().sampleRate, 1);
    if (!monoFormat.isValid()) {
        Logging::error("Failed to create AVAudioFormat object.");
        return nullptr;
    }
    // The mono buffer gets the source's capacity, but only the source's current frame count is
    // filled.
    auto mono = AudioPCMBuffer::create(monoFormat, buffer->frameCapacity());
    if (!mono) {
        Logging::error("Failed to create mono buffer.");
        return nullptr;
    }
    const std::uint32_t frames = buffer->frameLength();
    mono->setFrameLength(frames);
    auto out = mono->floatChannelData(0).first(frames);
    // Cleared first because the summing path adds into it.
    std::fill(out.begin(), out.end(), 0.0f);
    auto source = [&](std::int64_t index) -> std::span<const float> {
        return static_cast<const AudioPCMBuffer&>(*buffer)
            .floatChannelData(static_cast<std::uint32_t>(index))
            .first(frames);
    };
    auto valid = [&](std::int64_t index) {
        return index >= 0 && index < static_cast<std::int64_t>(channelCount);
    };

    if (mode.kind() == ChannelMode::Kind::specificChannel) {
        // An out-of-range channel quietly falls back to channel 0, so a bad index yields audio
        // rather than an error.
        const auto from = source(valid(mode.channel()) ? mode.channel() : 0);
        std::copy(from.begin(), from.end(), out.begin());
        return mono;
    }

    std::vector<std::int64_t> used;
    // Invalid indices in the list are dropped and duplicates are kept, so a channel listed twice
    // is summed twice. A missing or empty list means every channel.
    if (mode.channels() && !mode.channels()->empty()) {
        for (const auto index : *mode.channels()) {
            if (valid(index)) {
                used.push_back(index);
            }
        }
        if (used.empty()) {
            const auto from = source(0);
            std::copy(from.begin(), from.end(), out.begin());
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return mono;
        }
    } else {
        for (std::uint32_t index = 0; index < channelCount; ++index) {
            used.push_back(index);
        }
    }

    // The mix is rescaled so its peak equals the loudest single channel's peak. E.g. two in-phase
    // channels peaking at 0.5 sum to 1.0, giving a scale of 0.5 and a final peak of 0.5. A sum
    // whose peak is below the floor is divided by the floor instead.
    float peak = 0;
    for (const auto index : used) {
        const auto from = source(index);
        peak = std::max(peak, maximumMagnitude(from));
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[i] += from[i];
        }
    }
    const float scale = peak / std::max(maximumMagnitude(out), kSilenceFloor);
    for (auto& sample : out) {
        sample *= scale;
    }
    return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(
    AudioPCMBuffer& buffer, std::uint32_t chunkSize)
{
    std::vector<float> result;
    // Reserves once for the whole buffer. The buffer is left zeroed afterwards.
    result.reserve(buffer.frameLength());
    appendBufferToArray(buffer, result, chunkSize);
    return result;
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrimAudio(
    const std::vector<float>& audioArray, std::int64_t startAt, std::int64_t toLength,
    bool /*saveSegment*/)
{
    const auto length = static_cast<std::int64_t>(audioArray.size());
    // startAt must index a real sample, so an empty array always fails; a negative length fails
    // too.
    if (startAt < 0 || startAt >= length || toLength < 0) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    // The window is zero-filled and the available samples are copied in. E.g. 100 samples with
    // startAt 90 and toLength 30 copies 10 and leaves 20 zeros; toLength 0 gives an empty window.
    AudioProcessorOutputType window(static_cast<std::size_t>(toLength), 0.0f);
    const auto count = std::min(startAt + toLength, length) - startAt;
    std::copy_n(audioArray.begin() + startAt, count, window.begin());
    return window;
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> signal)
{
    // RMS of the signal; 0 for an empty span.
    return rootMeanSquare(signal);
}

SignalEnergy AudioProcessor::calculateEnergy(std::span<const float> signal)
{
    if (signal.empty()) {
        return {};
    }
    float smallest = std::numeric_limits<float>::max();
    for (const float sample : signal) {
        smallest = std::min(smallest, std::fabs(sample));
    }
    // The values are the RMS, the peak magnitude and the smallest magnitude, in that order.
    return { rootMeanSquare(signal), maximumMagnitude(signal), smallest };
}

float AudioProcessor::calculateRelativeEnergy(
    std::span<const float> signal, std::optional<float> relativeTo)
{
    // Level in dB of the signal's RMS. A silent or empty signal gives negative infinity, which the
    // clamp below turns into 0.
    const float signalLevel = 20.0f * std::log10(rootMeanSquare(signal));
    // The reference is the given value in dB, floored at 1e-8 (-160 dB), or -60 dB when none is
    // given.
    const float referenceLevel
        = relativeTo ? 20.0f * std::log10(std::max(*relativeTo, 1e-8f)) : -60.0f;
    // Maps the reference level to 0 and 0 dB to 1. E.g. RMS 0.01 is -40 dB, and with the default
    // reference (-40 + 60) / 60 ≈ 0.33.
    const float relative = (signalLevel - referenceLevel) / (0.0f - referenceLevel);
    // A reference of exactly 1 makes the denominator 0. A 0 dB signal then gives NaN, which is
    // returned as 0, and other levels give infinities that the clamp bounds.
    if (std::isnan(relative)) {
        return 0.0f;
    }
    return std::clamp(relative, 0.0f, 1.0f);
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> signal,
    std::int64_t chunkCount, std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
    float energyThreshold)
{
    const auto total = static_cast<std::int64_t>(signal.size());
    std::vector<bool> active;
    active.reserve(static_cast<std::size_t>(std::max<std::int64_t>(chunkCount, 0)));
    for (std::int64_t i = 0; i < chunkCount; ++i) {
        // Frames past the end of the signal are empty, hence silent.
        const auto start = std::min(i * frameLengthSamples, total);
        const auto end
            = std::max(start, std::min(start + frameLengthSamples + frameOverlapSamples, total));
        const float energy = rootMeanSquare(
            signal.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // Active means RMS strictly above the threshold; a non-positive chunkCount yields an empty
        // vector.
        active.push_back(energy > energyThreshold);
    }
    return active;
}

std::vector<std::pair<std::int64_t, std::int64_t>> AudioProcessor::calculateNonSilentChunks(
    std::span<const float> signal)
{
    // Uses an energy detector with a fixed configuration at the engine rate, built anew on each
    // call.
    const EnergyVAD vad(Constants::sampleRate, 1600, 0, 0.02f);
    return vad.calculateActiveChunks(signal);
}

bool AudioProcessor::isVoiceDetected(
    std::span<const float> relativeEnergies, float nextBufferInSeconds, float silenceThreshold)
{
    // nextBufferInSeconds is counted in 0.1-second steps; a negative value considers nothing, so
    // the result is false.
    const auto considered
        = static_cast<std::size_t>(std::max(0.0f, std::trunc(nextBufferInSeconds / 0.1f)));
    const auto next = relativeEnergies.last(std::min(considered, relativeEnergies.size()));
    // Of the last n energies, this checks the first max(10, n - 10), capped at n. E.g. n = 30
    // checks the first 20, n = 15 the first 10, and n = 5 all five.
    const auto checked
        = std::min(next.size(), std::max<std::size_t>(10, next.size() > 10 ? next.size() - 10 : 0));
    const auto values = next.first(checked);
    // Voice is detected when any checked energy is strictly above silenceThreshold.
    return std::any_of(
        values.begin(), values.end(), [&](float energy) { return energy > silenceThreshold; });
}

std::vector<float> AudioProcessor::audioSamples() const
{
    // Returns a copy, so callers never hold a reference into the locked vector.
    std::lock_guard lock(mutex_);
    return audioSamples_;
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast)
{
    std::lock_guard lock(mutex_);
    // Keeps only the newest keepingLast samples. E.g. 100 samples with keepingLast 30 drops the
    // first 70, and a negative count clears everything.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(keepingLast, 0));
    if (audioSamples_.size() > keep) {
        audioSamples_.erase(
            audioSamples_.begin(), audioSamples_.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

std::vector<float> AudioProcessor::relativeEnergy() const
{
    std::lock_guard lock(mutex_);
    std::vector<float> relative;
    // Copies just the rel value of each stored energy entry, in stored order.
    for (const auto& energy : audioEnergy_) {
        relative.push_back(energy.rel);
    }
    return relative;
}

std::int64_t AudioProcessor::relativeEnergyWindow() const
{
    std::lock_guard lock(mutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window)
{
    std::lock_guard lock(mutex_);
    relativeEnergyWindow_ = window;
}

namespace {

    // Every live-capture entry point ends here with microphoneUnavailable.
    [[noreturn]] void liveCaptureUnsupported()
    {
        throw WhisperError(WhisperError::Kind::microphoneUnavailable,
            "Live microphone capture is not supported by the engine's audio processor");
    }

} // namespace

void AudioProcessor::startRecordingLive(std::optional<std::uint32_t>, BufferCallback)
{
    liveCaptureUnsupported();
}

void AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t>)
{
    liveCaptureUnsupported();
}

// Pausing and stopping do nothing, since capture can never have started.
void AudioProcessor::pauseRecording() { }

void AudioProcessor::stopRecording() { }

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t>, BufferCallback)
{
    liveCaptureUnsupported();
}

std::optional<AudioProcessorOutputType> AudioProcessor::padOrTrim(
    const std::vector<float>& audioArray, std::int64_t startAt, std::int64_t toLength)
{
    // Forwards to padOrTrimAudio, leaving saveSegment, which that method ignores, at its default.
    return padOrTrimAudio(audioArray, startAt, toLength);
}

} // namespace auralis
