/*
 * Reads and writes the safetensors format: an 8-byte little-endian header length, a JSON header
 * mapping tensor names to dtype, shape and byte offsets, then the tensor data. SafeTensorsFile
 * takes its bytes from a file mapping or a string. parse() validates every entry and indexes the
 * tensors by name, and find, tensorBytes and the float readers all work on that index. A shared
 * pointer holds the bytes so that views can outlive the object, and releasePages drops pages of a
 * mapped file once a tensor has been converted. SafeTensorsWriter collects entries, then emits the
 * header and the data in one shared order.
 */
#include "Auralis/Runtime/SafeTensors.h"

#include "Auralis/Runtime/Float16.h"
#include "Auralis/Runtime/ModelError.h"
#include "Foundation/FileIO.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace auralis::runtime {

namespace {

// Upper bound on the JSON header, checked before any parsing.
constexpr std::uint64_t kMaxHeaderLength = 100'000'000;
// Largest accepted dimension; every value below it fits the int64_t shape entries.
constexpr std::uint64_t kMaxDimension = (std::uint64_t { 1 } << 48) - 1;

struct DtypeBits {
    std::string_view name;
    int bits;
};

// The reference crate's dtype enum, in its order of increasing alignment.
constexpr DtypeBits kDtypes[] = {
    { "BOOL", 8 }, { "F4", 4 }, { "F6_E2M3", 6 }, { "F6_E3M2", 6 }, { "U8", 8 }, { "I8", 8 },
    { "F8_E5M2", 8 }, { "F8_E4M3", 8 }, { "F8_E8M0", 8 }, { "F8_E4M3FNUZ", 8 }, { "F8_E5M2FNUZ", 8 },
    { "I16", 16 }, { "U16", 16 }, { "F16", 16 }, { "BF16", 16 }, { "I32", 32 }, { "U32", 32 },
    { "F32", 32 }, { "C64", 64 }, { "F64", 64 }, { "I64", 64 }, { "U64", 64 },
};

// Every load error goes out as ModelError::loadFailed prefixed with the source name.
[[noreturn]] void fail(const std::string& source, const std::string& problem)
{
    throw ModelError(ModelError::Kind::loadFailed, source + ": " + problem);
}

std::string shapeText(std::span<const std::int64_t> shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

} // namespace

// Product of the dimensions; an empty shape gives 1, a scalar.
std::uint64_t SafeTensorInfo::elementCount() const
{
    std::uint64_t count = 1;
    for (const auto d : shape) {
        count *= static_cast<std::uint64_t>(d);
    }
    return count;
}

// Linear search of kDtypes; nullopt for a name the table lacks, which parse() rejects and the
// writer reports as importFailed.
std::optional<int> safeTensorsDtypeBits(std::string_view dtype)
{
    for (const auto& entry : kDtypes) {
        if (entry.name == dtype) {
            return entry.bits;
        }
    }
    return std::nullopt;
}

// The descriptor is closed on every path right after fstat fails or mmap returns, since a mapping
// does not need it open.
SafeTensorsFile SafeTensorsFile::open(const std::filesystem::path& path, bool populate)
{
    SafeTensorsFile file;
    file.sourceName_ = path.string();
    int fd = -1;
    try {
        fd = hushnote::openRegularFileForReading(path);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(file.sourceName_, "cannot open: " + hushnote::readFailureReason(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        fail(file.sourceName_, std::string("cannot open: ") + std::strerror(errno));
    }
    file.size_ = static_cast<std::size_t>(info.st_size);
    if (file.size_ < 8) {
        ::close(fd);
        fail(file.sourceName_, "file is " + std::to_string(file.size_) + " bytes, too small for a header length");
    }
    // Read-only private mapping; with `populate`, MAP_POPULATE faults every page in up front
    // instead of on first access.
    void* mapping = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        fail(file.sourceName_, std::string("cannot map: ") + std::strerror(errno));
    }
    const std::size_t length = file.size_;
    // The deleter unmaps with the length captured here, so views sharing keepAlive_ keep the
    // mapping valid after this object is gone.
    file.keepAlive_ = std::shared_ptr<const void>(mapping, [length](const void* p) {
        ::munmap(const_cast<void*>(p), length);
    });
    file.base_ = static_cast<const std::byte*>(mapping);
    // Marks the bytes as file-backed, the only case where releasePages may discard them.
    file.mapped_ = true;
    file.parse();
    return file;
}

SafeTensorsFile SafeTensorsFile::fromBytes(std::string bytes, std::string sourceName)
{
    SafeTensorsFile file;
    file.sourceName_ = std::move(sourceName);
    // The shared string keeps the data pointer fixed when the SafeTensorsFile moves; mapped_ stays
    // false, so releasePages does nothing here.
    auto owned = std::make_shared<std::string>(std::move(bytes));
    file.base_ = reinterpret_cast<const std::byte*>(owned->data());
    file.size_ = owned->size();
    file.keepAlive_ = owned;
    file.parse();
    return file;
}

void SafeTensorsFile::parse()
{
    // Repeated here because fromBytes reaches parse() without the size check that open() makes.
    if (size_ < 8) {
        fail(sourceName_, "file is " + std::to_string(size_) + " bytes, too small for a header length");
    }
    std::uint64_t headerLength = 0;
    // Little-endian: byte 7 is shifted in first. E.g. leading bytes 10 02 00 00 00 00 00 00 give
    // 0x0210 = 528.
    for (int i = 7; i >= 0; --i) {
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(base_[i]);
    }
    if (headerLength > kMaxHeaderLength) {
        fail(sourceName_, "header length " + std::to_string(headerLength) + " exceeds the 100 MB limit");
    }
    // size_ - 8 cannot wrap, because size_ is at least 8 here.
    if (headerLength > size_ - 8) {
        fail(sourceName_, "header length " + std::to_string(headerLength) + " runs past the end of the "
                + std::to_string(size_) + "-byte file");
    }
    dataStart_ = 8 + static_cast<std::size_t>(headerLength);
    const char* headerBegin = reinterpret_cast<const char*>(base_ + 8);
    const char* headerEnd = headerBegin + headerLength;
    // A zero-length header is rejected too, so *headerBegin is read only when that byte exists.
    if (headerLength == 0 || *headerBegin != '{') {
        fail(sourceName_, "header does not start with '{'");
    }

    // nlohmann keeps the last of duplicate keys silently, so count the top-level keys while
    // parsing and compare.
    std::set<std::string> seenKeys;
    bool duplicate = false;
    std::string duplicateName;
    // Depth-1 keys are the header's own keys, the tensor names and __metadata__; nested keys are
    // ignored. Returning true keeps every value in the result.
    const nlohmann::json::parser_callback_t countKeys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            if (!seenKeys.insert(parsed.get<std::string>()).second && !duplicate) {
                duplicate = true;
                duplicateName = parsed.get<std::string>();
            }
        }
        return true;
    };
    nlohmann::json header;
    try {
        header = nlohmann::json::parse(headerBegin, headerEnd, countKeys);
    } catch (const nlohmann::json::exception& error) {
        fail(sourceName_, std::string("header is not valid JSON: ") + error.what());
    }
    if (!header.is_object()) {
        fail(sourceName_, "header is not a JSON object");
    }
    if (duplicate) {
        fail(sourceName_, "tensor \"" + duplicateName + "\" appears twice in the header");
    }

    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const auto& entry = it.value();
        // __metadata__ is the only key that is not a tensor; its values must all be strings and
        // fill metadata_, where PackedWeights reads the layout version.
        if (name == "__metadata__") {
            if (!entry.is_object()) {
                fail(sourceName_, "__metadata__ is not an object");
            }
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (!m.value().is_string()) {
                    fail(sourceName_, "__metadata__ value of \"" + m.key() + "\" is not a string");
                }
                metadata_[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        const std::string where = "tensor \"" + name + "\"";
        // Exactly three members, so an extra key is rejected rather than ignored.
        if (!entry.is_object() || entry.size() != 3 || !entry.contains("dtype") || !entry.contains("shape")
            || !entry.contains("data_offsets")) {
            fail(sourceName_, where + " must have exactly dtype, shape and data_offsets");
        }
        const auto& dtype = entry["dtype"];
        const auto& shape = entry["shape"];
        const auto& offsets = entry["data_offsets"];
        if (!dtype.is_string()) {
            fail(sourceName_, where + " has a dtype that is not a string");
        }
        SafeTensorInfo info;
        info.name = name;
        info.dtype = dtype.get<std::string>();
        const auto bits = safeTensorsDtypeBits(info.dtype);
        if (!bits) {
            fail(sourceName_, where + " has unknown dtype \"" + info.dtype + "\"");
        }
        if (!shape.is_array()) {
            fail(sourceName_, where + " has a shape that is not a list");
        }
        // The element count saturates just above what the file could hold, so the product never
        // overflows and an oversized shape still fails the byte-count check below.
        const std::uint64_t cap = static_cast<std::uint64_t>(size_) * 8 + 8;
        // With cap = 8 * size + 8, more elements than any dtype could fit in the file, a 1000-byte
        // file and shape [4096, 4096] go 1, 4096, then saturate at 8008; as F32 that claims 32032
        // bytes and fails a later check.
        std::uint64_t elements = 1;
        for (const auto& d : shape) {
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() > kMaxDimension) {
                fail(sourceName_, where + " has a dimension that is not a non-negative integer below 2^48");
            }
            info.shape.push_back(static_cast<std::int64_t>(d.get<std::uint64_t>()));
            const std::uint64_t dimension = d.get<std::uint64_t>();
            // The division test catches the product overflowing before it happens; a zero
            // dimension takes the else branch and makes the count 0 even after saturation.
            if (elements != 0 && dimension != 0 && elements > cap / dimension) {
                elements = cap;
            } else {
                elements = std::min(cap, elements * dimension);
            }
        }
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned()
            || !offsets[1].is_number_unsigned()) {
            fail(sourceName_, where + " needs data_offsets [begin, end] of non-negative integers");
        }
        info.begin = offsets[0].get<std::uint64_t>();
        info.end = offsets[1].get<std::uint64_t>();
        if (info.end < info.begin) {
            fail(sourceName_, where + " ends before it begins");
        }
        // Sub-byte dtypes must fill whole bytes: three F4 elements make 12 bits and fail.
        const std::uint64_t bitCount = elements * static_cast<unsigned>(*bits);
        if (bitCount % 8 != 0) {
            fail(sourceName_, where + " does not fill a whole number of bytes");
        }
        // The offsets must span exactly the bytes the dtype and shape need.
        if (bitCount / 8 != info.end - info.begin) {
            fail(sourceName_, where + " of dtype " + info.dtype + " and shape " + shapeText(info.shape)
                    + " needs " + std::to_string(bitCount / 8) + " bytes but its offsets span "
                    + std::to_string(info.end - info.begin));
        }
        tensors_.push_back(std::move(info));
    }

    // Ordering by offsets, with end breaking ties between empty tensors at one offset, lets one
    // pass check that the data is tiled without gaps or overlaps.
    std::sort(tensors_.begin(), tensors_.end(), [](const SafeTensorInfo& a, const SafeTensorInfo& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::uint64_t expected = 0;
    for (const auto& tensor : tensors_) {
        // Each tensor must begin where the previous one ended, the first at 0; both a gap and an
        // overlap show up as a begin other than expected.
        if (tensor.begin != expected) {
            fail(sourceName_, "tensor \"" + tensor.name + "\" starts at " + std::to_string(tensor.begin)
                    + ", expected " + std::to_string(expected) + " (offsets must be contiguous)");
        }
        expected = tensor.end;
    }
    // The last end must equal the data region, so no tensor reaches past the file and no bytes are
    // left unclaimed.
    const std::uint64_t dataSize = size_ - dataStart_;
    if (expected != dataSize) {
        fail(sourceName_, "tensor data covers " + std::to_string(expected) + " bytes but the file holds "
                + std::to_string(dataSize) + (expected > dataSize ? " (truncated)" : " (trailing bytes)"));
    }
    // Indices are taken after sorting; header keys are unique, so each name maps to exactly one
    // entry.
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        byName_.emplace(tensors_[i].name, i);
    }
}

