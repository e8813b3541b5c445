/*
 * Tests the Whisper tokenizer wrapper around a plain token table: how it looks up special and
 * language token ids with fixed fallbacks, how it groups token ids into words for spaced and
 * unspaced scripts, and how tokenizers are found on disk. A small TableTokenizer answers only id
 * lookups, so the wrapper's fallbacks can be checked without real files, while the reference-based
 * tests use the real multilingual and English vocabularies. The loading tests build folders in a
 * temporary directory and read the captured log to check the search order and the errors. The last
 * test checks where ModelHubClient places repositories, based on environment variables.
 */
#include "Auralis/Core/Constants.h"
#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Core/Text/LanguageRecognizer.h"
#include "Auralis/Core/Text/TokenizerError.h"
#include "Auralis/Core/Text/WhisperTokenizerWrapper.h"
#include "Auralis/Utilities/TextUtilities.h"
#include "tests/Auralis/Support/LogCapture.h"
#include "tests/Auralis/Support/ReferenceData.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace auralis {
namespace {

    using Ids = std::vector<std::int64_t>;
    using Words = std::vector<std::string>;

    // A tokenizer that answers only the token texts it is given.
    class TableTokenizer final : public Tokenizer {
    public:
        explicit TableTokenizer(std::map<std::string, std::int64_t> table)
            : table_(std::move(table))
        {
        }
        // encode and decode return empty results; only id lookup is used by these tests.
        std::vector<std::int64_t> encode(std::string_view) const override { return {}; }
        std::string decode(const std::vector<std::int64_t>&) const override { return {}; }
        std::optional<std::int64_t> convertTokenToId(std::string_view token) const override
        {
            const auto it = table_.find(std::string(token));
            // Unknown texts give nullopt, which makes the wrapper fall back to its built-in ids.
            return it == table_.end() ? std::nullopt : std::optional(it->second);
        }
        std::optional<std::string> convertIdToToken(std::int64_t) const override
        {
            return std::nullopt;
        }

    private:
        std::map<std::string, std::int64_t> table_;
    };

    // Returns a pointer to the shared reference wrapper of the given kind.
    const WhisperTokenizerWrapper* referenceWrapper(const std::string& kind)
    {
        return &testing::referenceWrapper(kind);
    }

