/*
 * Finds the shared reference Whisper tokenizer vocabularies and hands them to tests. The folder
 * comes from HUSHNOTE_TEST_SOURCE_DIR, or from this source file's location when that variable is
 * unset. missingReferenceTokenizers checks that both vocabulary files exist, and
 * referenceTokenizerDirectory throws when they do not. referenceTokenizerFolder builds a
 * per-process temporary folder holding a symlink named tokenizer.json and caches it by kind.
 * referenceWrapper loads one wrapper per kind from that folder and caches it, and
 * referenceTokenizer returns the tokenizer inside that cached wrapper.
 */
#include "tests/Auralis/Support/ReferenceData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace auralis::testing {

namespace {

    std::filesystem::path expectedReferenceTokenizerDirectory()
    {
        const char* sourceDir = std::getenv("HUSHNOTE_TEST_SOURCE_DIR");
        // Three parent_path steps go from this file up through Support and Auralis to tests. The
        // tokenizer folder is then two levels above tests.
        const std::filesystem::path tests = sourceDir
            ? sourceDir
            : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
        return tests.parent_path().parent_path() / "shared" / "reference" / "tokenizer";
    }

} // namespace

std::optional<std::string> missingReferenceTokenizers()
{
    const auto directory = expectedReferenceTokenizerDirectory();
    // Both kinds must be present, and the first missing one is reported.
    for (const char* kind : { "multilingual", "english" }) {
        std::error_code error;
        // The error_code overload makes an unreadable path count as missing instead of throwing.
        if (!std::filesystem::is_regular_file(directory / (std::string(kind) + "-tokenizer.json"), error)) {
            return std::string("the reference tokenizers are missing: expected ") + kind
                + "-tokenizer.json in " + directory.string();
        }
    }
    return std::nullopt;
}

bool referenceDataRequired()
{
    const char* value = std::getenv("HUSHNOTE_REQUIRE_REFERENCE_DATA");
    // Only the exact value "1" turns skipping into failure; "true" or "yes" do not.
    return value != nullptr && std::string_view(value) == "1";
}

std::filesystem::path referenceTokenizerDirectory()
{
    if (const auto missing = missingReferenceTokenizers()) {
        throw std::runtime_error(*missing);
    }
    return expectedReferenceTokenizerDirectory();
}

std::filesystem::path referenceTokenizerFolder(const std::string& kind)
{
    static std::mutex mutex;
    static std::map<std::string, std::filesystem::path> folders;
    std::lock_guard lock(mutex);
    // A repeat call for the same kind returns the folder made first.
    if (const auto it = folders.find(kind); it != folders.end()) {
        return it->second;
    }
    // Symlinked, not copied: the vocabularies stay where they are.
    const auto folder = std::filesystem::temp_directory_path()
        / ("auralis-tokenizer-" + kind + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // create_symlink fails when the link already exists, so a leftover link with this name is
    // removed first.
    std::filesystem::remove(folder / "tokenizer.json");
    std::filesystem::create_symlink(
        referenceTokenizerDirectory() / (kind + "-tokenizer.json"), folder / "tokenizer.json");
    // One handler is registered for each newly made folder, and each handler removes every cached
    // folder. The ignored error_code lets later handlers pass over folders that are already gone.
    std::atexit([] {
        for (const auto& [name, path] : folders) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    });
    folders[kind] = folder;
    return folder;
}

const WhisperTokenizerWrapper& referenceWrapper(const std::string& kind)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<WhisperTokenizerWrapper>> loaded;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty slot on the first request, which is then filled below.
    auto& slot = loaded[kind];
    if (!slot) {
        // referenceTokenizerFolder locks its own mutex, a different one from this function's, so
        // this nested call does not deadlock.
        const auto folder = referenceTokenizerFolder(kind);
        slot = std::make_unique<WhisperTokenizerWrapper>(BPETokenizer::fromFolder(folder), folder);
    }
    return *slot;
}

const BPETokenizer& referenceTokenizer(const std::string& kind)
{
    // The cast relies on the wrapper having been built from BPETokenizer::fromFolder, as
    // referenceWrapper does.
    return static_cast<const BPETokenizer&>(referenceWrapper(kind).tokenizer());
}

} // namespace auralis::testing
