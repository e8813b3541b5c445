#pragma once

#include "Auralis/Runtime/PackedMatrix.h"
#include "Auralis/Runtime/SafeTensors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace auralis::runtime {

// A stage's matrices in the runtime's packed layout (PackedMatrix), written into the stage
// directory at import so that loading maps them in place instead of converting the portable
// weights. The portable weights.safetensors stays beside them: the float32 path and
// processors without the instructions read it.
//
// The file is a safetensors file whose data starts on a 64-byte boundary, each tensor a
// multiple of 64 bytes: a bfloat16 matrix is one BF16 tensor of its panels under the name the
// stage gives it; an 8-bit one is an I8 tensor of its panels with "<name>.scales" (F32) and
// "<name>.sums" (I32). The layout's version is in model.json ("packedWeights") and in the
// file's metadata; a change to PackedMatrix's layout must raise kPackedLayoutVersion, so that
// older files are converted from the portable weights rather than misread.
inline constexpr int kPackedLayoutVersion = 1;
inline constexpr const char* kPackedWeightsFile = "weights.packed.safetensors";

// The "packedWeights" entry of a stage's model.json for a file of matrices in `precision`.
nlohmann::json packedWeightsManifest(MatrixPrecision precision);

// Writes the matrices `forEach` lists to `path`; throws ModelError::importFailed naming the
// path on failure.
void writePackedWeights(const std::filesystem::path& path, const std::function<void(const PackedMatrixVisitor&)>& forEach);

class PackedWeights {
public:
    // Maps the file with every page read in. Throws ModelError::loadFailed naming the file
    // when it is missing or malformed.
    static PackedWeights open(const std::filesystem::path& path);

    // The matrix `name` as a view of the mapping, when the file holds it in `precision` with
    // this shape; nullopt when it does not hold it in that precision. Throws
    // ModelError::loadFailed naming the file when it holds it with another shape.
    std::optional<PackedMatrix> matrix(const std::string& name, MatrixPrecision precision, std::size_t rows, std::size_t columns) const;

private:
    explicit PackedWeights(SafeTensorsFile file)
        : file_(std::move(file))
    {
    }
    SafeTensorsFile file_;
};

// Where a stage's matrices come from: the packed file when there is one (nullable), else the
// portable weights converted by `convert`.
class MatrixSource {
public:
    explicit MatrixSource(const PackedWeights* packed)
        : packed_(packed)
    {
    }
    PackedMatrix operator()(const std::string& name, MatrixPrecision precision, std::size_t rows, std::size_t columns,
        const std::function<std::vector<float>()>& convert) const;

private:
    const PackedWeights* packed_;
};

} // namespace auralis::runtime
