/*
 * Checks how the text decoder turns decoding options into an ordered list of logits filters, and
 * how each filter rewrites a logits array given the tokens so far. Every filter is called as
 * filterLogits(logits, tokens) and marks a token as forbidden by setting its logit to negative
 * infinity, which isForbidden detects. The options choose which filters createLogitsFilters
 * builds, and filters set on the decoder itself are added as well. The timestamp rules filter gets
 * the closest checks: where sampling begins after the prompt, how timestamps must pair and grow,
 * and when the combined timestamp probability shuts out text.
 */
#include "Auralis/Core/Text/LogitsFilter.h"

#include "Auralis/Core/TextDecoder.h"
#include "Auralis/Utilities/WhisperError.h"
#include "tests/Auralis/Support/ScriptedDecoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace auralis {
namespace {

using namespace auralis::testing;

// True only for negative infinity; a large but finite negative logit, or positive infinity, does
// not count as forbidden.
bool isForbidden(const runtime::MultiArray& logits, std::int64_t token)
{
    return std::isinf(logits.value(static_cast<std::size_t>(token))) && logits.value(static_cast<std::size_t>(token)) < 0;
}

// Logits of 0 everywhere.
runtime::MultiArray flatLogits()
{
    // Shape {1, 1, kVocabularySize} in float16, so every token id of the test vocabulary is a
    // valid index and no token is favoured before a filter runs.
    return runtime::MultiArray({1, 1, kVocabularySize}, runtime::MultiArrayDataType::float16, 0);
}

// Builds filter chains from several option sets on a multilingual scripted decoder, then checks
// their order, their fields and the validation of maxInitialTimestamp.
TEST(LogitsFilters, ChainFollowsTheOptions)
{
    ScriptedTextDecoder decoder({});
    decoder.setIsModelMultilingual(true);
    const TableTokenizer tokenizer;

    DecodingOptionsArguments suppress;
    suppress.suppressTokens = std::vector<std::int64_t>{220, 50257, 50359};
    suppress.suppressBlank = true;
    // The last integer before the tokenizer (4 here) ends up as the timestamp rules filter's
    // sampleBegin, as asserted below.
    auto filters = decoder.createLogitsFilters(DecodingOptions(suppress), 0, 4, tokenizer);
    // Blank suppression, token suppression and timestamp rules, in that order; the indexes used
    // below depend on it.
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_NE(dynamic_cast<SuppressBlankFilter*>(filters[0].get()), nullptr);
    const auto* tokens = dynamic_cast<SuppressTokensFilter*>(filters[1].get());
    ASSERT_NE(tokens, nullptr);
    // Of the three requested ids only 220 survives; 50257 and 50359 are not kept in the filter's
    // list.
    EXPECT_EQ(tokens->suppressTokens, std::vector<std::int64_t>{220});
    const auto* rules = dynamic_cast<TimestampRulesFilter*>(filters[2].get());
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->sampleBegin, 4);
    // Taken from setIsModelMultilingual(true) on the decoder.
    EXPECT_TRUE(rules->isModelMultilingual);
    // No maxInitialTimestamp was given, so no index limit is set.
    EXPECT_FALSE(rules->maxInitialTimestampIndex.has_value());

    DecodingOptionsArguments plain;
    plain.withoutTimestamps = true;
    plain.suppressBlank = false;
    plain.suppressTokens = std::vector<std::int64_t>{};
    // Turning off timestamps and blank suppression, and giving an empty list rather than leaving
    // suppressTokens unset, leaves no filter at all.
    EXPECT_TRUE(decoder.createLogitsFilters(DecodingOptions(plain), 0, 1, tokenizer).empty());

