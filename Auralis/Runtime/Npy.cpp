/*
 * Reads, parses and writes NumPy .npy arrays held as one header dict followed by raw element
 * bytes. readNpy loads a file into memory and hands the bytes to parseNpy, which checks the magic
 * and version, pulls descr, fortran_order and shape out of the header text with dictValue, and
 * copies the data bytes into an NpyArray. The NpyArray conversions then widen those bytes to float
 * or int64 element by element. serializeNpy and writeNpy go the other way, always emitting a
 * version 1 header padded to 64 bytes. Every parse failure is thrown as ModelError::loadFailed,
 * while a failed write is thrown as importFailed.
 */
#include "Auralis/Runtime/Npy.h"

#include "Auralis/Runtime/Float16.h"
#include "Auralis/Runtime/ModelError.h"

#include "Foundation/FileIO.h"

#include <cstring>
#include <fstream>

namespace auralis::runtime {

namespace {

// The message is "source: problem". Being noreturn lets callers treat each check as a hard stop
// with no fall-through.
[[noreturn]] void fail(const std::string& source, const std::string& problem)
{
    throw ModelError(ModelError::Kind::loadFailed, source + ": " + problem);
}

// Returns 0 for any descr outside these four little-endian types; parseNpy rejects 0, so the
// conversions below only ever see these four.
std::size_t itemSize(const std::string& descr)
{
    if (descr == "<f4" || descr == "<i4") {
        return 4;
    }
    if (descr == "<f2") {
        return 2;
    }
    if (descr == "<i8") {
        return 8;
    }
    return 0;
}

// The value text of `key` in NumPy's header dict, up to the next top-level comma.
std::string dictValue(const std::string& header, const std::string& key, const std::string& source)
{
    const std::string quoted = "'" + key + "'";
    const auto at = header.find(quoted);
    if (at == std::string::npos) {
        fail(source, "header has no " + key);
    }
    auto pos = header.find(':', at + quoted.size());
    if (pos == std::string::npos) {
        fail(source, "header entry " + key + " has no value");
    }
    ++pos;
    while (pos < header.size() && header[pos] == ' ') {
        ++pos;
    }
    std::size_t end = pos;
    // A tuple holds commas, so it runs through the closing parenthesis: "'shape': (3, 4), }"
    // yields "(3, 4)".
    if (pos < header.size() && header[pos] == '(') {
        end = header.find(')', pos);
        if (end == std::string::npos) {
            fail(source, "header shape is not closed");
        }
        return header.substr(pos, end - pos + 1);
    }
    // Other values stop at a comma or brace: "'fortran_order': False, " yields "False", and descr
    // keeps its quotes, as "'<f4'".
    while (end < header.size() && header[end] != ',' && header[end] != '}') {
        ++end;
    }
    return header.substr(pos, end - pos);
}

} // namespace

// An empty shape (a scalar) gives 1 and any zero dimension gives 0.
std::size_t NpyArray::count() const
{
    std::size_t n = 1;
    for (const auto d : shape) {
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

// The final branch handles "<i8", the only other type parseNpy accepts. Integers too large for
// float's 24-bit mantissa round to the nearest float.
std::vector<float> NpyArray::toFloat() const
{
    const std::size_t n = count();
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (descr == "<f4") {
            std::memcpy(&values[i], data.data() + 4 * i, 4);
        } else if (descr == "<f2") {
            std::uint16_t bits;
            std::memcpy(&bits, data.data() + 2 * i, 2);
            values[i] = halfBitsToFloat(bits);
        } else if (descr == "<i4") {
            std::int32_t v;
            std::memcpy(&v, data.data() + 4 * i, 4);
            values[i] = static_cast<float>(v);
        } else {
            std::int64_t v;
            std::memcpy(&v, data.data() + 8 * i, 8);
            values[i] = static_cast<float>(v);
        }
    }
    return values;
}

// Float element types throw loadFailed under the source name "array", because no file name is
// available here.
std::vector<std::int64_t> NpyArray::toInt64() const
{
    const std::size_t n = count();
    std::vector<std::int64_t> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (descr == "<i8") {
            std::memcpy(&values[i], data.data() + 8 * i, 8);
        } else if (descr == "<i4") {
            std::int32_t v;
            std::memcpy(&v, data.data() + 4 * i, 4);
            values[i] = v;
        } else {
            fail("array", "holds floats, not integers");
        }
    }
    return values;
}

NpyArray parseNpy(std::span<const std::byte> bytes, const std::string& sourceName)
{
    static constexpr char kMagic[] = "\x93NUMPY";
    // 6 magic bytes, 2 version bytes and at least a 2-byte header length make 10 bytes minimum.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, 6) != 0) {
        fail(sourceName, "not a NumPy .npy file");
    }
    const auto major = static_cast<std::uint8_t>(bytes[6]);
    std::size_t headerLength = 0;
    std::size_t headerStart = 0;
    if (major == 1) {
        // Version 1 stores a 16-bit little-endian length: the bytes 0x76 0x00 give 118.
        headerLength = static_cast<std::uint8_t>(bytes[8]) | static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[9])) << 8;
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) {
            fail(sourceName, "truncated header");
        }
        // Versions 2 and 3 store a 32-bit little-endian length; walking from the top byte down
        // shifts each lower byte in.
        for (int i = 3; i >= 0; --i) {
            headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[8 + i]);
        }
        headerStart = 12;
    } else {
        fail(sourceName, "unsupported .npy version " + std::to_string(major));
    }
    // bytes.size() is at least headerStart at this point, so the subtraction cannot wrap.
    if (headerLength > bytes.size() - headerStart) {
        fail(sourceName, "header runs past the end of the file");
    }
    const std::string header(reinterpret_cast<const char*>(bytes.data() + headerStart), headerLength);
    NpyArray array;
    std::string descr = dictValue(header, "descr", sourceName);
    if (descr.size() < 2 || descr.front() != '\'' || descr.back() != '\'') {
        fail(sourceName, "descr is not a string");
    }
    array.descr = descr.substr(1, descr.size() - 2);
    if (itemSize(array.descr) == 0) {
        fail(sourceName, "unsupported element type " + array.descr);
    }
    // Only C (row-major) order is accepted, so the data can be used as stored.
    if (dictValue(header, "fortran_order", sourceName) != "False") {
        fail(sourceName, "Fortran-ordered arrays are not supported");
    }
    const std::string shape = dictValue(header, "shape", sourceName);
    if (shape.size() < 2 || shape.front() != '(') {
        fail(sourceName, "shape is not a tuple");
    }
    // "(3, 4)" parses to [3, 4] with count 12, "(5,)" to [5], and "()" to no dimensions with count
    // 1.
    std::size_t count = 1;
    std::size_t pos = 1;
    while (pos < shape.size() - 1) {
        while (pos < shape.size() && (shape[pos] == ' ' || shape[pos] == ',')) {
            ++pos;
        }
        if (pos >= shape.size() - 1) {
            break;
        }
        std::size_t end = pos;
        while (end < shape.size() && shape[end] >= '0' && shape[end] <= '9') {
            ++end;
        }
        // At most 12 digits keeps std::stoll within range.
        if (end == pos || end - pos > 12) {
            fail(sourceName, "shape holds something other than dimensions");
        }
        const auto dimension = std::stoll(shape.substr(pos, end - pos));
        array.shape.push_back(dimension);
        count *= static_cast<std::size_t>(dimension);
        // Each accepted element takes at least 2 bytes, so once count passes the file size the
        // shape can never match. Stopping here also bounds count before the next multiplication.
        if (count > bytes.size()) {
            fail(sourceName, "shape needs more data than the file holds");
        }
        pos = end;
    }
    const std::size_t dataStart = headerStart + headerLength;
    const std::size_t needed = count * itemSize(array.descr);
    // The data must fill the rest of the file exactly; trailing bytes are rejected as well.
    if (bytes.size() - dataStart != needed) {
        fail(sourceName, "data holds " + std::to_string(bytes.size() - dataStart) + " bytes, shape needs " + std::to_string(needed));
    }
    array.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataStart), bytes.end());
    return array;
}

