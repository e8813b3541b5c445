#pragma once

#include <string>
#include <vector>

namespace hushnote {

// Accepts or rejects one provider's output against the transcript it was given. A plain
// value; validate() is pure and may run on any thread. Logs nothing.
class CleanupGuard {
public:
    CleanupGuard(double maximumGrowthRatio, double minimumRetentionRatio, double minimumMeaningfulWordRetentionRatio)
        : maximumGrowthRatio(maximumGrowthRatio)
        , minimumRetentionRatio(minimumRetentionRatio)
        , minimumMeaningfulWordRetentionRatio(minimumMeaningfulWordRetentionRatio)
    {
    }

    // Returns `cleaned` trimmed of white space, or throws CleanupGuardFailure with the first
    // verdict in check order: empty, new control characters, too long, too short, too many
    // words changed (overall, or most of one sentence), too many words added, an answer or
    // comment instead of the transcript (assistant preamble or closing offer, a sentence of new
    // words, a question turned into a statement, quotes, fences or tags around it all), missing
    // token. What the transcript corrects itself ("at 10.30, no, 11.00") may be dropped: its
    // words count as kept and its tokens are not protected. `vocabulary` (the user's words) adds
    // protected tokens: each entry the transcript holds as a whole word must stand in the
    // output as a whole word, spelt exactly so (missing token otherwise).
    std::string validate(
        const std::string& raw, const std::string& cleaned, const std::vector<std::string>& vocabulary = {}) const;

    // The sorted, duplicate-free web addresses, e-mail addresses, numbers, dotted identifiers
    // and code spans of `text`.
    static std::vector<std::string> protectedTokens(const std::string& text);

    // Characters (user-perceived) of output per character of transcript.
    double maximumGrowthRatio;
    double minimumRetentionRatio;
    // Share of the transcript's meaningful words that must survive.
    double minimumMeaningfulWordRetentionRatio;
};

} // namespace hushnote
