/*
 * Stores runtime matrices in a safetensors file and reads them back without copying.
 * writePackedWeights passes a visitor to the caller's forEach; the visitor records each matrix's
 * arrays as tensors in a writer that pads the header so the data starts on a 64-byte boundary and
 * stamps the layout version into the metadata. PackedWeights::open maps such a file and refuses
 * another version. matrix() wraps named tensors as PackedMatrix views sharing the mapping.
 * MatrixSource asks the packed file first and calls the caller's conversion only on a miss.
 */
#include "Auralis/Runtime/PackedWeights.h"

#include "Auralis/Runtime/ModelError.h"

#include <stdexcept>

namespace auralis::runtime {

namespace {

// Given to the writer so that the tensor data begins on a 64-byte boundary of the file.
constexpr std::size_t kAlignment = 64;

// Also used on load: a stored tensor whose dtype differs from this name counts as not held in the
// precision asked for.
const char* dtypeOf(MatrixPrecision precision)
{
    switch (precision) {
    case MatrixPrecision::float32: return "F32";
    case MatrixPrecision::bfloat16: return "BF16";
    case MatrixPrecision::int8: return "I8";
    }
    return "";
}

// A flat shape counting whole elements, which the writer checks against the byte count; e.g. 8192
// bytes of bfloat16 give [4096].
std::vector<std::int64_t> shapeOf(std::span<const std::byte> bytes, std::size_t elementBytes)
{
    return { static_cast<std::int64_t>(bytes.size() / elementBytes) };
}

} // namespace

nlohmann::json packedWeightsManifest(MatrixPrecision precision)
{
    return { { "file", kPackedWeightsFile }, { "layoutVersion", kPackedLayoutVersion }, { "precision", toString(precision) } };
}

void writePackedWeights(const std::filesystem::path& path, const std::function<void(const PackedMatrixVisitor&)>& forEach)
{
    SafeTensorsWriter writer;
    writer.setDataAlignment(kAlignment);
    writer.setMetadata("layoutVersion", std::to_string(kPackedLayoutVersion));
    forEach([&](const std::string& name, const PackedMatrix& matrix) {
        const auto panels = matrix.panelArray();
        const std::size_t elementBytes = matrix.precision() == MatrixPrecision::float32 ? 4
            : matrix.precision() == MatrixPrecision::bfloat16                           ? 2
                                                                                        : 1;
        // addView keeps only the span, so the matrix's memory must stay valid until write() below
        // streams it out.
        writer.addView(name, dtypeOf(matrix.precision()), shapeOf(panels, elementBytes), panels);
        if (matrix.precision() == MatrixPrecision::int8) {
            writer.addView(name + ".scales", "F32", shapeOf(matrix.scaleArray(), 4), matrix.scaleArray());
            writer.addView(name + ".sums", "I32", shapeOf(matrix.sumArray(), 4), matrix.sumArray());
        }
    });
    writer.write(path);
}

PackedWeights PackedWeights::open(const std::filesystem::path& path)
{
    PackedWeights weights(SafeTensorsFile::open(path, true));
    const auto& metadata = weights.file_.metadata();
    const auto version = metadata.find("layoutVersion");
    // A missing or different version is a load error, not a fallback: the arrays would be misread
    // under another layout.
    if (version == metadata.end() || version->second != std::to_string(kPackedLayoutVersion)) {
        throw ModelError(ModelError::Kind::loadFailed, path.string() + ": packed layout version "
                + (version == metadata.end() ? std::string("missing") : version->second) + ", expected "
                + std::to_string(kPackedLayoutVersion));
    }
    return weights;
}

std::optional<PackedMatrix> PackedWeights::matrix(
    const std::string& name, MatrixPrecision precision, std::size_t rows, std::size_t columns) const
{
    const SafeTensorInfo* panels = file_.find(name);
    // A missing tensor, or one in another dtype, yields nullopt so that the caller converts the
    // portable weights instead.
    if (panels == nullptr || panels->dtype != dtypeOf(precision)) {
        return std::nullopt;
    }
    std::span<const std::byte> scales, sums;
    if (precision == MatrixPrecision::int8) {
        const SafeTensorInfo* scaleInfo = file_.find(name + ".scales");
        const SafeTensorInfo* sumInfo = file_.find(name + ".sums");
        // Once int8 panels are present, absent or mistyped scales or sums are an error rather than
        // a miss.
        if (scaleInfo == nullptr || sumInfo == nullptr || scaleInfo->dtype != "F32" || sumInfo->dtype != "I32") {
            throw ModelError(ModelError::Kind::loadFailed, file_.sourceName() + ": the row scales or sums of \"" + name + "\" are missing");
        }
        scales = file_.tensorBytes(*scaleInfo);
        sums = file_.tensorBytes(*sumInfo);
    }
    try {
        // The view shares file_.owner(), keeping the mapping alive beyond this object; view's size
        // errors come back as loadFailed naming the file and tensor.
        return PackedMatrix::view(precision, rows, columns, file_.tensorBytes(*panels), scales, sums, file_.owner());
    } catch (const std::invalid_argument& error) {
        throw ModelError(ModelError::Kind::loadFailed, file_.sourceName() + ": \"" + name + "\": " + error.what());
    }
}

PackedMatrix MatrixSource::operator()(const std::string& name, MatrixPrecision precision, std::size_t rows, std::size_t columns,
    const std::function<std::vector<float>()>& convert) const
{
    if (packed_ != nullptr) {
        if (auto mapped = packed_->matrix(name, precision, rows, columns)) {
            return std::move(*mapped);
        }
    }
    // Reached without a packed file or on a miss; the converted values are row-major with
    // `columns` floats per row, hence that row stride.
    const std::vector<float> values = convert();
    return PackedMatrix(precision, rows, columns, values.data(), columns);
}

} // namespace auralis::runtime
