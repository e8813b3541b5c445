/*
 * Checks BPETokenizer against two reference vocabularies and against small tokenizer.json
 * documents written inline. The reference tests load a "multilingual" and an "english" tokenizer
 * through the test support helpers and compare encode, decode, pre-tokenization and token–id
 * lookups with fixed id vectors. The inline documents cover merges, added tokens, pre-tokenizer
 * sequences and the refusal paths of fromJson, where each failure is a TokenizerError with the
 * expected kind and, where it matters, a description naming the bad id or file. A seeded
 * random-edit loop then checks that damaged documents either load and run or fail with
 * TokenizerError.
 */
#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Core/Text/TokenizerError.h"
#include "tests/Auralis/Support/ReferenceData.h"
#include "tests/Support/ScopedEnvironment.h"
#include "tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace auralis {
namespace {

    using Ids = std::vector<std::int64_t>;

    // Points HUSHNOTE_TEST_SOURCE_DIR at <temp>/clone/tests, so the reference lookup goes to
    // <temp>/shared/reference/tokenizer, which does not exist. The report must name that folder,
    // and asking for the directory must throw std::runtime_error.
    TEST(ReferenceData, AbsentVocabulariesAreReportedWithTheFolderLookedIn)
    {
        // A clone on its own: <clone>/tests with no ../shared beside the clone.
        hushnote::testing::TemporaryDirectory directory;
        const hushnote::testing::ScopedEnvironment source(
            "HUSHNOTE_TEST_SOURCE_DIR", (directory.path() / "clone" / "tests").string());
        const auto missing = testing::missingReferenceTokenizers();
        ASSERT_TRUE(missing);
        EXPECT_NE(missing->find((directory.path() / "shared" / "reference" / "tokenizer").string()),
            std::string::npos)
            << *missing;
        EXPECT_THROW(testing::referenceTokenizerDirectory(), std::runtime_error);
    }

