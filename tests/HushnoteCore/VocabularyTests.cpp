#include "HushnoteCore/Vocabulary.h"

#include "Auralis/Core/Text/BPETokenizer.h"
#include "tests/Support/WhisperCheckpoint.h"

#include <gtest/gtest.h>

namespace hushnote {
namespace {

TEST(Vocabulary, ParsesOneEntryPerLineKeepingTheNewerOfTwoCopies)
{
    EXPECT_EQ(Vocabulary::parse("  Hushnote \n\nPostgreSQL\r\n\tKubernetes\nHushnote\n   \n"),
        (std::vector<std::string>{"PostgreSQL", "Kubernetes", "Hushnote"}));
    EXPECT_TRUE(Vocabulary::parse("").empty());
    EXPECT_EQ(Vocabulary::parse("last line without a break"), std::vector<std::string>{"last line without a break"});
    const std::vector<std::string> entries{"Hushnote", "Jane Doe", "k8s"};
    EXPECT_EQ(Vocabulary::text(entries), "Hushnote\nJane Doe\nk8s\n");
    EXPECT_EQ(Vocabulary::parse(Vocabulary::text(entries)), entries);
}

TEST(Vocabulary, PromptTakesTheNewestEntriesThatFitAndWritesThemOldestFirst)
{
    // One token per character, so sizes are easy to count.
    const Vocabulary::Encoder characters = [](std::string_view text) {
        std::vector<std::int64_t> tokens;
        for (const char c : text) {
            tokens.push_back(static_cast<unsigned char>(c));
        }
        return tokens;
    };
    const auto asText = [](const std::vector<std::int64_t>& tokens) {
        return std::string(tokens.begin(), tokens.end());
    };
    const std::vector<std::string> entries{"oldest", "Alpha", "Beta", "Gamma"};

    EXPECT_EQ(asText(Vocabulary::promptTokens(entries, characters, 1000)), " oldest, Alpha, Beta, Gamma");
    // " Beta, Gamma" is 12 characters; adding Alpha would make 19.
    EXPECT_EQ(asText(Vocabulary::promptTokens(entries, characters, 18)), " Beta, Gamma");
    // A newer entry that does not fit is not displaced by a shorter older one.
    EXPECT_EQ(asText(Vocabulary::promptTokens({"a", "a very long newest entry"}, characters, 10)), "");
    EXPECT_TRUE(Vocabulary::promptTokens({}, characters, 100).empty());

    // With Whisper's byte-level tokenizer the words are encoded with their leading space.
    const auto tokenizer = auralis::BPETokenizer::fromJson(testing::whisperTestTokenizerJson(51865));
    const Vocabulary::Encoder whisper = [&tokenizer](std::string_view text) { return tokenizer->encode(text); };
    const auto tokens = Vocabulary::promptTokens({"the cat", "Hushnote"}, whisper, 111);
    EXPECT_EQ(tokens, tokenizer->encode(" the cat, Hushnote"));
    EXPECT_EQ(tokenizer->decode(tokens), " the cat, Hushnote");
}

} // namespace
} // namespace hushnote
