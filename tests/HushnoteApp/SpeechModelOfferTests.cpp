/*
 * Tests the speech model offer. estimateCosts() scales costs measured on the small model to
 * another model and machine. offerFor() lists every catalog model smallest first and preselects
 * the default. MachineProfile::current() measures free disk space where the models folder will be.
 * entry() builds catalog entries with a small config file and a weights file. The cost cases take
 * seconds per dictation from cores and the fast path, and memory from the parameter count. They
 * also check download, disk and peak disk sizes, and the free-disk and half-memory warnings.
 */
#include "HushnoteApp/SpeechModelOffer.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

// Only names without ".en" are marked multilingual. The id is "openai_whisper-" followed by the
// name.
SpeechModelEntry entry(const std::string& name, std::int64_t parameters, std::int64_t weightBytes)
{
    SpeechModelEntry model;
    model.name = name;
    model.id = "openai_whisper-" + name;
    model.parameters = parameters;
    model.multilingual = name.find(".en") == std::string::npos;
    model.files = {{"config.json", 2'000, std::nullopt, std::nullopt, false},
        {"model.safetensors", weightBytes, std::nullopt, std::nullopt, true}};
    return model;
}

TEST(SpeechModelOffer, CostsScaleTheMeasuredSmallModelByParametersCoresAndTheFastPath)
{
    const auto small = entry("small", 244'000'000, 966'995'080);
    const auto medium = entry("medium", 769'000'000, 3'055'544'304);
    constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
    struct Case {
        const char* name;
        const SpeechModelEntry& model;
        MachineProfile machine;
        double seconds;
        bool exceedsFreeDisk;
        bool exceedsHalfMemory;
    };
    // MachineProfile fields are cores, bfloat16 support, memory and optional free disk. Worked
    // times: 2 cores with bfloat16 take 0.95 s, 4 cores 0.475 s, and 32 cores still 0.475 s. One
    // core without bfloat16 takes 0.95 × 2 × 2.5 = 4.75 s. About 1.5 GB free is less than the peak
    // of twice about 0.97 GB. The medium model takes 0.95 × 769 / 244 ≈ 2.99 s, and its ≈ 3.51 GiB
    // of memory is more than half of 4 GiB.
    const std::vector<Case> cases{
        {"the measured machine", small, {2, true, 16 * kGiB, 100 * kGiB}, 0.95, false, false},
        {"four cores halve the time", small, {4, true, 16 * kGiB, 100 * kGiB}, 0.475, false, false},
        {"more cores than the memory bandwidth can feed", small, {32, true, 16 * kGiB, std::nullopt}, 0.475, false, false},
        {"one core without bfloat16", small, {1, false, 16 * kGiB, 100 * kGiB}, 0.95 * 2 * 2.5, false, false},
        {"little disk: the checkpoint and the staged folder do not fit", small, {2, true, 16 * kGiB, 1'500'000'000}, 0.95,
            true, false},
        {"a bigger model on a small machine", medium, {2, true, 4 * kGiB, 100 * kGiB}, 0.95 * 769.0 / 244, false, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto choice = estimateCosts(test.model, test.machine);
        EXPECT_EQ(choice.name, test.model.name);
        EXPECT_EQ(choice.downloadBytes, test.model.knownDownloadBytes());
        EXPECT_EQ(choice.diskBytes, choice.downloadBytes) << "the import copies the weights unchanged";
        // The peak counts both the download and the imported copy.
        EXPECT_EQ(choice.peakDiskBytes, 2 * choice.downloadBytes);
        EXPECT_NEAR(choice.secondsPerDictation, test.seconds, 1e-9);
        // Memory is 1.115 GiB per 244 million parameters, compared within one byte. For small on
        // 16 GiB that stays under half the memory.
        EXPECT_NEAR(static_cast<double>(choice.memoryBytes),
            1.115 * kGiB * static_cast<double>(test.model.parameters) / 244'000'000, 1);
        EXPECT_EQ(choice.exceedsFreeDisk, test.exceedsFreeDisk);
        EXPECT_EQ(choice.exceedsHalfMemory, test.exceedsHalfMemory);
    }
}

TEST(SpeechModelOffer, OffersEveryModelSmallestFirstWithTheDefaultPreselected)
{
    SpeechModelCatalog catalog;
    catalog.defaultModel = "small";
    catalog.models = {entry("small", 244'000'000, 966'995'080), entry("medium", 769'000'000, 3'055'544'304),
        entry("tiny.en", 39'000'000, 151'061'672), entry("tiny", 39'000'000, 151'061'672)};
    // 8ull << 30 is 8 GiB; free disk is unknown and there is no bfloat16.
    const MachineProfile machine{2, false, 8ull << 30, std::nullopt};
    const auto offer = offerFor(catalog, machine);
    EXPECT_EQ(offer.phase, SpeechModelOffer::Phase::offered);
    EXPECT_EQ(offer.preselected, "small");
    std::vector<std::string> names;
    for (const auto& choice : offer.choices) {
        names.push_back(choice.name);
    }
    // Ordered by size. tiny.en and tiny have the same size, and here they keep their catalog
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"tiny.en", "tiny", "small", "medium"}));
    EXPECT_FALSE(offer.choices[0].multilingual);
    EXPECT_EQ(offer.estimateBasis, estimateBasis(machine));
    // The basis text names the core count and the missing bfloat16 support that the estimates
    // used.
    EXPECT_NE(offer.estimateBasis.find("2 cores"), std::string::npos) << offer.estimateBasis;
    EXPECT_NE(offer.estimateBasis.find("no AVX-512 BF16"), std::string::npos) << offer.estimateBasis;
}

TEST(SpeechModelOffer, TheMachineProfileMeasuresFreeSpaceWhereTheModelsWillGo)
{
    testing::TemporaryDirectory directory;
    // The models folder does not exist yet: its nearest existing parent tells the file system.
    const auto machine = MachineProfile::current(directory.path() / "support" / "models", 1234);
    EXPECT_GE(machine.cores, 1u);
    EXPECT_EQ(machine.memoryBytes, 1234u);
    // Free space is known even though the target folder is missing.
    ASSERT_TRUE(machine.freeDiskBytes);
    // Other processes write meanwhile: the same file system's figure within 100 MB.
    EXPECT_NEAR(static_cast<double>(*machine.freeDiskBytes),
        static_cast<double>(std::filesystem::space(directory.path()).available), 100e6);
}

} // namespace
} // namespace hushnote
