#pragma once

#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Core/Text/WhisperTokenizerWrapper.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace auralis::testing {

// The real Whisper vocabularies, read at run time from the shared reference folder beside
// the repository (<repo>/../shared/reference/tokenizer; found through
// HUSHNOTE_TEST_SOURCE_DIR = <repo>/tests). Throws std::runtime_error when it is missing;
// tests start with AURALIS_REQUIRE_REFERENCE_TOKENIZERS() instead of meeting that.
std::filesystem::path referenceTokenizerDirectory();

// Why the reference vocabularies cannot be used, naming the folder looked in; nullopt when
// they are there. A clone of the repository alone has no ../shared.
std::optional<std::string> missingReferenceTokenizers();

// HUSHNOTE_REQUIRE_REFERENCE_DATA is "1" (CI sets it): missing reference data then fails the
// tests that need it instead of skipping them.
bool referenceDataRequired();

// A folder holding only "<kind>-tokenizer.json" renamed to tokenizer.json, for loaders that
// look for that name; kind is "multilingual" or "english". Made once per process.
std::filesystem::path referenceTokenizerFolder(const std::string& kind);

// The tokenizer of that file and its Whisper wrapper, loaded once per process.
const BPETokenizer& referenceTokenizer(const std::string& kind);
const WhisperTokenizerWrapper& referenceWrapper(const std::string& kind);

} // namespace auralis::testing

// Skips the running test, with the reason, when the reference vocabularies are absent; fails
// it instead when referenceDataRequired().
#define AURALIS_REQUIRE_REFERENCE_TOKENIZERS()                                                  \
    if (const auto auralisMissingReference = ::auralis::testing::missingReferenceTokenizers()) { \
        if (::auralis::testing::referenceDataRequired()) {                                     \
            FAIL() << *auralisMissingReference;                                                \
        }                                                                                      \
        GTEST_SKIP() << *auralisMissingReference;                                              \
    }
