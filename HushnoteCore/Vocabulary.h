#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hushnote {

// The words the user taught Hushnote (names, jargon, product words), as kept in vocabulary.txt:
// one entry per line, the file's order being the order they were added, so later lines are
// newer. Pure functions.
struct Vocabulary {
    using Encoder = std::function<std::vector<std::int64_t>(std::string_view)>;

    // The entries of a file's text: each line trimmed of white space, empty lines skipped, an
    // entry given twice kept only at its later (newer) line.
    static std::vector<std::string> parse(std::string_view text);
    // The file's text for `entries`: one per line, each ending in a line break.
    static std::string text(const std::vector<std::string>& entries);

    // The decoder's previous-text prompt for `entries`: the tokens of " A, B, C" where C is the
    // newest entry. The most recent entries come first for a place: entries are taken newest
    // first for as long as the whole text encodes to at most `budget` tokens, and the first
    // entry that does not fit ends the list, so older ones never displace a newer one. They
    // are written oldest first so the newest stands next to the transcript, where the model
    // heeds it most and where the decoder's own cut (it keeps the last tokens) would keep it.
    // Empty when no entry fits.
    static std::vector<std::int64_t> promptTokens(
        const std::vector<std::string>& entries, const Encoder& encode, std::size_t budget);
};

} // namespace hushnote