const SafeTensorInfo* SafeTensorsFile::find(std::string_view name) const
{
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &tensors_[it->second];
}

std::span<const std::byte> SafeTensorsFile::tensorBytes(const SafeTensorInfo& tensor) const
{
    // Offsets count from the start of the data after the header; parse() has already bounded them
    // by the file size.
    return { base_ + dataStart_ + tensor.begin, static_cast<std::size_t>(tensor.end - tensor.begin) };
}

// The shape must match element for element, rank included; the dtype is limited to the three float
// formats readFloatTensor converts.
const SafeTensorInfo& SafeTensorsFile::requireFloatTensor(std::string_view name, std::span<const std::int64_t> shape) const
{
    const SafeTensorInfo* tensor = find(name);
    const std::string where = "tensor \"" + std::string(name) + "\"";
    if (tensor == nullptr) {
        fail(sourceName_, where + " is missing");
    }
    if (!std::equal(tensor->shape.begin(), tensor->shape.end(), shape.begin(), shape.end())) {
        fail(sourceName_, where + " has shape " + shapeText(tensor->shape) + ", expected " + shapeText(shape));
    }
    if (tensor->dtype != "F32" && tensor->dtype != "F16" && tensor->dtype != "BF16") {
        fail(sourceName_, where + " has dtype " + tensor->dtype + ", expected F32, F16 or BF16");
    }
    return *tensor;
}

