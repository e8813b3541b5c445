#pragma once

#include "HushnoteCore/SpeechModelCatalog.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// What the estimates of a model's costs start from.
struct MachineProfile {
    unsigned cores = 1;
    // The runtime's fast path (bfloat16 products) needs AVX512_BF16.
    bool bfloat16 = false;
    std::uint64_t memoryBytes = 0;
    // Free space where models are installed, when it could be read.
    std::optional<std::int64_t> freeDiskBytes;

    // This computer, with free space measured at `modelsDirectory` (or its nearest existing
    // parent).
    static MachineProfile current(const std::filesystem::path& modelsDirectory, std::uint64_t memoryBytes);

    bool operator==(const MachineProfile&) const = default;
};

// One catalogued speech model as the set-up card offers it, with what it costs here.
struct SpeechModelChoice {
    std::string name;
    bool multilingual = true;
    std::int64_t parameters = 0;
    // What the hub sends (the sizes the catalogue knows).
    std::int64_t downloadBytes = 0;
    // The installed folder: the import copies the weights unchanged.
    std::int64_t diskBytes = 0;
    // While installing: the downloaded checkpoint and the staged folder side by side.
    std::int64_t peakDiskBytes = 0;
    // Resident memory while transcribing (estimate).
    std::int64_t memoryBytes = 0;
    // Seconds to transcribe a 30-second dictation (estimate).
    double secondsPerDictation = 0;
    // Installing needs more than the free disk space.
    bool exceedsFreeDisk = false;
    // Transcribing takes more than half of the installed memory.
    bool exceedsHalfMemory = false;

    bool operator==(const SpeechModelChoice&) const = default;
};

// The set-up card's offer to download a speech model, shown while none is installed.
struct SpeechModelOffer {
    enum class Phase { hidden, offered, downloading, failed };

    Phase phase = Phase::hidden;
    std::vector<SpeechModelChoice> choices;
    // The catalogue's default, selected when the card first shows.
    std::string preselected;
    // The model being downloaded, or whose download failed.
    std::string model;
    // Why the last download failed, as the user sees it.
    std::string error;
    // What the estimates rest on, in a sentence.
    std::string estimateBasis;

    bool operator==(const SpeechModelOffer&) const = default;
};

// Costs scale figures measured for whisper-small (244 M parameters) with the runtime's
// benchmark on 2 cores with AVX512_BF16: 1.115 GiB peak resident memory, 0.95 s for one
// 30-second window. Memory scales with the parameter count; time with the parameter count,
// inversely with the cores up to 4 (beyond that the decoder waits on memory bandwidth), and
// 2.5 times longer without AVX512_BF16 (the float32 path's measured slowdown).
SpeechModelChoice estimateCosts(const SpeechModelEntry& entry, const MachineProfile& machine);
std::string estimateBasis(const MachineProfile& machine);
// Every catalogued model, smallest first, the catalogue's default preselected.
SpeechModelOffer offerFor(const SpeechModelCatalog& catalog, const MachineProfile& machine);

} // namespace hushnote