    TEST(BPETokenizer, EncodesTheReferenceVectors)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        struct Case {
            const char* text;
            Ids multilingual;
            Ids english;
        };
        // Each text is encoded with both vocabularies and the ids are decoded back to the exact
        // text, pinning both directions. A leading space changes the first id (" Hello" is 2425,
        // "Hello" is 15947). Special-token markup maps to special ids that are one lower in the
        // English vocabulary, and the empty text gives no ids.
        const Case cases[] = {
            { " Hello world.", { 2425, 1002, 13 }, { 18435, 995, 13 } },
            { "Hello world.", { 15947, 1002, 13 }, { 15496, 995, 13 } },
            { " And so, my fellow Americans, ask not what your country can do for you.",
                { 400, 370, 11, 452, 7177, 6280, 11, 1029, 406, 437, 428, 1941, 393, 360, 337, 291,
                    13 },
                { 843, 523, 11, 616, 5891, 3399, 11, 1265, 407, 644, 534, 1499, 460, 466, 329, 345,
                    13 } },
            { " It's 3:45 pm, e-mail me at a.b@example.com!",
                { 467, 311, 805, 25, 8465, 23023, 11, 308, 12, 11799, 385, 412, 257, 13, 65, 31,
                    3121, 335, 781, 13, 1112, 0 },
                { 632, 338, 513, 25, 2231, 9114, 11, 304, 12, 4529, 502, 379, 257, 13, 65, 31,
                    20688, 13, 785, 0 } },
            { " naïve café — 東京", { 1667, 15487, 303, 25118, 3466, 220, 18413, 31375 },
                { 41492, 40304, 851, 10545, 251, 109, 12859, 105 } },
            { "  two  spaces\n", { 220, 732, 220, 7673, 198 }, { 220, 734, 220, 9029, 198 } },
            { " scratch that", { 8459, 300 }, { 12692, 326 } },
            { "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hi<|endoftext|>",
                { 50258, 50259, 50359, 50363, 2421, 50257 },
                { 50257, 50258, 50358, 50362, 15902, 50256 } },
            { "", {}, {} },
        };
        const auto& multilingual = testing::referenceTokenizer("multilingual");
        const auto& english = testing::referenceTokenizer("english");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(multilingual.encode(c.text), c.multilingual);
            EXPECT_EQ(english.encode(c.text), c.english);
            EXPECT_EQ(multilingual.decode(c.multilingual), c.text);
            EXPECT_EQ(english.decode(c.english), c.text);
        }
        // The two vocabularies differ in size by one, 51865 against 51864.
        EXPECT_EQ(multilingual.vocabularySize(), 51865);
        EXPECT_EQ(english.vocabularySize(), 51864);
    }

    TEST(BPETokenizer, PreTokensFollowTheGpt2Split)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto& tokenizer = testing::referenceTokenizer("multilingual");
        // The GPT-2 split keeps a leading space with the word after it, splits off "'s", and
        // separates digits from ":" and other punctuation.
        EXPECT_EQ(tokenizer.preTokenize(" It's 3:45 pm, e-mail me at a.b@example.com!"),
            (std::vector<std::string> { " It", "'s", " 3", ":", "45", " pm", ",", " e", "-", "mail",
                " me", " at", " a", ".", "b", "@", "example", ".", "com", "!" }));
        // In a run of two spaces the first stands alone so the second can lead the next word.
        EXPECT_EQ(tokenizer.preTokenize("  two  spaces\n"),
            (std::vector<std::string> { " ", " two", " ", " spaces", "\n" }));
        // U+0085 and U+000B count as white space, as in the reference tokenizers.
        EXPECT_EQ(tokenizer.preTokenize("a\u0085 b\v"),
            (std::vector<std::string> { "a", "\u0085", " b", "\v" }));
        // "example" is not a single token: its merges stop at three ids, the same three that
        // appear inside the e-mail address in the reference vectors.
        EXPECT_EQ(tokenizer.encode("example"), (Ids { 3121, 335, 781 }));
    }

    // Token texts are the vocabulary's byte-level spellings: a leading space shows as "Ġ" (220 on
    // its own), a newline as "Ċ" (198), and " café" as "ĠcafÃ©" (25118, as in the reference
    // vectors). Timestamp tokens run from <|0.00|> at 50364 to <|30.00|> at 51864, the last id, so
    // 51865 and negative ids have no token.
    TEST(BPETokenizer, TokenTextsAndIdsConvertBothWays)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto& tokenizer = testing::referenceTokenizer("multilingual");
        EXPECT_EQ(tokenizer.convertTokenToId("ĠHello"), 2425);
        EXPECT_EQ(tokenizer.convertTokenToId("Ġ"), 220);
        EXPECT_EQ(tokenizer.convertTokenToId("Ċ"), 198);
        EXPECT_EQ(tokenizer.convertTokenToId("ĠcafÃ©"), 25118);
        EXPECT_EQ(tokenizer.convertTokenToId("<|nospeech|>"), 50362);
        EXPECT_EQ(tokenizer.convertTokenToId("<|0.00|>"), 50364);
        EXPECT_EQ(tokenizer.convertTokenToId("<|30.00|>"), 51864);
        EXPECT_EQ(tokenizer.convertTokenToId("no such token"), std::nullopt);
        EXPECT_EQ(tokenizer.convertIdToToken(2425), "ĠHello");
        EXPECT_EQ(tokenizer.convertIdToToken(50259), "<|en|>");
        EXPECT_EQ(tokenizer.convertIdToToken(51865), std::nullopt);
        EXPECT_EQ(tokenizer.convertIdToToken(-1), std::nullopt);
    }

    // decode joins the bytes of consecutive tokens before reading UTF-8. A character split across
    // tokens therefore comes back whole, while bytes that cannot complete a character become
    // U+FFFD.
    TEST(BPETokenizer, DecodesWholeByteSequencesAndReplacesBrokenOnes)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto& tokenizer = testing::referenceTokenizer("multilingual");
        // Token 246 is the lone byte 0x98: it joins no neighbour into valid UTF-8.
        EXPECT_EQ(tokenizer.decode({ 8404, 871, 287, 6, 246, 526, 3210, 20378 }),
            " elle est l'\uFFFDéritoire");
        // "東" is split over tokens 10545 251 109 of the English vocabulary; alone, the pieces are
        // invalid, together they are one character.
        const auto& english = testing::referenceTokenizer("english");
        EXPECT_EQ(english.decode({ 10545, 251, 109 }), " \u6771");
        // Without its last piece the character is incomplete and becomes one U+FFFD after the
        // space. Starting mid-character gives one U+FFFD for each stray piece.
        EXPECT_EQ(english.decode({ 10545, 251 }), " \uFFFD");
        EXPECT_EQ(english.decode({ 251, 109 }), "\uFFFD\uFFFD");
        // Ids outside the vocabulary decode to nothing.
        EXPECT_EQ(tokenizer.decode({ -5, 51865, 1 << 30 }), "");
        // An unknown id between two known ones is skipped, and its neighbours still decode.
        EXPECT_EQ(tokenizer.decode({ 2425, 999999, 1002 }), " Hello world");
        // The empty vocabulary entry 50256 of the multilingual file decodes to nothing too.
        EXPECT_EQ(tokenizer.decode({ 50256 }), "");
    }

    // Text in several scripts, control characters, emoji and invalid bytes must round-trip.
    // Requiring every id to stay below 50257, the first special id in this vocabulary, checks that
    // plain text never yields a special token.
    TEST(BPETokenizer, RoundTripsArbitraryText)
    {
        AURALIS_REQUIRE_REFERENCE_TOKENIZERS();
        const auto& tokenizer = testing::referenceTokenizer("multilingual");
        const std::string texts[] = {
            "Grüße aus Köln, 12.5 % mehr!",
            "Привет, мир. Это тест.",
            "こんにちは、世界。日本語のテキストです。",
            "สวัสดีครับ ภาษาไทย",
            "Tabs\tand\r\nnewlines\n\n  and emoji 🎉👍🏽",
            std::string("bytes \xff\xfe are not text"),
        };
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            const auto ids = tokenizer.encode(text);
            for (const auto id : ids) {
                ASSERT_LT(id, 50257) << "no special token inside plain text";
            }
            // The bytes 0xFF and 0xFE cannot be decoded back, so that text is expected with each
            // replaced by U+FFFD. Every other text must come back unchanged.
            const auto expected
                = text.find('\xff') == std::string::npos ? text : "bytes \uFFFD\uFFFD are not text";
            EXPECT_EQ(tokenizer.decode(ids), expected);
        }
        // A long word stays linear in its length.
        const std::string long_word(20000, 'a');
        EXPECT_EQ(tokenizer.decode(tokenizer.encode(long_word)), long_word);
    }

    TEST(BPETokenizer, SmallTokenizerOfItsOwn)
    {
        // Bytes a, b, c; merges "a b" then "ab c"; one added token; merges as pairs.
        const auto tokenizer = BPETokenizer::fromJson(R"({
        "added_tokens": [{"id": 10, "content": "<|x|>", "special": true}],
        "normalizer": null,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
        "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "Ġ": 5},
                  "merges": [["a", "b"], "ab c"]}
    })");
        EXPECT_EQ(tokenizer->encode("abcab"), (Ids { 4, 3 }));
        // The added token is matched as a whole and emitted as 10. " a" becomes Ġ then a, ids 5
        // and 0, because no merge joins them.
        EXPECT_EQ(tokenizer->encode("ab<|x|>c a"), (Ids { 3, 10, 2, 5, 0 }));
        EXPECT_EQ(tokenizer->decode({ 4, 10, 5, 3 }), "abc<|x|> ab");
        // The size is the highest id plus one (10, from the added token), not the number of
        // entries, so id 7 is a gap with no token and decodes to nothing.
        EXPECT_EQ(tokenizer->vocabularySize(), 11);
        EXPECT_EQ(tokenizer->convertIdToToken(7), std::nullopt); // a gap in the ids
        EXPECT_EQ(tokenizer->decode({ 7 }), "");
        // Bytes the vocabulary cannot spell are left out; their neighbours still merge.
        EXPECT_EQ(tokenizer->encode("azb"), (Ids { 3 }));

        // Split isolates each digit, then the byte-level step adds a prefix space to every piece.
        // "a12" therefore encodes as Ġa (4), Ġ 1 (3, 0) and Ġ 2 (3, 1), since only "Ġ a" has a
        // merge.
        const auto prefixed = BPETokenizer::fromJson(R"({
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "[0-9]"}, "behavior": "Isolated", "invert": false},
            {"type": "ByteLevel", "add_prefix_space": true, "use_regex": false}]},
        "model": {"type": "BPE", "vocab": {"1": 0, "2": 1, "a": 2, "Ġ": 3, "Ġa": 4}, "merges": ["Ġ a"]}
    })");
        // Every piece the byte-level step sees gets its prefix space.
        EXPECT_EQ(prefixed->preTokenize("a12"), (std::vector<std::string> { " a", " 1", " 2" }));
        EXPECT_EQ(prefixed->encode("a12"), (Ids { 4, 3, 0, 3, 1 }));
        // A piece that already starts with a space gets no second one.
        EXPECT_EQ(prefixed->preTokenize(" a"), (std::vector<std::string> { " a" }));
    }

    TEST(BPETokenizer, MalformedOrUnsupportedFilesFailToLoad)
    {
        struct Case {
            const char* name;
            const char* json;
            TokenizerError::Kind kind;
        };
        // Structural damage is malformedFile: bad JSON, wrong types, negative or 2^32 ids, merges
        // naming unknown tokens or without exactly two parts, and an added token with no id. Valid
        // JSON that asks for something not implemented is unsupportedFeature: another model type,
        // a normalizer, a Metaspace pre-tokenizer, a regex that will not compile, lstrip or byte
        // fallback.
        const Case cases[] = {
            { "not json", "{\"model\": ", TokenizerError::Kind::malformedFile },
            { "top level array", "[1, 2]", TokenizerError::Kind::malformedFile },
            { "no model", R"({"added_tokens": []})", TokenizerError::Kind::malformedFile },
            { "vocab not an object", R"({"model": {"type": "BPE", "vocab": [], "merges": []}})",
                TokenizerError::Kind::malformedFile },
            { "id not an integer",
                R"({"model": {"type": "BPE", "vocab": {"a": "zero"}, "merges": []}})",
                TokenizerError::Kind::malformedFile },
            { "negative id", R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})",
                TokenizerError::Kind::malformedFile },
            { "huge id", R"({"model": {"type": "BPE", "vocab": {"a": 4294967296}, "merges": []}})",
                TokenizerError::Kind::malformedFile },
            { "no merges", R"({"model": {"type": "BPE", "vocab": {"a": 0}}})",
                TokenizerError::Kind::malformedFile },
            { "merge outside vocab",
                R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
                TokenizerError::Kind::malformedFile },
            { "merge of one token",
                R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})",
                TokenizerError::Kind::malformedFile },
            { "merge of three",
                R"({"model": {"type": "BPE", "vocab": {"a": 0, "aa": 1}, "merges": [["a", "a", "a"]]}})",
                TokenizerError::Kind::malformedFile },
            { "added token without id",
                R"({"added_tokens": [{"content": "x"}], "model": {"type": "BPE", "vocab": {}, "merges": []}})",
                TokenizerError::Kind::malformedFile },
            { "word piece model", R"({"model": {"type": "WordPiece", "vocab": {}}})",
                TokenizerError::Kind::unsupportedFeature },
            { "normalizer",
                R"({"normalizer": {"type": "NFC"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
                TokenizerError::Kind::unsupportedFeature },
            { "metaspace",
                R"({"pre_tokenizer": {"type": "Metaspace"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
                TokenizerError::Kind::unsupportedFeature },
            { "bad regex",
                R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
                TokenizerError::Kind::unsupportedFeature },
            { "lstrip token",
                R"({"added_tokens": [{"id": 0, "content": "x", "lstrip": true}], "model": {"type": "BPE", "vocab": {}, "merges": []}})",
                TokenizerError::Kind::unsupportedFeature },
            { "byte fallback",
                R"({"model": {"type": "BPE", "byte_fallback": true, "vocab": {}, "merges": []}})",
                TokenizerError::Kind::unsupportedFeature },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            try {
                BPETokenizer::fromJson(c.json);
                ADD_FAILURE() << "loaded";
            } catch (const TokenizerError& error) {
                EXPECT_EQ(error.kind(), c.kind) << error.description();
                // Every error, whatever its kind, reports the type name "Auralis.TokenizerError".
                EXPECT_EQ(error.typeName(), "Auralis.TokenizerError");
            }
        }
    }

} // namespace
} // namespace auralis