void SafeTensorsFile::readFloatTensor(std::string_view name, std::span<const std::int64_t> shape, float* output) const
{
    const SafeTensorInfo& tensor = requireFloatTensor(name, shape);
    const auto bytes = tensorBytes(tensor);
    // `output` must have room for this many floats.
    const std::size_t count = static_cast<std::size_t>(tensor.elementCount());
    if (tensor.dtype == "F32") {
        // A byte-wise copy, so an unaligned offset does no harm to F32.
        std::memcpy(output, bytes.data(), count * sizeof(float));
        releasePages(bytes);
        return;
    }
    // Data offsets need not be aligned, so 16-bit values are copied out before conversion.
    constexpr std::size_t kBlock = 4096;
    // An 8 KB stack buffer: the 16-bit values pass through it 4096 at a time, aligned for
    // conversion whatever the tensor's offset.
    std::uint16_t block[kBlock];
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        std::memcpy(block, bytes.data() + start * 2, n * 2);
        if (tensor.dtype == "F16") {
            convertHalfToFloat(block, output + start, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                output[start + i] = bfloat16BitsToFloat(block[i]);
            }
        }
    }
    // The converted floats now live in `output`, so the file's pages can go.
    releasePages(bytes);
}

void SafeTensorsFile::releasePages(std::span<const std::byte> bytes) const
{
    // Only pages of a mapped file can be dropped and faulted back; data held in a string has
    // nothing to release.
    if (!mapped_ || bytes.empty()) {
        return;
    }
    // Only whole pages inside the range: a neighbour sharing a page may not be read yet (it
    // would only fault back in, but that costs the saving).
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // begin rounds up and end rounds down to pages. With 4096-byte pages, 0x3000 bytes at 0x1010
    // give 0x2000 to 0x4000: two pages dropped, the partial ones at each end kept.
    const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

std::vector<float> SafeTensorsFile::floatTensor(std::string_view name, std::span<const std::int64_t> shape) const
{
    const SafeTensorInfo& tensor = requireFloatTensor(name, shape);
    // Sized from the element count after requireFloatTensor has checked the name and shape.
    std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()));
    readFloatTensor(name, shape, values.data());
    return values;
}

