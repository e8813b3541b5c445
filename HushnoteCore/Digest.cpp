/*
 * Wraps an OpenSSL EVP context: construction picks and initialises the algorithm, update feeds
 * bytes, and hex finalises the digest and spells out the result.
 */
#include "HushnoteCore/Digest.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace hushnote {

struct Digest::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> evp{EVP_MD_CTX_new()};
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>())
{
    // Any value other than sha256 selects SHA-1.
    const EVP_MD* kind = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
    if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), kind, nullptr) != 1) {
        throw std::runtime_error(algorithm == Algorithm::sha256 ? "SHA-256 is not available" : "SHA-1 is not available");
    }
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t length)
{
    EVP_DigestUpdate(context_->evp.get(), data, length);
}

std::string Digest::hex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Finalising ends the context, so calling update or hex after this falls outside the one-use
    // contract.
    EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // Each byte becomes two characters, high nibble first: 0xA7 gives "a7", and SHA-256's 32 bytes
    // give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

} // namespace hushnote