namespace auralis {
namespace {

    // A small edit must not make the load allocate for ids nobody uses: ids past the model's
    // vocabulary are refused, whether plain or added, before anything is sized by them.
    TEST(BPETokenizer, IdsBeyondTheVocabularyAreRefused)
    {
        // Builds a document with plain token "b" at plainId and added token "<|x|>" at addedId, so
        // each case moves one id.
        const auto tokenizerJson = [](std::int64_t plainId, std::int64_t addedId) {
            return R"({"added_tokens": [{"id": )" + std::to_string(addedId)
                + R"(, "content": "<|x|>", "special": true}],
                "model": {"type": "BPE", "vocab": {"a": 0, "b": )"
                + std::to_string(plainId) + R"(}, "merges": []}})";
        };
        struct Case {
            const char* name;
            std::string json;
            std::optional<std::int64_t> vocabularySize;
            std::optional<std::string> refusedId;
        };
        // With the model's size 51865, id 51864 is the last one allowed, and 51865 is refused
        // whether plain or added. Without a size, 300000000 is still refused, and the refused id
        // must appear in the description.
        const Case cases[] = {
            { "within the model", tokenizerJson(1, 51864), 51865, std::nullopt },
            { "plain id at the model's size", tokenizerJson(51865, 2), 51865, "51865" },
            { "added id at the model's size", tokenizerJson(1, 51865), 51865, "51865" },
            { "huge id, model unknown", tokenizerJson(300'000'000, 2), std::nullopt, "300000000" },
            { "huge added id, model unknown", tokenizerJson(1, 300'000'000), std::nullopt,
                "300000000" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            try {
                // The second argument is the model's vocabulary size, or nullopt when it is
                // unknown.
                const auto tokenizer = BPETokenizer::fromJson(c.json, c.vocabularySize);
                EXPECT_FALSE(c.refusedId) << "loaded";
            } catch (const TokenizerError& error) {
                ASSERT_TRUE(c.refusedId) << error.description();
                EXPECT_EQ(error.kind(), TokenizerError::Kind::malformedFile);
                EXPECT_NE(error.description().find(*c.refusedId), std::string::npos)
                    << error.description();
            }
        }

        // The file is named, so the user knows which one to replace.
        hushnote::testing::TemporaryDirectory directory;
        // fromFolder reads tokenizer.json from the folder. Its error description must begin with
        // that file's path: rfind from position 0 returns 0 only for a prefix match.
        hushnote::testing::writeFile(
            directory.path() / "tokenizer.json", tokenizerJson(300'000'000, 2));
        try {
            BPETokenizer::fromFolder(directory.path(), 51865);
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.description().rfind((directory.path() / "tokenizer.json").string(), 0), 0u)
                << error.description();
        }
    }

    TEST(BPETokenizer, RandomlyDamagedFilesFailCleanly)
    {
        // The valid document uses added tokens, a split-then-byte-level sequence and both merge
        // forms, so random edits can reach each of those parser paths.
        const std::string valid
            = R"({"added_tokens": [{"id": 6, "content": "<|x|>", "special": true, "lstrip": false}],
        "normalizer": null,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "\\d"}, "behavior": "Isolated", "invert": false},
            {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true}]},
        "decoder": {"type": "ByteLevel"},
        "model": {"type": "BPE", "dropout": null, "vocab": {"a": 0, "b": 1, "ab": 2, "Ġ": 3, "1": 4, "Ġa": 5},
                  "merges": ["a b", ["Ġ", "a"]]}})";
        // The undamaged document must load, so any failure below comes from the edits.
        ASSERT_NO_THROW(BPETokenizer::fromJson(valid));
        const std::string alphabet = "{}[]\":,0123456789-ab \\<|>ĠnulltrueRegexBPE";
        // A fixed seed for the xorshift generator makes the 2000 rounds the same on every run, so
        // a failing damage pattern can be reproduced.
        std::uint64_t state = 0x9e3779b97f4a7c15ULL;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        int loaded = 0;
        for (int round = 0; round < 2000; ++round) {
            std::string damaged = valid;
            // Each round applies one to four edits at random byte offsets: replace a byte with one
            // from the alphabet, erase one to eight bytes, or insert one byte. The alphabet is
            // indexed by byte, so "Ġ" can be inserted as one of its bytes alone.
            const int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits; ++e) {
                const auto at = next() % damaged.size();
                switch (next() % 3) {
                case 0:
                    damaged[at] = alphabet[next() % alphabet.size()];
                    break;
                case 1:
                    damaged.erase(at, 1 + next() % 8);
                    break;
                default:
                    damaged.insert(at, 1, alphabet[next() % alphabet.size()]);
                    break;
                }
            }
            // A damaged document must either throw TokenizerError or load a tokenizer that encodes
            // text with an added token and an invalid byte, and decodes negative, gap and huge
            // ids, all without any other exception.
            try {
                const auto tokenizer = BPETokenizer::fromJson(damaged);
                ++loaded;
                const auto ids = tokenizer->encode("ab a1 <|x|>b\xff");
                tokenizer->decode(ids);
                tokenizer->decode({ -1, 0, 1, 2, 3, 4, 5, 6, 7, 1000000 });
            } catch (const TokenizerError&) {
                // the expected outcome for most damage
            }
        }
        // Some damage leaves a loadable file (a changed id, say), so both outcomes were exercised.
        EXPECT_GT(loaded, 0);
        EXPECT_LT(loaded, 2000);
    }

} // namespace
} // namespace auralis
