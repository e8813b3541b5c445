#pragma once

#include <string>
#include <vector>

namespace hushnote {

// Which words of a live preview are settled: the prefix that two successive passes over the
// growing audio agree on (local agreement). Settled words stay settled: a later pass that
// disagrees with them changes only the words after them. Words are split at white space.
class PreviewAgreement {
public:
    // Takes the next pass's text.
    void add(const std::string& text);
    // Forgets every pass, as when the preview moves to a later window of the audio.
    void reset();

    // The settled words, joined by single spaces.
    std::string settled() const;
    // The latest pass's words after the settled ones.
    std::string tentative() const;
    std::size_t settledWordCount() const { return settled_.size(); }

    static std::vector<std::string> words(const std::string& text);

private:
    std::vector<std::string> settled_;
    std::vector<std::string> previous_;
    std::vector<std::string> latest_;
};

} // namespace hushnote