    // Seconds map to timestamp indexes in steps of 0.02 s: 1.0 s gives 50 and 30.0 s gives 1500,
    // while 0.03 s gives 1, not 2.
    const std::pair<float, std::int64_t> indexes[] = {{1.0f, 50}, {0.03f, 1}, {0.0f, 0}, {30.0f, 1500}};
    for (const auto& [seconds, index] : indexes) {
        DecodingOptionsArguments initial;
        initial.maxInitialTimestamp = seconds;
        // Default options apart from the initial timestamp, so timestamps stay on and a rules
        // filter is built.
        filters = decoder.createLogitsFilters(DecodingOptions(initial), 0, 1, tokenizer);
        // With these options the timestamp rules filter is last in the chain, so back() finds it.
        const auto* timestampRules = dynamic_cast<TimestampRulesFilter*>(filters.back().get());
        ASSERT_NE(timestampRules, nullptr);
        EXPECT_EQ(timestampRules->maxInitialTimestampIndex, index) << seconds;
    }
    // Negative values, values above 30 s, infinity and NaN are all rejected with WhisperError when
    // the chain is built.
    for (const float invalid : {-0.5f, 30.5f, INFINITY, NAN}) {
        DecodingOptionsArguments initial;
        initial.maxInitialTimestamp = invalid;
        EXPECT_THROW(decoder.createLogitsFilters(DecodingOptions(initial), 0, 1, tokenizer), WhisperError) << invalid;
    }

    // Configured extra filters come first.
    auto extra = std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{5});
    // Decoder-level filters are added even when the options ask for none, and the comparison below
    // checks it is the same shared_ptr object.
    decoder.setLogitsFilters({extra});
    filters = decoder.createLogitsFilters(DecodingOptions(plain), 0, 1, tokenizer);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0], extra);
}

// Each filter runs on fresh zero logits, so only its own rule shows in the result.
TEST(LogitsFilters, SuppressionBlankAndLanguageFilters)
{
    // Only ids 3 and 7 become negative infinity; a neighbour such as 4 keeps its zero.
    auto logits = SuppressTokensFilter({3, 7}).filterLogits(flatLogits(), {});
    EXPECT_TRUE(isForbidden(logits, 3));
    EXPECT_TRUE(isForbidden(logits, 7));
    EXPECT_FALSE(isForbidden(logits, 4));

    // With sample begin 2 the filter acts at two tokens but not at one: one token leaves the space
    // token 220 open, two tokens forbid both 220 and the end token.
    SuppressBlankFilter blank(SpecialTokens{}, 2);
    logits = blank.filterLogits(flatLogits(), {kStartOfTranscript});
    EXPECT_FALSE(isForbidden(logits, 220));
    logits = blank.filterLogits(flatLogits(), {kStartOfTranscript, kEnglish});
    EXPECT_TRUE(isForbidden(logits, 220));
    EXPECT_TRUE(isForbidden(logits, kEnd));

    // Allows only English and German; every other id, timestamps included, goes into
    // nonLanguageTokenIndexes, hence kVocabularySize - 2 entries.
    LanguageLogitsFilter language({kEnglish, kGerman}, kVocabularySize, 1);
    EXPECT_EQ(language.nonLanguageTokenIndexes.size(), static_cast<std::size_t>(kVocabularySize - 2));
    logits = language.filterLogits(flatLogits(), {kStartOfTranscript});
    EXPECT_FALSE(isForbidden(logits, kEnglish));
    EXPECT_FALSE(isForbidden(logits, kGerman));
    EXPECT_TRUE(isForbidden(logits, 100));
    EXPECT_TRUE(isForbidden(logits, kTimeBegin));
}

