/*
 * Checks detached Ed25519 signatures with OpenSSL and converts Base64 text. verify decodes and
 * size-checks the public key, then the signature, and runs one verification pass over the whole
 * message. verifyFile maps the file read-only and passes the mapped bytes to verify as the
 * message. Every failure ends in an exception; returning normally means the signature is valid.
 */
#include "HushnoteCore/ManifestSignature.h"

#include "Foundation/FileIO.h"
#include "HushnoteCore/RemoteAssetManifestError.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace hushnote {

namespace {

// Lets unique_ptr free the OpenSSL key and context on every return and throw path.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Strips spaces, tabs and line breaks at both ends; " QQ==\n" gives "QQ==", and an all-white-space
// view gives an empty one.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> ManifestSignature::decodeBase64(std::string_view text)
{
    text = trimmed(text);
    // Base64 with padding always comes in 4-character groups, so "QQ=" is refused while "QQ=="
    // passes.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    for (const char c : text) {
        const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/' || c == '=';
        if (!valid) {
            return std::nullopt;
        }
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Padding only at the very end, and at most two characters of it.
    if (padding > 2 || text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    // EVP_DecodeBlock writes 3 bytes per group and counts the bytes encoded by padding as zeros,
    // so its result ignores padding; "QQ==" decodes to length 3, and subtracting the 2 padding
    // characters below leaves the 1 real byte.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

std::string ManifestSignature::encodeBase64(std::string_view bytes)
{
    // 4 characters per started 3-byte group plus one for the terminating NUL that EVP_EncodeBlock
    // writes; 32 bytes give 11 groups, 44 characters and a 45-byte buffer, and the resize drops
    // the NUL.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void ManifestSignature::verify(std::string_view message, std::string_view signatureBase64, std::string_view publicKeyBase64)
{
    // The key is checked first, so a bad key reports publicKeyInvalid even when the signature is
    // bad too.
    const auto rawKey = decodeBase64(publicKeyBase64);
    if (!rawKey || rawKey->size() != kPublicKeyBytes) {
        throw RemoteAssetManifestError::publicKeyInvalid();
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
    if (!key) {
        throw RemoteAssetManifestError::publicKeyInvalid();
    }
    const auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureBytes) {
        throw RemoteAssetManifestError::signatureInvalid();
    }
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 takes no digest: the null digest selects the one-shot form, which EVP_DigestVerify
    // then runs over the message.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw RemoteAssetManifestError::signatureInvalid();
    }
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
        signature->size(), reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // Only 1 means valid; 0 for a wrong signature and negative values for errors both become
    // signatureInvalid.
    if (verified != 1) {
        throw RemoteAssetManifestError::signatureInvalid();
    }
}

void ManifestSignature::verifyFile(
    const std::filesystem::path& file, std::string_view signatureBase64, std::string_view publicKeyBase64)
{
    const int fd = openRegularFileForReading(file);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved before close, which could overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("cannot read", file, std::error_code(error, std::generic_category()));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0) {
        ::close(fd);
        verify({}, signatureBase64, publicKeyBase64);
        return;
    }
    // Ed25519 has no incremental form in OpenSSL: the mapping lets the one pass read the file
    // page by page from the page cache instead of holding a copy of it.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Captured before close for the same reason; it is used only when the mapping failed.
    const int mapError = errno;
    ::close(fd);
    if (mapping == MAP_FAILED) {
        throw std::filesystem::filesystem_error("cannot map", file, std::error_code(mapError, std::generic_category()));
    }
    ::madvise(mapping, size, MADV_SEQUENTIAL);
    // Unmaps when verify returns or throws; the mapping stays usable after the descriptor was
    // closed.
    struct Unmap {
        void* address;
        std::size_t length;
        ~Unmap() { ::munmap(address, length); }
    } unmap{mapping, size};
    verify(std::string_view(static_cast<const char*>(mapping), size), signatureBase64, publicKeyBase64);
}

} // namespace hushnote