void SafeTensorsWriter::setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

void SafeTensorsWriter::add(std::string name, std::string dtype, std::vector<std::int64_t> shape, std::span<const std::byte> data)
{
    // add copies the data into the entry and points view at that copy, so the caller's buffer may
    // go away.
    Entry entry { std::move(name), std::move(dtype), std::move(shape), { data.begin(), data.end() }, {} };
    entry.view = entry.owned;
    entries_.push_back(std::move(entry));
}

void SafeTensorsWriter::addView(std::string name, std::string dtype, std::vector<std::int64_t> shape, std::span<const std::byte> data)
{
    // Only the span is kept: its memory must stay valid until serialize() or write().
    entries_.push_back(Entry { std::move(name), std::move(dtype), std::move(shape), {}, data });
}

void SafeTensorsWriter::addFloat32(std::string name, std::vector<std::int64_t> shape, std::span<const float> values)
{
    add(std::move(name), "F32", std::move(shape), std::as_bytes(values));
}

void SafeTensorsWriter::addFloat16(std::string name, std::vector<std::int64_t> shape, std::span<const float> values)
{
    std::vector<std::uint16_t> half(values.size());
    // Rounded to half precision into a temporary, which add then copies.
    convertFloatToHalf(values.data(), half.data(), values.size());
    add(std::move(name), "F16", std::move(shape), std::as_bytes(std::span<const std::uint16_t>(half)));
}