// Checks how sampleBeginFor finds the first sampled position, and that filtering does nothing
// before it.
TEST(TimestampRulesFilter, SampleBeginNeedsTheTaskTokenOnMultilingualModels)
{
    // The last argument is isModelMultilingual; on such models the sample begin is known only once
    // a transcribe or translate token has been seen.
    TimestampRulesFilter four(SpecialTokens{}, 4, std::nullopt, true);
    EXPECT_EQ(four.sampleBeginFor({kStartOfTranscript, kEnglish, kTranscribe}), 4);
    TimestampRulesFilter three(SpecialTokens{}, 3, std::nullopt, true);
    EXPECT_EQ(three.sampleBeginFor({kStartOfTranscript, kEnglish, kTranslate}), 3);
    // Language but no task token yet, so there is no sample begin.
    EXPECT_FALSE(three.sampleBeginFor({kStartOfTranscript, kEnglish}).has_value());
    TimestampRulesFilter english(SpecialTokens{}, 2, std::nullopt, false);
    // An English-only model returns its configured value even for an empty token list.
    EXPECT_EQ(english.sampleBeginFor({}), 2);

    // Three tokens with sample begin 4: nothing changes.
    auto logits = four.filterLogits(flatLogits(), {kStartOfTranscript, kEnglish, kTranscribe});
    EXPECT_FALSE(isForbidden(logits, kNoTimestamps));
    // With sample begin 3 only the no-timestamps token and the probability rule apply; the
    // 1501 timestamps at 0 outweigh any single text token, so text is forbidden.
    logits = three.filterLogits(flatLogits(), {kStartOfTranscript, kEnglish, kTranscribe});
    // Probability rule in numbers: 1501 timestamps at logit 0 give a log total of ln(1501) ≈ 7.31,
    // above the best text logit of 0.
    EXPECT_TRUE(isForbidden(logits, kNoTimestamps));
    EXPECT_TRUE(isForbidden(logits, 100));
    EXPECT_FALSE(isForbidden(logits, kTimeBegin));
}

// Checks that a <|startofprev|> text prompt shifts where sampling begins, and that the timestamp
// rules then act only on the sampled tokens.
TEST(TimestampRulesFilter, SampleBeginFollowsAPreviousTextPrompt)
{
    // <|startofprev|> and three words of vocabulary before the start-of-transcript sequence:
    // the sampled part begins after the task token and the timestamp, not at position 3.
    const std::vector<std::int64_t> prompt{
        kStartOfPrevious, 10, 20, 30, kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin};
    TimestampRulesFilter rules(SpecialTokens{}, static_cast<std::int64_t>(prompt.size()), std::nullopt, true);
    // With the forced eight-token prompt the configured 8 is returned, past the task token at
    // index 6.
    EXPECT_EQ(rules.sampleBeginFor(prompt), 8);
    // Without the forced prompt the model names language and task after the start token.
    TimestampRulesFilter free(SpecialTokens{}, 1, std::nullopt, true);
    // Configured as 1, but the start token sits at index 4; language and task follow it, so
    // sampling starts at 7.
    EXPECT_EQ(free.sampleBeginFor({kStartOfPrevious, 10, 20, 30, kStartOfTranscript, kGerman, kTranslate}), 7);
    // The sequence stops at the language token, so there is no task token and no sample begin.
    EXPECT_FALSE(free.sampleBeginFor({kStartOfPrevious, 10, 20, 30, kStartOfTranscript, kGerman}).has_value());

    // The rules hold after the prompt: no <|notimestamps|>, and after a text token that
    // followed the opening timestamp, no timestamp before it.
    auto sampled = prompt;
    // Sampled part: text 100, then timestamp 1.00 (kTimeBegin + 50).
    sampled.push_back(100);
    sampled.push_back(kTimeBegin + 50);
    // Right after the prompt nothing has been sampled yet, but <|notimestamps|> is already
    // forbidden.
    auto logits = rules.filterLogits(flatLogits(), prompt);
    EXPECT_TRUE(isForbidden(logits, kNoTimestamps));
    logits = rules.filterLogits(flatLogits(), sampled);
    EXPECT_TRUE(isForbidden(logits, kNoTimestamps));
    // A timestamp closing a segment is followed by a timestamp no earlier than itself (or
    // the end), never by text.
    EXPECT_TRUE(isForbidden(logits, kTimeBegin + 49));
    EXPECT_FALSE(isForbidden(logits, kTimeBegin + 50));
    EXPECT_TRUE(isForbidden(logits, 100));
}

