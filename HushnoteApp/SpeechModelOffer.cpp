#include "HushnoteApp/SpeechModelOffer.h"

#include "Auralis/Runtime/PackedMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

namespace hushnote {

namespace fs = std::filesystem;

namespace {

// The runtime's benchmark of whisper-small-shaped weights (bench/README.md): the transcription
// tool's peak resident memory, and one 30-second window with 32 tokens, both on 2 threads of a
// processor with AVX512_BF16.
constexpr double kReferenceParameters = 244'000'000;
constexpr double kReferenceMemoryBytes = 1.115 * 1024 * 1024 * 1024;
constexpr double kReferenceSeconds = 0.95;
constexpr unsigned kReferenceCores = 2;
// Past this the decoder's steps are bound by memory bandwidth, not by cores.
constexpr unsigned kUsefulCores = 4;
// The float32 path against the bfloat16 one: encoder 1.8 s against 0.58 s, decoder step 20 ms
// against 10 ms.
constexpr double kFloat32Slowdown = 2.5;

} // namespace

MachineProfile MachineProfile::current(const fs::path& modelsDirectory, std::uint64_t memoryBytes)
{
    MachineProfile machine;
    machine.cores = std::max(1u, std::thread::hardware_concurrency());
    machine.bfloat16 = auralis::runtime::cpuFeatures().avx512bf16;
    machine.memoryBytes = memoryBytes;
    // The models folder may not exist yet: the file system it will be on is its parent's.
    std::error_code error;
    for (auto directory = modelsDirectory; !directory.empty(); directory = directory.parent_path()) {
        if (fs::exists(directory, error)) {
            const auto space = fs::space(directory, error);
            if (!error) {
                machine.freeDiskBytes = static_cast<std::int64_t>(space.available);
            }
            break;
        }
        if (directory == directory.parent_path()) {
            break;
        }
    }
    return machine;
}

SpeechModelChoice estimateCosts(const SpeechModelEntry& entry, const MachineProfile& machine)
{
    SpeechModelChoice choice;
    choice.name = entry.name;
    choice.multilingual = entry.multilingual;
    choice.parameters = entry.parameters;
    choice.downloadBytes = entry.knownDownloadBytes();
    choice.diskBytes = choice.downloadBytes;
    choice.peakDiskBytes = 2 * choice.downloadBytes;
    const double scale = static_cast<double>(entry.parameters) / kReferenceParameters;
    choice.memoryBytes = static_cast<std::int64_t>(std::llround(kReferenceMemoryBytes * scale));
    const double cores = std::clamp(machine.cores, 1u, kUsefulCores);
    choice.secondsPerDictation
        = kReferenceSeconds * scale * (kReferenceCores / cores) * (machine.bfloat16 ? 1.0 : kFloat32Slowdown);
    choice.exceedsFreeDisk = machine.freeDiskBytes && choice.peakDiskBytes > *machine.freeDiskBytes;
    choice.exceedsHalfMemory
        = machine.memoryBytes > 0 && static_cast<double>(choice.memoryBytes) > static_cast<double>(machine.memoryBytes) / 2;
    return choice;
}

std::string estimateBasis(const MachineProfile& machine)
{
    char text[400];
    std::snprintf(text, sizeof text,
        "Estimates for this computer (%u cores%s): whisper-small's measured 1.2 GB of memory and 0.95 s "
        "per 30-second dictation on 2 cores with AVX-512 BF16, scaled by each model's parameter count.",
        machine.cores, machine.bfloat16 ? ", AVX-512 BF16" : ", no AVX-512 BF16: about 2.5 times slower");
    return text;
}

SpeechModelOffer offerFor(const SpeechModelCatalog& catalog, const MachineProfile& machine)
{
    SpeechModelOffer offer;
    offer.phase = SpeechModelOffer::Phase::offered;
    offer.preselected = catalog.defaultModel;
    for (const auto& entry : catalog.models) {
        offer.choices.push_back(estimateCosts(entry, machine));
    }
    std::stable_sort(offer.choices.begin(), offer.choices.end(),
        [](const SpeechModelChoice& a, const SpeechModelChoice& b) { return a.parameters < b.parameters; });
    offer.estimateBasis = estimateBasis(machine);
    return offer;
}

} // namespace hushnote
