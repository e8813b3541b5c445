/*
 * Checks the manifest signature code from the outside: the Base64 helpers, verifying a signature
 * over an in-memory string, and verifying one over a file on disk. Each test signs data with a
 * fresh SigningKey from the test support code and passes that key's Base64 public key to the
 * verifier. A bad signature or a bad key must surface as a RemoteAssetManifestError of the
 * expected kind. A missing file instead raises the filesystem error.
 */
#include "HushnoteCore/ManifestSignature.h"
#include "HushnoteCore/RemoteAssetManifestError.h"
#include "tests/Support/SigningKey.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

using Kind = RemoteAssetManifestError::Kind;

TEST(ManifestSignatureBase64, DecodesOnlyPaddedStandardBase64)
{
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // The decoder trims surrounding whitespace, including a trailing newline, but refuses missing
    // padding, padding in the middle, a lone data character before padding, characters outside the
    // standard alphabet, inner spaces and the URL-safe '-'.
    const std::vector<Case> cases = {
        {"aGk=", std::string("hi")},
        {"aGVsbG8=\n", std::string("hello")},
        {"  AAEC  ", std::string("\x00\x01\x02", 3)},
        {"", std::nullopt},
        {"aGk", std::nullopt},
        {"aG=k", std::nullopt},
        {"a===", std::nullopt},
        {"aGk*", std::nullopt},
        {"aG k=", std::nullopt},
        {"aGVsbG8-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing the optionals checks both at once: whether the text was refused, and the exact
        // bytes when it was accepted.
        EXPECT_EQ(ManifestSignature::decodeBase64(c.text), c.bytes);
    }
    EXPECT_EQ(ManifestSignature::encodeBase64("hello"), "aGVsbG8=");
}

// Archives are checked from their file, every byte of it, the last one included.
TEST(ManifestSignature, AFileIsVerifiedWholeFromDisk)
{
    const testing::SigningKey key;
    testing::TemporaryDirectory directory;
    // Five bytes past three mebibytes, so a reader that stops at a whole-mebibyte boundary would
    // leave bytes unchecked and pass the tampered file below.
    std::string bytes(3 * 1'048'576 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A position-dependent pattern, so the data is not uniform; for example i = 2 gives 262 %
        // 251 = 11.
        bytes[i] = static_cast<char>((i * 131) % 251);
    }
    const auto signature = key.sign(bytes);
    const auto file = directory.path() / "archive.zip";
    testing::writeFile(file, bytes);
    EXPECT_NO_THROW(ManifestSignature::verifyFile(file, signature, key.publicKeyBase64()));

    // Flipping only the lowest bit of the very last byte shows that the tail is covered by
    // verification.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    testing::writeFile(file, bytes);
    EXPECT_THROW(ManifestSignature::verifyFile(file, signature, key.publicKeyBase64()), RemoteAssetManifestError);
    testing::writeFile(directory.path() / "empty.zip", "");
    // An empty file still has to be opened, hashed and compared against a signature of the empty
    // string.
    EXPECT_NO_THROW(ManifestSignature::verifyFile(directory.path() / "empty.zip", key.sign(""), key.publicKeyBase64()));
    // A file that cannot be opened raises the filesystem exception, not a signature error.
    EXPECT_THROW(ManifestSignature::verifyFile(directory.path() / "missing.zip", signature, key.publicKeyBase64()),
        std::filesystem::filesystem_error);
}

TEST(ManifestSignature, AcceptsOnlyAValidSignatureOfTheExactBytesUnderTheKey)
{
    const testing::SigningKey key;
    const testing::SigningKey otherKey;
    const std::string manifest = R"({"manifestVersion":"1","artifacts":[],"latest":{}})";
    const auto signature = key.sign(manifest);
    // The trailing newline is accepted because the signature text is decoded with the same
    // whitespace trimming the Base64 test shows.
    EXPECT_NO_THROW(ManifestSignature::verify(manifest, signature + "\n", key.publicKeyBase64()));

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::string publicKey;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"manifest changed after signing", manifest + " ", signature, key.publicKeyBase64(), Kind::signatureInvalid},
        {"signed by another key", manifest, otherKey.sign(manifest), key.publicKeyBase64(), Kind::signatureInvalid},
        {"not Base64", manifest, "not base64!", key.publicKeyBase64(), Kind::signatureInvalid},
        {"wrong length", manifest, ManifestSignature::encodeBase64(std::string(63, 'x')), key.publicKeyBase64(),
            Kind::signatureInvalid},
        {"empty signature", manifest, "", key.publicKeyBase64(), Kind::signatureInvalid},
        {"key not Base64", manifest, signature, "%%%", Kind::publicKeyInvalid},
        {"key of the wrong length", manifest, signature, ManifestSignature::encodeBase64(std::string(31, 'k')),
            Kind::publicKeyInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ManifestSignature::verify(c.message, c.signature, c.publicKey);
            ADD_FAILURE() << "accepted";
        } catch (const RemoteAssetManifestError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

} // namespace
} // namespace hushnote