// Runs table cases of sampled tokens after a fixed four-token prompt that ends in the opening
// timestamp, and checks which ids each state forbids and allows.
TEST(TimestampRulesFilter, KeepsTimestampsPairedAndIncreasing)
{
    const std::vector<std::int64_t> prompt{kStartOfTranscript, kEnglish, kTranscribe, kTimeBegin};
    TimestampRulesFilter rules(SpecialTokens{}, 4, std::nullopt, true);
    // Text logits favoured, so the probability rule stays out of the way.
    const auto textFavoured = [] { return makeLogits([] {
        std::map<std::int64_t, float> values;
        for (std::int64_t t = 0; t < kVocabularySize; ++t) {
            // Text at 5 and timestamps at -5: the timestamp mass is -5 + ln(1501) ≈ 2.31, below 5,
            // so the probability rule never forbids text here.
            values[t] = t < kTimeBegin ? 5.0f : -5.0f;
        }
        return values;
    }()); };

    struct Case {
        const char* name;
        std::vector<std::int64_t> sampled;
        std::vector<std::int64_t> forbidden;
        std::vector<std::int64_t> allowed;
    };
    // timestamp(seconds) gives the timestamp token for that time; t100 is 1.00 s.
    const auto t100 = timestamp(1.00);
    // In the first case the timestamp 1.00 after text 300 closes a segment. Every text id (0, 300,
    // kEnd - 1) and the earlier 0.98 are forbidden, while the end token, 1.00 itself and 1.02 stay
    // open.
    const Case cases[] = {
        {"text then a timestamp closes a segment", {timestamp(0.40), 300, t100}, {0, 300, kEnd - 1, timestamp(0.98)},
            {kEnd, t100, timestamp(1.02)}},
        {"two timestamps in a row forbid every timestamp", {300, t100, t100}, {kTimeBegin, t100, kVocabularySize - 1},
            {300, kEnd}},
        {"a single sampled timestamp must be followed by text", {t100}, {kTimeBegin, t100}, {300, kEnd}},
        {"after text the next timestamp must grow", {t100, 300}, {kTimeBegin, t100}, {timestamp(1.02), 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = prompt;
        tokens.insert(tokens.end(), c.sampled.begin(), c.sampled.end());
        // A fresh array for each case keeps the cases independent of each other.
        const auto logits = rules.filterLogits(textFavoured(), tokens);
        // <|notimestamps|> is forbidden in every case once sampling has begun.
        EXPECT_TRUE(isForbidden(logits, kNoTimestamps));
        for (const auto token : c.forbidden) {
            EXPECT_TRUE(isForbidden(logits, token)) << token;
        }
        for (const auto token : c.allowed) {
            EXPECT_FALSE(isForbidden(logits, token)) << token;
        }
    }
}

// Calls the probability rule directly on made-up logits.
TEST(TimestampRulesFilter, ProbabilityRuleComparesTheTimestampMassWithTheBestTextToken)
{
    TimestampRulesFilter rules(SpecialTokens{}, 1, std::nullopt, false);
    // One text token at 3 against 1501 timestamps at 0: log(1501) = 7.3 > 3.
    EXPECT_TRUE(rules.sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(makeLogits([] {
        std::map<std::int64_t, float> values{{100, 3.0f}};
        for (auto t = kTimeBegin; t < kVocabularySize; ++t) {
            values[t] = 0.0f;
        }
        return values;
    }())));
    // A text token at 8 wins.
    EXPECT_FALSE(rules.sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(makeLogits([] {
        // 8 is above ln(1501) ≈ 7.31, so the timestamp total loses.
        std::map<std::int64_t, float> values{{100, 8.0f}};
        for (auto t = kTimeBegin; t < kVocabularySize; ++t) {
            values[t] = 0.0f;
        }
        return values;
    }())));
    // Nothing finite: the rule does not apply.
    EXPECT_FALSE(rules.sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(makeLogits({})));
}

} // namespace
} // namespace auralis
