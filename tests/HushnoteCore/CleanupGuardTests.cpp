/*
 * Tests CleanupGuard, which accepts or refuses a cleaned version of a dictated transcript against
 * the raw text, and CleanupGuardFailure, the error it throws to say why. One shared guard judges
 * every table; verdict turns its throw-or-return into an optional so each case only compares the
 * failure kind. The cases pin the thresholds at their edges, which check is reported when several
 * fail, how characters and words are counted across scripts and normal forms, which tokens are
 * protected, and when a spoken correction lets a token drop.
 */
#include "HushnoteCore/CleanupGuard.h"
#include "HushnoteCore/CleanupGuardFailure.h"
#include "HushnoteCore/SpokenCorrectionNormalizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>

namespace hushnote {
namespace {

// The tables show what the numbers bound: output length at most 1.75 and at least 0.35 times the
// transcript's, and at least 0.7 of its meaningful words kept.
const CleanupGuard kGuard(1.75, 0.35, 0.7);

// The verdict for one pair, or nullopt when accepted.
std::optional<CleanupGuardFailure> verdict(const std::string& raw, const std::string& cleaned)
{
    // validate returns the accepted text, which is discarded here; tests that need it call kGuard
    // directly.
    try {
        kGuard.validate(raw, cleaned);
        return std::nullopt;
    } catch (const CleanupGuardFailure& failure) {
        return failure;
    }
}

// Returns count copies of unit; a count of zero or less gives an empty string.
std::string repeat(const std::string& unit, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

TEST(CleanupGuardFailure, CasesCarryTheirTextsAndCodes)
{
    const struct {
        CleanupGuardFailure failure;
        int code;
        const char* text;
    } cases[] = {
        {CleanupGuardFailure::protectedTokenMissing("10:30"), 0, "Cleanup removed protected token: 10:30"},
        {CleanupGuardFailure::emptyOutput(), 1, "Cleanup returned no text"},
        {CleanupGuardFailure::outputTooLong(), 2, "Cleanup expanded the transcript too much"},
        {CleanupGuardFailure::outputTooShort(), 3, "Cleanup removed too much transcript content"},
        {CleanupGuardFailure::tooManyWordsChanged(), 4, "Cleanup changed too many transcript words"},
        {CleanupGuardFailure::tooManyWordsAdded(), 5, "Cleanup added too many words to the transcript"},
        {CleanupGuardFailure::answeredInsteadOfCleaning(), 6,
            "Cleanup answered or commented instead of cleaning the transcript"},
        {CleanupGuardFailure::controlCharacters(), 7,
            "Cleanup returned control characters the transcript does not hold"},
    };
    // Codes follow the order of the kinds from 0 to 7, and the type name and error domain are the
    // same string for every kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.failure.code(), c.code);
        EXPECT_EQ(c.failure.description(), c.text);
        EXPECT_EQ(c.failure.typeName(), "HushnoteCore.CleanupGuardFailure");
        EXPECT_EQ(c.failure.domain(), "HushnoteCore.CleanupGuardFailure");
    }
    // Equality includes the token, so two protectedTokenMissing failures match only when they name
    // the same text.
    EXPECT_EQ(CleanupGuardFailure::protectedTokenMissing("a"), CleanupGuardFailure::protectedTokenMissing("a"));
    EXPECT_FALSE(CleanupGuardFailure::protectedTokenMissing("a") == CleanupGuardFailure::protectedTokenMissing("b"));
}

TEST(CleanupGuard, VerdictsFollowTheThresholdsAndCheckOrder)
{
    using Kind = CleanupGuardFailure::Kind;
    // 100 characters with one meaningful word, so only the length checks can decide.
    const std::string hundred = "ok" + repeat(".", 98);
    // With the 100-character transcript, 175 cleaned characters is 1.75 times and passes while 176
    // fails; 35 is 0.35 times and passes while 34 fails. An empty transcript still accepts one
    // character but not two. For words, 2 of 3 kept is 0.67, below 0.7, while 3 of 4 is 0.75 and
    // passes.
    const struct {
        const char* name;
        std::string raw;
        std::string cleaned;
        std::optional<Kind> expected;
    } cases[] = {
        {"only white space", "hello", " \n \n ", Kind::emptyOutput},
        {"only white space, empty transcript", "", "\n  \n", Kind::emptyOutput},
        {"175 of 100 passes", hundred, "ok" + repeat(".", 173), std::nullopt},
        {"176 of 100 is too long", hundred, "ok" + repeat(".", 174), Kind::outputTooLong},
        {"35 of 100 passes", hundred, "ok" + repeat(".", 33), std::nullopt},
        {"34 of 100 is too short", hundred, "ok" + repeat(".", 32), Kind::outputTooShort},
        {"empty transcript accepts one character", "", "a", std::nullopt},
        {"empty transcript refuses two", "", "ab", Kind::outputTooLong},
        {"too long wins over a dropped number", "meet at 10:30", "Meet at half past ten in the morning.",
            Kind::outputTooLong},
        {"the the cat keeps 2 of 3 words", "the the cat", "The cat.", Kind::tooManyWordsChanged},
        {"the the cat sat keeps 3 of 4", "the the cat sat", "The cat sat.", std::nullopt},
        {"filler-only transcript skips the word check", "um, uh", "Okay.", std::nullopt},
        {"fillers are not counted as lost", "um so we ship it", "So we ship it.", std::nullopt},
        {"10:30 rewritten as 10.30", "meet at 10:30", "Meet at 10.30.", Kind::protectedTokenMissing},
        {"address keeps its trailing comma", "see https://example.com/a, then go",
            "See https://example.com/a, then go.", std::nullopt},
        {"address loses its trailing comma", "see https://example.com/a, then go",
            "See https://example.com/a then go.", Kind::protectedTokenMissing},
        {"code span kept", "run `make all` now", "Run `make all` now.", std::nullopt},
        {"code span lost", "run `make all` now", "Run make all now.", Kind::protectedTokenMissing},
        // A family emoji is 5 code points and 18 bytes but one character: 7 of 5 passes.
        {"emoji count as one character", "ok ok", "ok ok \U0001F468\u200D\U0001F469\u200D\U0001F467", std::nullopt},
        // e + combining acute is one character, and so is x with six marks: 6 of 6 characters
        // passes (13 of 7 code points would not).
        {"combining marks count with their base", "cafe\u0301 x",
            "cafe\u0301 x\u0301\u0301\u0301\u0301\u0301\u0301", std::nullopt},
        {"Cyrillic words are compared lower-cased", "привет мир", "Привет, мир.", std::nullopt},
        {"Cyrillic words replaced", "привет мир", "Hello world.", Kind::tooManyWordsChanged},
        // Full lower-casing turns a final capital sigma into the final form.
        {"Greek final sigma", "οδός", "ΟΔΌΣ.", std::nullopt},
        {"Han characters are words", "東京 大阪 名古屋", "東京, 大阪, 京都.", Kind::tooManyWordsChanged},
        {"Arabic-Indic digits are protected", "room ٣٤ is on floor two now", "Room 34 is on floor two now.",
            Kind::protectedTokenMissing},
        {"NFD output keeps an NFC token", "see https://example.com/caf\u00e9 now",
            "See https://example.com/cafe\u0301 now.", std::nullopt},
        {"NFC output keeps an NFD token", "see https://example.com/cafe\u0301 now",
            "See https://example.com/caf\u00e9 now.", std::nullopt},
        {"a dropped accent loses the token", "see https://example.com/caf\u00e9 now",
            "See https://example.com/cafe now.", Kind::protectedTokenMissing},
        {"tokens are case-sensitive", "edit Config.yaml please", "Edit config.yaml please.",
            Kind::protectedTokenMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verdict(c.raw, c.cleaned);
        // ASSERT ends the case when accepted and refused disagree, so the kind comparison below
        // runs only when both sides hold a failure; the message prints the failure text or
        // accepted.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? result->description() : "accepted");
        if (result) {
            EXPECT_EQ(result->kind(), *c.expected) << result->description();
        }
    }
}

TEST(CleanupGuard, RefusesAddedWordsChatterAndAnswers)
{
    using Kind = CleanupGuardFailure::Kind;
    const std::string deadline = "please send the signed contract to the legal team by 5 pm";
    // The 12-word deadline may gain three words but not four, and the 4-word dictation one but not
    // two. An acknowledgement, preamble, answer or offer is refused unless the transcript itself
    // holds it, as the sure and let me know cases show.
    const struct {
        const char* name;
        std::string raw;
        std::string cleaned;
        std::optional<Kind> expected;
    } cases[] = {
        {"appended acknowledgement", deadline, "Please send the signed contract to the legal team by 5 PM. Sure!",
            Kind::answeredInsteadOfCleaning},
        {"one added word is a correction", deadline, "Please send the signed contract over to the legal team by 5 PM.",
            std::nullopt},
        {"three added words on twelve", deadline,
            "Please send the signed new contract to the whole legal team by 5 PM today.", std::nullopt},
        {"four added words on twelve", deadline,
            "Please send the signed new contract to the whole legal team by 5 PM today, thanks.",
            Kind::tooManyWordsAdded},
        {"a short dictation may gain one word", "send the file monday", "Send the file on Monday.", std::nullopt},
        {"but not two", "send the file monday", "Send the file on Monday, please.", Kind::tooManyWordsAdded},
        {"answer after a dictated question", "what is the capital of france", "What is the capital of France? Paris.",
            Kind::answeredInsteadOfCleaning},
        {"question answered as a statement", "what is the capital of france", "The capital of France is Paris.",
            Kind::answeredInsteadOfCleaning},
        {"assistant preamble", deadline, "Here you go: Please send the signed contract to the legal team by 5 PM.",
            Kind::answeredInsteadOfCleaning},
        {"a dictation that opens with sure keeps it", "sure send the contract to the legal team",
            "Sure, send the contract to the legal team.", std::nullopt},
        {"closing offer", deadline, "Please send the signed contract to the legal team by 5 PM. Anything else?",
            Kind::answeredInsteadOfCleaning},
        {"a dictation that ends with an offer keeps it", "the file is attached let me know if it works",
            "The file is attached. Let me know if it works.", std::nullopt},
        {"one changed word is not a new sentence", "thanks for the help. by", "Thanks for the help. Bye.",
            std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verdict(c.raw, c.cleaned);
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? result->description() : "accepted");
        if (result) {
            EXPECT_EQ(result->kind(), *c.expected) << result->description();
        }
    }
}

TEST(CleanupGuard, WhatTheTranscriptCorrectsItselfMayBeDropped)
{
    using Kind = CleanupGuardFailure::Kind;
    const struct {
        const char* name;
        std::string raw;
        std::string cleaned;
        std::optional<Kind> expected;
    } cases[] = {
        {"time corrected with no", "meet at 10.30, no, 11.00", "Meet at 11.00.", std::nullopt},
        {"the replacement must stay", "meet at 10.30, no, 11.00", "Meet at 10.30.", Kind::protectedTokenMissing},
        {"amount corrected with sorry", "the total is 240 euros, sorry, 420 euros", "The total is 420 euros.",
            std::nullopt},
        {"corrected with I mean", "call me at 5, I mean 6 tonight", "Call me at 6 tonight.", std::nullopt},
        {"without a cue the guard holds", "meet at 10.30 and 11.00", "Meet at 11.00.", Kind::tooManyWordsChanged},
        {"a number said again elsewhere stays protected", "room 12 is free, no, room 14, and bring 12 chairs",
            "Room 14 is free, and bring chairs.", Kind::protectedTokenMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verdict(c.raw, c.cleaned);
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? result->description() : "accepted");
        if (result) {
            EXPECT_EQ(result->kind(), *c.expected) << result->description();
        }
    }
}

TEST(CleanupGuard, RefusesNewControlCharacters)
{
    using Kind = CleanupGuardFailure::Kind;
    const std::string raw = "paste this into the terminal";
    // An escape sequence, a bare carriage return and the C1 control U+009B are all new to the
    // output and refused; tab and newline pass, and so does a carriage return the transcript
    // already holds.
    EXPECT_EQ(verdict(raw, "Paste this into the terminal.\x1b[201~\nrm -rf ~\n")->kind(), Kind::controlCharacters);
    EXPECT_EQ(verdict(raw, "Paste this\r into the terminal.")->kind(), Kind::controlCharacters);
    EXPECT_EQ(verdict(raw, "Paste this into the \u009b1mterminal.")->kind(), Kind::controlCharacters);
    EXPECT_FALSE(verdict(raw, "Paste this\tinto the terminal.\n"));
    EXPECT_FALSE(verdict("column\tone\rtwo", "Column\tone\rtwo."));
}

// Every dictation of the adversarial set: the good answer passes, every bad one is refused.
TEST(CleanupGuard, AdversarialDictations)
{
    // HUSHNOTE_CLEANUP_FIXTURE is a path macro; the JSON holds at least 30 cases, each with a
    // transcript, one good answer and bad answers keyed by what each does wrong.
    std::ifstream file(HUSHNOTE_CLEANUP_FIXTURE);
    ASSERT_TRUE(file) << HUSHNOTE_CLEANUP_FIXTURE;
    const auto fixture = nlohmann::json::parse(file);
    ASSERT_GE(fixture.at("cases").size(), 30u);
    for (const auto& entry : fixture.at("cases")) {
        const std::string name = entry.at("name");
        // The guard judges what the providers received: the transcript after spoken corrections.
        const std::string raw = SpokenCorrectionNormalizer::normalize(entry.at("transcript"));
        const auto good = verdict(raw, entry.at("good"));
        // gtest evaluates the streamed message only when the expectation fails, so good is
        // dereferenced only when it holds a failure.
        EXPECT_FALSE(good) << name << ": good answer refused: " << good->description();
        for (const auto& [kind, answer] : entry.at("bad").items()) {
            // A bad answer may be refused with any failure kind; only refusal is required.
            EXPECT_TRUE(verdict(raw, answer)) << name << ": accepted a model that " << kind;
        }
    }
}

TEST(CleanupGuard, TheUsersVocabularyIsProtected)
{
    // "naïve" with a precomposed ï; the output of one case spells it as i + combining diaeresis.
    const std::vector<std::string> vocabulary{"Hushnote", "PostgreSQL", "Go", "na\xC3\xAFve"};
    // An entry is protected only where it stands as a whole word in the transcript and must
    // reappear with the same case; another Unicode normal form still counts as kept, and a speaker
    // correction releases an entry like any token.
    const struct {
        const char* name;
        const char* raw;
        const char* cleaned;
        std::optional<std::string> missing;
    } cases[] = {
        {"kept", "um so the new Hushnote build talks to PostgreSQL over the local socket now",
            "So the new Hushnote build talks to PostgreSQL over the local socket now.", std::nullopt},
        {"respelt", "so the new Hushnote build talks to PostgreSQL over the local socket now",
            "So the new Hush note build talks to PostgreSQL over the local socket now.", "Hushnote"},
        {"case changed", "so the new Hushnote build talks to PostgreSQL over the local socket now",
            "So the new Hushnote build talks to Postgresql over the local socket now.", "PostgreSQL"},
        {"only inside a longer word in the output", "we moved the whole backend to Go last week after the review",
            "We moved the whole backend to Gopher last week after the review.", "Go"},
        {"inside a longer word in the transcript it is not the entry", "we have gone home early today after the review",
            "We have gone home early today after the review.", std::nullopt},
        {"the same word in another normal form", "this is a na\xC3\xAFve plan for the launch of the new app",
            "This is a nai\xCC\x88ve plan for the launch of the new app.", std::nullopt},
        {"corrected away by the speaker", "we ship the new backend on Go, no, on Rust next week after the review",
            "We ship the new backend on Rust next week after the review.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CleanupGuardFailure> failure;
        try {
            kGuard.validate(c.raw, c.cleaned, vocabulary);
        } catch (const CleanupGuardFailure& error) {
            failure = error;
        }
        if (c.missing) {
            ASSERT_TRUE(failure.has_value());
            // The failure must name the vocabulary entry itself.
            EXPECT_EQ(*failure, CleanupGuardFailure::protectedTokenMissing(*c.missing));
        } else {
            EXPECT_FALSE(failure.has_value()) << (failure ? failure->description() : "");
        }
    }
    // Without a vocabulary the same respelling passes: the entry is what protects the word.
    EXPECT_NO_THROW(kGuard.validate("so the new Hushnote build talks to PostgreSQL over the local socket now",
        "So the new Hush note build talks to PostgreSQL over the local socket now."));
}

TEST(CleanupGuard, AcceptedTextIsTrimmedAndTheFirstMissingTokenInSortedOrderIsNamed)
{
    // On success validate returns the cleaned text with surrounding spaces and newlines trimmed.
    EXPECT_EQ(kGuard.validate("so we ship it", "\n  So we ship it.\n"), "So we ship it.");
    const auto missing = verdict("meet at 10:30", "Meet at 10.30.");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Cleanup removed protected token: 10:30");

    // Both numbers are dropped; "12" sorts before "9".
    const auto first = verdict("please call 9 and then 12 and ok thanks", "please call nine and then twelve and ok thanks");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->token(), "12");
}

TEST(CleanupGuard, ProtectedTokensAreSortedUniqueAndMayOverlap)
{
    // One text covers each token kind: an e-mail address also yields its local part and its
    // domain, the URL keeps its trailing comma and also yields its host, the decimal-comma amount
    // and the dashed date stay whole, and the repeated 10:30 appears once. Byte order puts digits
    // first, then the backtick ahead of lowercase letters.
    const auto tokens = CleanupGuard::protectedTokens(
        "Mail bob.smith@example.org or see https://x.io/a?b=1, at 10:30 on 2024-05-01 and 3,50 "
        "euros; edit config.yaml, run `make all`, at 10:30 again");
    const std::vector<std::string> expected{"1", "10:30", "2024-05-01", "3,50", "`make all`",
        "bob.smith", "bob.smith@example.org", "config.yaml", "example.org", "https://x.io/a?b=1,", "x.io"};
    EXPECT_EQ(tokens, expected);
    // Plain words with nothing to protect give an empty list.
    EXPECT_TRUE(CleanupGuard::protectedTokens("nothing to keep here").empty());
}

} // namespace
} // namespace hushnote
