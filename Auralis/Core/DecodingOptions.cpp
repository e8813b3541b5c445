/*
 * Converts the decoding enums to text, builds DecodingOptions from caller arguments by resolving
 * their defaults, turns clip timestamps into sample ranges, and maps tasks, chunking strategies
 * and whole option sets to and from JSON. A task is written as an object holding one empty-object
 * member named after the task, while a chunking strategy is a plain string. The JSON templates are
 * explicitly instantiated at the end for nlohmann::json and nlohmann::ordered_json, which makes
 * those two the only JSON types the header's declarations link against.
 */
#include "Auralis/Core/DecodingOptions.h"

#include "Auralis/Utilities/JSONCoding.h"
#include "Auralis/Utilities/Rounding.h"

#include <nlohmann/json.hpp>

namespace auralis {

const char* toString(DecodingTask task)
{
    switch (task) {
    case DecodingTask::transcribe:
        return "transcribe";
    case DecodingTask::translate:
        return "translate";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to DecodingTask;
    // it reads as "transcribe".
    return "transcribe";
}

const char* toString(ChunkingStrategy strategy)
{
    switch (strategy) {
    case ChunkingStrategy::none:
        return "none";
    case ChunkingStrategy::vad:
        return "vad";
    }
    // Same fallback for an out-of-range ChunkingStrategy value: it reads as "none".
    return "none";
}

// Three arguments are resolved here. An absent detectLanguage becomes !usePrefillPrompt, so the
// default prefill of true gives false. An absent suppressTokens becomes the single marker entry
// nonSpeechTokens (-1). An absent concurrentWorkerCount becomes 16.
DecodingOptions::DecodingOptions(const DecodingOptionsArguments& a)
    : verbose(a.verbose)
    , task(a.task)
    , language(a.language)
    , temperature(a.temperature)
    , temperatureIncrementOnFallback(a.temperatureIncrementOnFallback)
    , temperatureFallbackCount(a.temperatureFallbackCount)
    , sampleLength(a.sampleLength)
    , topK(a.topK)
    , usePrefillPrompt(a.usePrefillPrompt)
    , detectLanguage(a.detectLanguage.value_or(!a.usePrefillPrompt))
    , skipSpecialTokens(a.skipSpecialTokens)
    , withoutTimestamps(a.withoutTimestamps)
    , wordTimestamps(a.wordTimestamps)
    , maxInitialTimestamp(a.maxInitialTimestamp)
    , maxWindowSeek(a.maxWindowSeek)
    , clipTimestamps(a.clipTimestamps)
    , windowClipTime(a.windowClipTime)
    , promptTokens(a.promptTokens)
    , prefixTokens(a.prefixTokens)
    , suppressBlank(a.suppressBlank)
    , suppressTokens(a.suppressTokens.value_or(std::vector<std::int64_t> { nonSpeechTokens }))
    , compressionRatioThreshold(a.compressionRatioThreshold)
    , logProbThreshold(a.logProbThreshold)
    , firstTokenLogProbThreshold(a.firstTokenLogProbThreshold)
    , noSpeechThreshold(a.noSpeechThreshold)
    , concurrentWorkerCount(a.concurrentWorkerCount.value_or(16))
    , chunkingStrategy(a.chunkingStrategy)
{
}

// Seconds become sample indices at 16 kHz, rounded to whole samples, and are then paired in order.
// Example: {1.5, 3, 10} over 480000 samples gives positions 24000, 48000 and 160000. The count is
// odd, so 480000 is appended, giving the clips (24000, 48000) and (160000, 480000). Positions are
// used as given: nothing here sorts them or clamps them to contentFrames.
std::vector<std::pair<std::int64_t, std::int64_t>> DecodingOptions::prepareSeekClips(
    std::int64_t contentFrames) const
{
    std::vector<std::int64_t> positions;
    positions.reserve(clipTimestamps.size() + 1);
    for (const float seconds : clipTimestamps) {
        positions.push_back(static_cast<std::int64_t>(
            roundedToDecimalPlaces(static_cast<double>(seconds) * Constants::sampleRate, 0)));
    }
    // With no clip timestamps the single start 0 is closed by the step below, so the result is the
    // one pair (0, contentFrames).
    if (positions.empty()) {
        positions.push_back(0);
    }
    // An unpaired final start runs to the end of the content.
    if (positions.size() % 2 == 1) {
        positions.push_back(contentFrames);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    // By this point the count is always even, so every position lands in exactly one pair.
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2) {
        clips.emplace_back(positions[i], positions[i + 1]);
    }
    return clips;
}

template <typename J> void to_json(J& json, const DecodingTask& task)
{
    // Produces {"transcribe": {}} or {"translate": {}}.
    json = J::object();
    json[toString(task)] = J::object();
}

template <typename J> void from_json(const J& json, DecodingTask& task)
{
    // The object must have exactly one key. Only that key's name is matched; its value is never
    // read.
    if (!json.is_object() || json.size() != 1) {
        throw nlohmann::json::type_error::create(302, "a task is an object with one key", &json);
    }
    for (const auto candidate : kAllDecodingTasks) {
        if (json.contains(toString(candidate))) {
            task = candidate;
            return;
        }
    }
    // A single key that names no task ends up here.
    throw nlohmann::json::type_error::create(302, "unknown decoding task " + json.dump(), &json);
}

template <typename J> void to_json(J& json, const ChunkingStrategy& strategy)
{
    json = toString(strategy);
}

template <typename J> void from_json(const J& json, ChunkingStrategy& strategy)
{
    // get<std::string> throws nlohmann's type error on a non-string value before any name is
    // compared.
    const auto text = json.template get<std::string>();
    for (const auto candidate : kAllChunkingStrategies) {
        if (text == toString(candidate)) {
            strategy = candidate;
            return;
        }
    }
    throw nlohmann::json::type_error::create(302, "unknown chunking strategy " + text, &json);
}

template <typename J> void to_json(J& j, const DecodingOptions& o)
{
    // Keys are filled starting from an empty object, so anything already in j is discarded.
    j = J::object();
    j["verbose"] = o.verbose;
    j["task"] = o.task;
    // Each absent optional is written through putIfPresent, and the float fields go through the
    // json helpers.
    json::putIfPresent(j, "language", o.language);
    j["temperature"] = json::number(o.temperature);
    j["temperatureIncrementOnFallback"] = json::number(o.temperatureIncrementOnFallback);
    j["temperatureFallbackCount"] = o.temperatureFallbackCount;
    j["sampleLength"] = o.sampleLength;
    j["topK"] = o.topK;
    j["usePrefillPrompt"] = o.usePrefillPrompt;
    j["detectLanguage"] = o.detectLanguage;
    j["skipSpecialTokens"] = o.skipSpecialTokens;
    j["withoutTimestamps"] = o.withoutTimestamps;
    j["wordTimestamps"] = o.wordTimestamps;
    json::putIfPresent(j, "maxInitialTimestamp", o.maxInitialTimestamp);
    json::putIfPresent(j, "maxWindowSeek", o.maxWindowSeek);
    j["clipTimestamps"] = json::floatArray<J>(o.clipTimestamps);
    j["windowClipTime"] = json::number(o.windowClipTime);
    json::putIfPresent(j, "promptTokens", o.promptTokens);
    json::putIfPresent(j, "prefixTokens", o.prefixTokens);
    j["suppressBlank"] = o.suppressBlank;
    j["suppressTokens"] = o.suppressTokens;
    json::putIfPresent(j, "compressionRatioThreshold", o.compressionRatioThreshold);
    json::putIfPresent(j, "logProbThreshold", o.logProbThreshold);
    json::putIfPresent(j, "firstTokenLogProbThreshold", o.firstTokenLogProbThreshold);
    json::putIfPresent(j, "noSpeechThreshold", o.noSpeechThreshold);
    j["concurrentWorkerCount"] = o.concurrentWorkerCount;
    // The optional strategy is written with the string form from the ChunkingStrategy to_json
    // above.
    json::putIfPresent(j, "chunkingStrategy", o.chunkingStrategy);
}

template <typename J> void from_json(const J& j, DecodingOptions& o)
{
    // The result is built in a fresh value and assigned to o only after every key has parsed. A
    // throw from any at() or get() therefore leaves o unchanged.
    DecodingOptions decoded;
    decoded.verbose = j.at("verbose").template get<bool>();
    decoded.task = j.at("task").template get<DecodingTask>();
    decoded.language = json::optionalValue<std::string>(j, "language");
    decoded.temperature = j.at("temperature").template get<float>();
    decoded.temperatureIncrementOnFallback
        = j.at("temperatureIncrementOnFallback").template get<float>();
    decoded.temperatureFallbackCount
        = j.at("temperatureFallbackCount").template get<std::int64_t>();
    decoded.sampleLength = j.at("sampleLength").template get<std::int64_t>();
    decoded.topK = j.at("topK").template get<std::int64_t>();
    decoded.usePrefillPrompt = j.at("usePrefillPrompt").template get<bool>();
    // detectLanguage is taken as stored; the constructor's rule of deriving it from
    // usePrefillPrompt is not applied on input.
    decoded.detectLanguage = j.at("detectLanguage").template get<bool>();
    decoded.skipSpecialTokens = j.at("skipSpecialTokens").template get<bool>();
    decoded.withoutTimestamps = j.at("withoutTimestamps").template get<bool>();
    decoded.wordTimestamps = j.at("wordTimestamps").template get<bool>();
    decoded.maxInitialTimestamp = json::optionalValue<float>(j, "maxInitialTimestamp");
    decoded.maxWindowSeek = json::optionalValue<std::int64_t>(j, "maxWindowSeek");
    decoded.clipTimestamps = j.at("clipTimestamps").template get<std::vector<float>>();
    decoded.windowClipTime = j.at("windowClipTime").template get<float>();
    decoded.promptTokens = json::optionalValue<std::vector<std::int64_t>>(j, "promptTokens");
    decoded.prefixTokens = json::optionalValue<std::vector<std::int64_t>>(j, "prefixTokens");
    decoded.suppressBlank = j.at("suppressBlank").template get<bool>();
    // suppressTokens is required here, even though a caller's arguments may leave it out.
    decoded.suppressTokens = j.at("suppressTokens").template get<std::vector<std::int64_t>>();
    decoded.compressionRatioThreshold = json::optionalValue<float>(j, "compressionRatioThreshold");
    decoded.logProbThreshold = json::optionalValue<float>(j, "logProbThreshold");
    decoded.firstTokenLogProbThreshold
        = json::optionalValue<float>(j, "firstTokenLogProbThreshold");
    decoded.noSpeechThreshold = json::optionalValue<float>(j, "noSpeechThreshold");
    decoded.concurrentWorkerCount = j.at("concurrentWorkerCount").template get<std::int64_t>();
    decoded.chunkingStrategy = json::optionalValue<ChunkingStrategy>(j, "chunkingStrategy");
    o = std::move(decoded);
}

// These explicit instantiations let the templates stay defined in this file while other files call
// them through the header's declarations.
template void to_json(nlohmann::json&, const DecodingOptions&);
template void to_json(nlohmann::ordered_json&, const DecodingOptions&);
template void from_json(const nlohmann::json&, DecodingOptions&);
template void from_json(const nlohmann::ordered_json&, DecodingOptions&);
template void to_json(nlohmann::json&, const DecodingTask&);
template void to_json(nlohmann::ordered_json&, const DecodingTask&);
template void from_json(const nlohmann::json&, DecodingTask&);
template void from_json(const nlohmann::ordered_json&, DecodingTask&);
template void to_json(nlohmann::json&, const ChunkingStrategy&);
template void to_json(nlohmann::ordered_json&, const ChunkingStrategy&);
template void from_json(const nlohmann::json&, ChunkingStrategy&);
template void from_json(const nlohmann::ordered_json&, ChunkingStrategy&);

} // namespace auralis
