/*
 * Turns vocabulary.txt text into an ordered, duplicate-free list of entries and back, and builds
 * the decoder prompt from those entries by growing a candidate list newest first and encoding each
 * candidate in full.
 */
#include "HushnoteCore/Vocabulary.h"

#include "HushnoteCore/UnicodeText.h"

#include <algorithm>

namespace hushnote {

std::vector<std::string> Vocabulary::parse(std::string_view text)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    // The `<=` gives the text after the last line break its own pass; after a final line break
    // that pass is empty and skipped. For example, lines a, b, a give [b, a].
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto entry = trimWhitespace(text.substr(start, end - start));
        if (!entry.empty()) {
            // The later line is the newer one: an earlier copy gives way.
            std::erase(entries, entry);
            entries.push_back(std::move(entry));
        }
        start = end + 1;
    }
    return entries;
}

std::string Vocabulary::text(const std::vector<std::string>& entries)
{
    std::string result;
    for (const auto& entry : entries) {
        result += entry;
        result += '\n';
    }
    return result;
}

std::vector<std::int64_t> Vocabulary::promptTokens(
    const std::vector<std::string>& entries, const Encoder& encode, std::size_t budget)
{
    std::vector<std::int64_t> tokens;
    // Newest first; each candidate list is encoded whole, since a word's tokens can depend on
    // its neighbours.
    std::vector<const std::string*> chosen;
    // With entries A, B, C the candidates are " C", " B, C" and " A, B, C"; `tokens` keeps the
    // encoding of the last one that fit.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        chosen.push_back(&*it);
        std::string prompt;
        for (auto word = chosen.rbegin(); word != chosen.rend(); ++word) {
            prompt += prompt.empty() ? " " : ", ";
            prompt += **word;
        }
        auto encoded = encode(prompt);
        if (encoded.size() > budget) {
            break;
        }
        tokens = std::move(encoded);
    }
    return tokens;
}

} // namespace hushnote