NpyArray readNpy(const std::filesystem::path& path)
{
    std::string content;
    try {
        // Filesystem errors are rethrown as loadFailed with the path as the source name.
        content = hushnote::readRegularFile(path);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(path.string(), "cannot read the file: " + hushnote::readFailureReason(error));
    }
    return parseNpy(std::as_bytes(std::span<const char>(content.data(), content.size())), path.string());
}

std::string serializeNpy(const std::string& descr, std::span<const std::int64_t> shape, std::span<const std::byte> data)
{
    // Writes format version 1, whose length field limits the header to 65535 bytes.
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        header += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    // Python syntax needs a trailing comma for a one-element tuple, so shape [5] is written
    // "(5,)".
    if (shape.size() == 1) {
        header += ",";
    }
    header += "), }";
    // Pad so the data starts on a 64-byte boundary, ending the header with a newline.
    const std::size_t total = 10 + header.size() + 1;
    // 10 preamble bytes, the header and its newline must total a multiple of 64: a 56-character
    // header gives 67, so 61 spaces are added, making 128.
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::string bytes = "\x93NUMPY";
    bytes += '\x01';
    bytes += '\x00';
    // Header length, 16-bit little-endian.
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>((header.size() >> 8) & 0xFF);
    bytes += header;
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return bytes;
}

void writeNpy(const std::filesystem::path& path, std::span<const std::int64_t> shape, std::span<const float> values)
{
    // Always declares "<f4" and writes the floats' in-memory bytes.
    const std::string bytes = serializeNpy("<f4", shape, std::as_bytes(values));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checking after close also catches errors raised while flushing.
    if (!out) {
        throw ModelError(ModelError::Kind::importFailed, path.string() + ": cannot write the file");
    }
}

} // namespace auralis::runtime
