/*
 * Tracks which words of a live preview successive transcription passes agree on. add shifts the
 * last pass into previous_ and splits the new text into latest_. It then grows settled_ to the
 * common prefix of the two passes, but only when the new pass still begins with the settled words.
 * settled and tentative join slices of these vectors with single spaces.
 */
#include "HushnoteCore/PreviewAgreement.h"

#include <algorithm>
#include <sstream>

namespace hushnote {

namespace {

std::string joined(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end)
{
    std::string text;
    for (auto word = begin; word != end; ++word) {
        text += (text.empty() ? "" : " ") + *word;
    }
    return text;
}

} // namespace

std::vector<std::string> PreviewAgreement::words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        result.push_back(std::move(word));
    }
    return result;
}

void PreviewAgreement::add(const std::string& text)
{
    previous_ = std::move(latest_);
    latest_ = words(text);
    // Length of the common prefix. Example: previous "a b c" and latest "a b d" give agreed 2, so
    // with nothing settled yet settled_ becomes "a b".
    const auto agreed = static_cast<std::size_t>(
        std::mismatch(previous_.begin(), previous_.end(), latest_.begin(), latest_.end()).first - previous_.begin());
    // Only a pass that still says the settled words can settle more after them.
    const bool keepsSettled = latest_.size() >= settled_.size()
        && std::equal(settled_.begin(), settled_.end(), latest_.begin());
    // settled_ only ever grows here; a shorter agreement leaves it unchanged.
    if (keepsSettled && agreed > settled_.size()) {
        settled_.assign(latest_.begin(), latest_.begin() + static_cast<std::ptrdiff_t>(agreed));
    }
}

void PreviewAgreement::reset()
{
    settled_.clear();
    previous_.clear();
    latest_.clear();
}

std::string PreviewAgreement::settled() const
{
    return joined(settled_.begin(), settled_.end());
}

std::string PreviewAgreement::tentative() const
{
    // Empty when the latest pass is no longer than the settled words, for instance after a shorter
    // pass.
    if (latest_.size() <= settled_.size()) {
        return {};
    }
    return joined(latest_.begin() + static_cast<std::ptrdiff_t>(settled_.size()), latest_.end());
}

} // namespace hushnote