    TEST(WhisperTokenizerWrapper, SpecialTokensOfBothVocabularies)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto multilingual = referenceWrapper("multilingual");
        // The multilingual vocabulary yields exactly the default-constructed ids.
        EXPECT_EQ(multilingual->specialTokens(),
            SpecialTokens {}); // the fallbacks are the multilingual ids
        const auto& english = referenceWrapper("english")->specialTokens();
        // Every English id except whitespace 220 is one below its multilingual default, and
        // specialTokenBegin equals endToken in both vocabularies.
        EXPECT_EQ(english,
            (SpecialTokens { .endToken = 50256,
                .englishToken = 50258,
                .noSpeechToken = 50361,
                .noTimestampsToken = 50362,
                .specialTokenBegin = 50256,
                .startOfPreviousToken = 50360,
                .startOfTranscriptToken = 50257,
                .timeTokenBegin = 50363,
                .transcribeToken = 50358,
                .translateToken = 50357,
                .whitespaceToken = 220 }));
        // tokenizerFolder reports the folder the reference vocabulary was loaded from.
        EXPECT_EQ(
            multilingual->tokenizerFolder(), testing::referenceTokenizerFolder("multilingual"));
    }

    TEST(WhisperTokenizerWrapper, UnknownTextsFallBackAndOldNamesAreFound)
    {
        // An empty table makes every lookup fail, so all ids are defaults, in declaration order:
        // end, English, no-speech, no-timestamps, special begin, start-of-previous,
        // start-of-transcript, time begin, transcribe, translate, whitespace.
        const WhisperTokenizerWrapper none(
            std::make_unique<TableTokenizer>(std::map<std::string, std::int64_t> {}), std::nullopt);
        EXPECT_EQ(none.specialTokens(),
            (SpecialTokens {
                50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220 }));
        EXPECT_TRUE(none.allLanguageTokens().empty());
        // The wrapper was built with std::nullopt as its folder, so no folder is reported.
        EXPECT_FALSE(none.tokenizerFolder().has_value());

        // Older files name the no-speech token "<|nocaptions|>".
        const WhisperTokenizerWrapper old(
            std::make_unique<TableTokenizer>(std::map<std::string, std::int64_t> {
                { "<|endoftext|>", 50256 }, { "<|nocaptions|>", 50361 } }),
            std::nullopt);
        EXPECT_EQ(old.specialTokens().noSpeechToken, 50361);
        // An id found in the table replaces its default.
        EXPECT_EQ(old.specialTokens().endToken, 50256);
    }

    TEST(WhisperTokenizerWrapper, LanguageTokensAreDistinctAndAboveTheSpecialRange)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        // Some language names share one code (112 names to 100 codes), as the two map entries
        // below show.
        EXPECT_EQ(Constants::languages.size(), 112u);
        EXPECT_EQ(Constants::languageCodes.size(), 100u);
        EXPECT_EQ(Constants::languages.at("haitian creole"), "ht");
        EXPECT_EQ(Constants::languages.at("mandarin"), "zh");

        const auto multilingual = referenceWrapper("multilingual");
        const auto& tokens = multilingual->allLanguageTokens();
        // 99 ids, from 50259 (English) through 50357, one below the translate token 50358.
        EXPECT_EQ(tokens.size(), 99u); // no "<|yue|>" before large-v3
        EXPECT_EQ(*tokens.begin(), 50259);
        EXPECT_EQ(*tokens.rbegin(), 50357);

        // Ids at or below specialTokenBegin are left out; shared codes give one id.
        const WhisperTokenizerWrapper table(
            std::make_unique<TableTokenizer>(
                std::map<std::string, std::int64_t> { { "<|endoftext|>", 100 }, { "<|en|>", 101 },
                    { "<|zh|>", 100 }, { "<|de|>", 7 }, { "<|yue|>", 150 } }),
            std::nullopt);
        // <|zh|> at 100 equals the end token id and <|de|> at 7 is below it, so only 101 and 150
        // remain.
        EXPECT_EQ(table.allLanguageTokens(), (std::set<std::int64_t> { 101, 150 }));
    }

    // Checks word splitting on spaced text; joining each word's token list must give back the
    // input ids exactly.
    TEST(WhisperTokenizerWrapper, EnglishSplitsOnSpacesAndPunctuation)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto tokenizer = referenceWrapper("multilingual");
        struct Case {
            Ids ids;
            Words words;
        };
        const Case cases[] = {
            { tokenizer->encode(" Hello, world."), { " Hello", ",", " world", "." } },
            // " naïve" is three tokens, one word.
            { { 1667, 15487, 303, 25118 }, { " naïve", " café" } },
            // Timestamps and other special tokens stand alone.
            { { 50364, 2425, 1002, 13, 50414 },
                { "<|0.00|>", " Hello", " world", ".", "<|1.00|>" } },
            { {}, {} },
        };
        for (const auto& c : cases) {
            // Every id lands in exactly one word, so concatenating wordTokens restores the input.
            const auto split = tokenizer->splitToWordTokens(c.ids);
            EXPECT_EQ(split.words, c.words);
            Ids joined;
            for (const auto& ids : split.wordTokens) {
                joined.insert(joined.end(), ids.begin(), ids.end());
            }
            EXPECT_EQ(joined, c.ids);
        }
        const auto naive = tokenizer->splitToWordTokens({ 1667, 15487, 303, 25118 });
        // The first three ids form " naïve", and the last alone is " café".
        EXPECT_EQ(naive.wordTokens, (std::vector<Ids> { { 1667, 15487, 303 }, { 25118 } }));
    }

    TEST(WhisperTokenizerWrapper, UnspacedScriptsSplitIntoDecodableCharacterGroups)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto tokenizer = referenceWrapper("multilingual");
        // Japanese with punctuation, Chinese and Thai, none of them with spaces.
        for (const std::string text : { "こんにちは、世界。今日はいい天気ですね。",
                 "我们今天去公园散步吧", "สวัสดีครับวันนี้อากาศดี" }) {
            SCOPED_TRACE(text);
            const auto ids = tokenizer->encode(text);
            const auto split = tokenizer->splitToWordTokens(ids);
            ASSERT_EQ(split.words.size(), split.wordTokens.size());
            std::string joined;
            for (std::size_t i = 0; i < split.words.size(); ++i) {
                EXPECT_EQ(split.words[i].find("\uFFFD"), std::string::npos) << split.words[i];
                // Each group decodes to exactly its word, so no group splits a character's bytes.
                EXPECT_EQ(tokenizer->decode(split.wordTokens[i]), split.words[i]);
                joined += split.words[i];
            }
            // The words joined give back the original text exactly.
            EXPECT_EQ(joined, text);
            // Without spaces, splitting on spaces would cut only at punctuation.
            EXPECT_LT(tokenizer->splitTokensOnSpaces(ids).words.size() + 3, split.words.size());
        }
    }

    TEST(WhisperTokenizerWrapper, UndecodableBytesBecomeTheirOwnWord)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto tokenizer = referenceWrapper("multilingual");
        // Each of the eight ids here is its own word; id 246 alone decodes to the replacement
        // character and is kept as a separate word.
        const auto split
            = tokenizer->splitTokensOnUnicode({ 8404, 871, 287, 6, 246, 526, 3210, 20378 });
        EXPECT_EQ(
            split.words, (Words { " elle", " est", " l", "'", "\uFFFD", "é", "rit", "oire" }));
        // "東" is spread over 10545 251 109 in the English vocabulary. Cut after 251, the whole
        // text is " \uFFFD": the first token matches that replacement and becomes a word, while
        // 251 never completes and is dropped (rather than read past the end of the text).
        const auto& english = testing::referenceWrapper("english");
        const auto cut = english.splitTokensOnUnicode({ 10545, 251 });
        EXPECT_EQ(cut.words, (Words { " \uFFFD" }));
        EXPECT_EQ(cut.wordTokens, (std::vector<Ids> { { 10545 } }));
        const auto whole = english.splitTokensOnUnicode({ 10545, 251, 109 });
        EXPECT_EQ(whole.words, (Words { " \u6771" }));
    }

    // A code comes back only for Han, kana, Thai, Lao and Myanmar text; Hangul, Cyrillic, mostly
    // Latin text, digits with punctuation and the empty string give nullopt.
    TEST(LanguageRecognizer, ScriptsWrittenWithoutSpacesNameTheirLanguage)
    {
        struct Case {
            const char* text;
            std::optional<std::string> code;
        };
        const Case cases[] = {
            { "你好世界", "zh" },
            { "こんにちは", "ja" },
            { "日本語のテキスト", "ja" },
            { "カタカナ", "ja" },
            { "สวัสดีครับ", "th" },
            { "ສະບາຍດີ", "lo" },
            { "မင်္ဂလာပါ", "my" },
            { "Hello there", std::nullopt },
            { "안녕하세요", std::nullopt },
            { "Привет", std::nullopt },
            { "Hello 世界 with many more English words", std::nullopt },
            { "12, 34!", std::nullopt },
            { "", std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(LanguageRecognizer::dominantLanguage(c.text), c.code);
        }
    }

    TEST(TextUtilities, TrimmingSpecialTokenCharacters)
    {
        // Only a leading "<|" and a trailing "|>" are removed; inner bars stay, and "<|>" becomes
        // empty even though its bars overlap.
        EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
        EXPECT_EQ(trimmingSpecialTokenCharacters("en"), "en");
        EXPECT_EQ(trimmingSpecialTokenCharacters("<|>"), "");
        EXPECT_EQ(trimmingSpecialTokenCharacters("<|a|b|>"), "a|b");
    }

    TEST(TokenizerLoading, VariantNames)
    {
        const std::pair<ModelVariant, const char*> cases[]
            = { { ModelVariant::tiny, "openai/whisper-tiny" },
                  { ModelVariant::tinyEn, "openai/whisper-tiny.en" },
                  { ModelVariant::base, "openai/whisper-base" },
                  { ModelVariant::baseEn, "openai/whisper-base.en" },
                  { ModelVariant::small, "openai/whisper-small" },
                  { ModelVariant::smallEn, "openai/whisper-small.en" },
                  { ModelVariant::medium, "openai/whisper-medium" },
                  { ModelVariant::mediumEn, "openai/whisper-medium.en" },
                  { ModelVariant::large, "openai/whisper-large" },
                  { ModelVariant::largev2, "openai/whisper-large-v2" },
                  { ModelVariant::largev3, "openai/whisper-large-v3" } };
        // Makes sure the table lists every variant, so a new variant without a name fails here.
        ASSERT_EQ(std::size(cases), kAllModelVariants.size());
        for (const auto& [variant, name] : cases) {
            EXPECT_EQ(tokenizerNameForVariant(variant), name);
        }
    }

    // Minimal BPE tokenizer file with one vocabulary entry and <|endoftext|> as added token 1,
    // which the loading tests read back as endToken.
    constexpr const char* kTinyTokenizer
        = R"({"added_tokens": [{"id": 1, "content": "<|endoftext|>", "special": true}],
    "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})";

    class TokenizerLoadingTest : public ::testing::Test {
    protected:
        // Creates the named folder under the temporary directory and writes tokenizer.json only
        // when content is given, so nullptr makes a folder the loader should pass over.
        std::filesystem::path folder(const std::string& name, const char* tokenizerJson)
        {
            const auto path = directory_.path() / name;
            std::filesystem::create_directories(path);
            if (tokenizerJson) {
                hushnote::testing::writeFile(path / "tokenizer.json", tokenizerJson);
            }
            return path;
        }

        hushnote::testing::TemporaryDirectory directory_;
        // Collects log lines so tests can check which paths were probed.
        testing::LogCapture log_;
    };

    TEST_F(TokenizerLoadingTest, TheRepositoryFolderComesFirst)
    {
        // The base folder, its models/openai/whisper-small repository folder and an extra path all
        // hold a tokenizer; the repository folder wins.
        const auto base = folder("base", kTinyTokenizer);
        const auto repository = folder("base/models/openai/whisper-small", kTinyTokenizer);
        const auto wrapper
            = loadTokenizer(ModelVariant::small, base, { folder("extra", kTinyTokenizer) });
        EXPECT_EQ(wrapper->tokenizerFolder(), repository);
        EXPECT_TRUE(log_.contains(LogLevel::debug,
            "Checking for local tokenizer at " + (repository / "tokenizer.json").string()
                + " - found"));
        EXPECT_TRUE(
            log_.contains(LogLevel::debug, "Found local tokenizer at " + repository.string()));
        EXPECT_TRUE(log_.contains(LogLevel::info, "Loading tokenizer from " + repository.string()));
        // Id 1 comes from kTinyTokenizer, which shows the file was actually parsed.
        EXPECT_EQ(wrapper->specialTokens().endToken, 1);
    }

    TEST_F(TokenizerLoadingTest, ThenTheFolderThenTheExtraPathsInOrder)
    {
        const auto base = folder("base", kTinyTokenizer);
        // There is no repository folder under base, so base itself is used after the repository
        // check logs "not found".
        EXPECT_EQ(loadTokenizer(ModelVariant::tinyEn, base)->tokenizerFolder(), base);
        EXPECT_TRUE(log_.contains(LogLevel::debug,
            "Checking for local tokenizer at "
                + (base / "models/openai/whisper-tiny.en/tokenizer.json").string()
                + " - not found"));

        // Other tokenizer files without tokenizer.json do not count.
        const auto empty = folder("empty", nullptr);
        hushnote::testing::writeFile(empty / "vocab.json", "{}");
        const auto second = folder("second", kTinyTokenizer);
        const auto third = folder("third", kTinyTokenizer);
        // empty lacks tokenizer.json and none is bare, so second, the first extra path with a
        // file, is chosen over third.
        EXPECT_EQ(
            loadTokenizer(ModelVariant::base, empty, { folder("none", nullptr), second, third })
                ->tokenizerFolder(),
            second);
    }

    TEST_F(TokenizerLoadingTest, WithoutLocalFilesTheDownloadIsRefused)
    {
        const auto base = folder("base", nullptr);
        try {
            // Nothing local exists for medium: the loader logs a download to
            // base/models/openai/whisper-medium and throws downloadUnavailable naming the
            // repository.
            loadTokenizer(ModelVariant::medium, base, { folder("x", nullptr) });
            FAIL() << "loaded";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), TokenizerError::Kind::downloadUnavailable);
            EXPECT_NE(error.description().find("openai/whisper-medium"), std::string::npos);
        }
        EXPECT_TRUE(log_.contains(LogLevel::debug, "No tokenizer found in any local search paths"));
        EXPECT_TRUE(log_.contains(LogLevel::info,
            "Downloading tokenizer from Hub at "
                + (base / "models/openai/whisper-medium").string()));
    }

    // The broken file is what needs fixing, not a missing download.
    TEST_F(TokenizerLoadingTest, ABrokenLocalFileFailsTheLoadNamingTheFile)
    {
        // Invalid JSON in base/tokenizer.json.
        const auto base = folder("base", "{ not json");
        try {
            loadTokenizer(ModelVariant::small, base);
            FAIL() << "loaded";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), TokenizerError::Kind::malformedFile);
            // The description starts with the file path and ": "; rfind at position 0 tests for
            // that prefix.
            EXPECT_EQ(error.description().rfind((base / "tokenizer.json").string() + ": ", 0), 0u)
                << error.description();
        }
        EXPECT_TRUE(log_.containsPrefix(LogLevel::error,
            "Error loading local tokenizer: " + (base / "tokenizer.json").string()));
        // No download is attempted after the parse failure.
        EXPECT_FALSE(log_.containsPrefix(LogLevel::info, "Downloading tokenizer from Hub"));
    }

    TEST_F(TokenizerLoadingTest, TheRealVocabularyLoadsFromAModelFolder)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        // The cache folder is empty, so the reference folder given as an extra path supplies the
        // real vocabulary.
        const auto wrapper = loadTokenizer(ModelVariant::small, folder("cache", nullptr),
            { testing::referenceTokenizerFolder("multilingual") });
        EXPECT_EQ(wrapper->encode(" Hello world."), (Ids { 2425, 1002, 13 }));
        EXPECT_EQ(wrapper->decode({ 2425, 1002, 13 }), " Hello world.");
        EXPECT_EQ(wrapper->convertTokenToId("<|transcribe|>"), 50359);
        EXPECT_EQ(wrapper->convertIdToToken(50359), "<|transcribe|>");
    }

    TEST(ModelHubClient, LocalRepositoriesLieUnderTheDownloadBase)
    {
        // With an explicit base, the repository sits under base/models/<name>.
        EXPECT_EQ(ModelHubClient::localRepoLocation(
                      "openai/whisper-small", std::filesystem::path("/data")),
            std::filesystem::path("/data/models/openai/whisper-small"));
        // HF_HOME is saved first so the test can put it back at the end.
        const char* saved = std::getenv("HF_HOME");
        const std::string restore = saved ? saved : "";
        setenv("HF_HOME", "/hub", 1);
        // With no base given, HF_HOME takes the base's place.
        EXPECT_EQ(ModelHubClient::localRepoLocation("openai/whisper-tiny", std::nullopt),
            std::filesystem::path("/hub/models/openai/whisper-tiny"));
        unsetenv("HF_HOME");
        setenv("XDG_CACHE_HOME", "/cache", 1);
        // With HF_HOME unset, the default base is XDG_CACHE_HOME/huggingface.
        EXPECT_EQ(
            ModelHubClient::defaultDownloadBase(), std::filesystem::path("/cache/huggingface"));
        unsetenv("XDG_CACHE_HOME");
        if (saved) {
            setenv("HF_HOME", restore.c_str(), 1);
        }
    }

} // namespace
} // namespace auralis