std::string SafeTensorsWriter::header(std::vector<const Entry*>& ordered) const
{
    // `ordered` is the data order; serialize and write follow it, so each tensor's bytes land at
    // the offsets the header declares.
    ordered.clear();
    for (const auto& entry : entries_) {
        ordered.push_back(&entry);
    }
    const auto rank = [](const std::string& dtype) {
        for (std::size_t i = 0; i < std::size(kDtypes); ++i) {
            if (kDtypes[i].name == dtype) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    // Dtypes later in kDtypes come first, names break ties; an unknown dtype ranks -1, sorts last
    // and then fails below.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Entry* a, const Entry* b) {
        const int ra = rank(a->dtype);
        const int rb = rank(b->dtype);
        return ra != rb ? ra > rb : a->name < b->name;
    });
    // Built by hand rather than with nlohmann so the order is exactly ours.
    std::string text = "{";
    bool first = true;
    // Metadata is written first, as one JSON object.
    if (!metadata_.empty()) {
        text += "\"__metadata__\":" + nlohmann::json(metadata_).dump();
        first = false;
    }
    std::uint64_t offset = 0;
    for (const Entry* entry : ordered) {
        const auto bits = safeTensorsDtypeBits(entry->dtype);
        if (!bits) {
            throw ModelError(ModelError::Kind::importFailed, "Unknown safetensors dtype \"" + entry->dtype + "\"");
        }
        std::uint64_t count = 1;
        for (const auto d : entry->shape) {
            count *= static_cast<std::uint64_t>(d);
        }
        // Bytes are checked against the shape before offsets are assigned; e.g. shape [4096] in
        // BF16 needs 8192 bytes.
        if (count * static_cast<unsigned>(*bits) != entry->view.size() * 8) {
            throw ModelError(ModelError::Kind::importFailed,
                "Tensor \"" + entry->name + "\" has " + std::to_string(entry->view.size()) + " bytes for shape "
                    + shapeText(entry->shape));
        }
        nlohmann::json description = {
            { "dtype", entry->dtype },
            { "shape", entry->shape },
            { "data_offsets", { offset, offset + entry->view.size() } },
        };
        // Names go through dump so quotes and control characters are escaped.
        text += (first ? "" : ",") + nlohmann::json(entry->name).dump() + ":" + description.dump();
        first = false;
        offset += entry->view.size();
    }
    text += "}";
    // Spaces pad the header until its length is a multiple of 8 and 8 plus its length a multiple
    // of alignment_, so the data starts on that boundary. With alignment 64, a 110-byte header
    // grows to 120.
    while (text.size() % 8 != 0 || (8 + text.size()) % alignment_ != 0) {
        text += ' ';
    }
    // The length goes first as 8 little-endian bytes, the form parse() reads.
    std::string prefix(8, '\0');
    const std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i) {
        prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return prefix + text;
}

// Builds the whole file in memory: header, then each entry's bytes in the header's order.
std::string SafeTensorsWriter::serialize() const
{
    std::vector<const Entry*> ordered;
    std::string bytes = header(ordered);
    for (const Entry* entry : ordered) {
        bytes.append(reinterpret_cast<const char*>(entry->view.data()), entry->view.size());
    }
    return bytes;
}

void SafeTensorsWriter::write(const std::filesystem::path& path) const
{
    std::vector<const Entry*> ordered;
    const std::string head = header(ordered);
    // trunc replaces any existing file at the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (const Entry* entry : ordered) {
        out.write(reinterpret_cast<const char*>(entry->view.data()), static_cast<std::streamsize>(entry->view.size()));
    }
    out.close();
    // Stream errors persist, so one check after close covers the opening, every write and the
    // final flush.
    if (!out) {
        throw ModelError(ModelError::Kind::importFailed, path.string() + ": cannot write the weights file");
    }
}

} // namespace auralis::runtime
