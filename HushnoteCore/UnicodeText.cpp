/*
 * Implements the UTF-8 text helpers by converting each input to an ICU UnicodeString, working
 * there on code points, grapheme boundaries or regular expressions, and converting the result back
 * to UTF-8. A grapheme break iterator backs counting, suffixes and boundary checks. When ICU
 * cannot create that iterator or the normaliser, callers fall back to code points or plain byte
 * matching. Each call builds its own ICU objects, so no state is kept between calls.
 */
#include "HushnoteCore/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace hushnote {

namespace {

icu::UnicodeString toUnicode(std::string_view text)
{
    // The explicit length means the view needs no terminator and embedded NUL bytes are converted
    // too; the size is cast to ICU's 32-bit length.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Returns a grapheme-cluster iterator for the root locale, already set on `text`, or nullptr when
// ICU fails, which each caller treats as a cue to fall back. The iterator keeps a reference to
// `text`, so the string must outlive it.
std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        return nullptr;
    }
    breaks->setText(text);
    return breaks;
}

} // namespace

std::size_t graphemeCount(std::string_view text)
{
    const auto unicode = toUnicode(text);
    auto breaks = characterBreaks(unicode);
    if (!breaks) {
        // Without an iterator, code points are counted instead, so a letter written with a
        // combining accent counts as two.
        return static_cast<std::size_t>(unicode.countChar32());
    }
    std::size_t count = 0;
    breaks->first();
    // Each step to the next boundary closes one cluster; an empty text has no step and gives 0.
    while (breaks->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

std::string lastGraphemes(std::string_view text, std::size_t limit)
{
    const auto unicode = toUnicode(text);
    auto breaks = characterBreaks(unicode);
    if (!breaks) {
        // Without an iterator the whole text is returned, whatever `limit` is.
        return std::string(text);
    }
    std::size_t seen = 0;
    // Walks back from the end one boundary per character. Running out of boundaries before `limit`
    // leaves `start` at 0, the whole text, and a limit of 0 leaves it at the end, giving an empty
    // string.
    int32_t start = breaks->last();
    while (seen < limit) {
        const int32_t previous = breaks->previous();
        if (previous == icu::BreakIterator::DONE) {
            break;
        }
        start = previous;
        ++seen;
    }
    return toUTF8(unicode.tempSubString(start));
}

std::string removingEscapeCharacters(std::string_view text)
{
    auto unicode = toUnicode(text);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        const UChar32 c = unicode.char32At(i);
        // Works per code point, so a C1 control is matched by its value rather than by one of its
        // UTF-8 bytes.
        if (c != 0x1B && !(c >= 0x80 && c <= 0x9F)) {
            kept.append(c);
        }
    }
    return toUTF8(kept);
}

std::string trimWhitespace(std::string_view text)
{
    const auto unicode = toUnicode(text);
    int32_t start = 0;
    int32_t end = unicode.length();
    // Both ends step by code point, so surrogate pairs are never split; text that is all white
    // space ends with start == end and gives an empty string.
    while (start < end && u_isUWhiteSpace(unicode.char32At(start))) {
        start = unicode.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(unicode.char32At(previous))) {
            break;
        }
        end = previous;
    }
    return toUTF8(unicode.tempSubStringBetween(start, end));
}

std::string lowercased(std::string_view text)
{
    auto unicode = toUnicode(text);
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

bool isValidUTF8(std::string_view text)
{
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (offset < length) {
        UChar32 c = 0;
        // U8_NEXT advances past one sequence and sets `c` negative when it is ill-formed; an empty
        // text passes.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

bool containsCanonically(std::string_view haystack, std::string_view needle)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        // Without the NFC normaliser, or when normalising fails, this falls back to a plain byte
        // search.
        return haystack.find(needle) != std::string_view::npos;
    }
    const auto text = nfc->normalize(toUnicode(haystack), status);
    const auto token = nfc->normalize(toUnicode(needle), status);
    if (U_FAILURE(status)) {
        return haystack.find(needle) != std::string_view::npos;
    }
    if (token.isEmpty()) {
        // An empty needle is contained in every text.
        return true;
    }
    auto breaks = characterBreaks(text);
    // A match counts only when it starts and ends between user-perceived characters: "e" is
    // not kept by an "é" written as e + combining accent.
    for (int32_t at = text.indexOf(token); at >= 0; at = text.indexOf(token, at + 1)) {
        // Searching again from at + 1 tries overlapping candidates, so a match rejected for
        // splitting a character does not hide a later valid one.
        const int32_t end = at + token.length();
        // Without an iterator, any match counts.
        if (!breaks || (breaks->isBoundary(at) && breaks->isBoundary(end))) {
            return true;
        }
    }
    return false;
}

std::string replacingMatches(std::string_view text, std::string_view pattern, bool caseInsensitive,
    std::string_view replacement, bool* compiled)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> regex(icu::RegexPattern::compile(
        toUnicode(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    // A pattern that fails to compile leaves the text unchanged and reports false through
    // `compiled` when one is given.
    if (U_FAILURE(status) || !regex) {
        if (compiled) {
            *compiled = false;
        }
        return std::string(text);
    }
    const auto input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        if (compiled) {
            *compiled = false;
        }
        return std::string(text);
    }
    // Escape the replacement so "$" and "\" stay literal.
    const auto raw = toUnicode(replacement);
    icu::UnicodeString literal;
    // Walking UTF-16 units is enough here, since the dollar sign and backslash are single units
    // and surrogate halves are copied as they are.
    for (int32_t i = 0; i < raw.length(); ++i) {
        const char16_t unit = raw.charAt(i);
        if (unit == u'$' || unit == u'\\') {
            literal.append(u'\\');
        }
        literal.append(unit);
    }
    // With the escapes, replaceAll sees no group references: replacing "a" by "$1" in "cat" gives
    // "c$1t".
    const auto result = matcher->replaceAll(literal, status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    if (compiled) {
        *compiled = true;
    }
    return toUTF8(result);
}

std::vector<std::string> matches(std::string_view text, std::string_view pattern)
{
    std::vector<std::string> found;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> regex(
        icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !regex) {
        return found;
    }
    const auto input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        return found;
    }
    // Each find continues after the previous match, and group(status) is the whole match; an ICU
    // failure ends the list with what was found so far.
    while (matcher->find(status) && U_SUCCESS(status)) {
        found.push_back(toUTF8(matcher->group(status)));
    }
    return found;
}

} // namespace hushnote
