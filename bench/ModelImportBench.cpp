// Import of a whisper-small-shaped checkpoint (F32, 967 MB of weights, as downloaded): time
// and the importing process's peak resident memory. Target: peak below 1.5 GiB, which holds
// only while the conversion streams tensors instead of holding the checkpoint and the
// converted weights at once. Each import runs in a child process, so its peak is its own and
// not the checkpoint generator's.
#include "Auralis/Runtime/ModelImporter.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class SmallCheckpoint {
public:
    SmallCheckpoint()
    {
        std::string pattern = (fs::temp_directory_path() / "hushnote-bench-import-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        hushnote::testing::WhisperCheckpointLayout layout;
        layout.dModel = 768;
        layout.encoderLayers = 12;
        layout.decoderLayers = 12;
        layout.heads = 12;
        layout.ffnDim = 3072;
        layout.alignmentHeads = {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}};
        hushnote::testing::writeWhisperCheckpoint(root_ / "checkpoint", layout);
    }
    ~SmallCheckpoint()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void BM_ModelImportWhisperSmall(benchmark::State& state)
{
    static SmallCheckpoint checkpoint;
    double peakMiB = 0;
    for (auto _ : state) {
        const auto target = checkpoint.root() / "model";
        fs::remove_all(target);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                auralis::runtime::importCheckpoint(checkpoint.root() / "checkpoint", target);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        rusage usage {};
        ::wait4(child, &status, 0, &usage);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the import failed");
            return;
        }
        peakMiB = std::max(peakMiB, static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["checkpoint_MB"] = static_cast<double>(fs::file_size(checkpoint.root() / "checkpoint" / "model.safetensors")) / 1e6;
}

} // namespace

BENCHMARK(BM_ModelImportWhisperSmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
