#include "HushnoteCore/SpokenCorrectionNormalizer.h"

#include "HushnoteCore/UnicodeText.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace hushnote {

namespace {

// The phrase, optionally led by "actually". Where it counts is decided around the match.
constexpr const char* kPhrase = R"(\b(?:actually\s*,?\s*)?scratch\s+that\b)";

bool isSentenceMark(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }
bool isClauseMark(UChar32 c) { return c == ',' || c == ';' || c == ':'; }
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c); }

// A mark ends a sentence (or, with `clauses`, a clause) only before white space or the end:
// the dot of "3.50" ends nothing. A line break always ends one.
bool endsAt(const icu::UnicodeString& text, int32_t index, bool clauses)
{
    const UChar32 c = text.char32At(index);
    if (c == '\n') {
        return true;
    }
    if (!isSentenceMark(c) && !(clauses && isClauseMark(c))) {
        return false;
    }
    const int32_t next = text.moveIndex32(index, 1);
    return next >= text.length() || isSpace(text.char32At(next));
}

// Where the piece ended by the mark at `mark` begins, and the index of the mark before it
// (-1 at the start of the text).
struct PieceStart {
    int32_t start = 0;
    int32_t boundary = -1;
    bool boundaryIsSentence = true;
};

PieceStart pieceBefore(const icu::UnicodeString& text, int32_t mark, bool clauses)
{
    PieceStart piece;
    for (int32_t i = mark; i > 0;) {
        i = text.moveIndex32(i, -1);
        if (endsAt(text, i, clauses)) {
            piece.boundary = i;
            piece.boundaryIsSentence = !isClauseMark(text.char32At(i));
            piece.start = text.moveIndex32(i, 1);
            break;
        }
    }
    while (piece.start < mark && isSpace(text.char32At(piece.start))) {
        piece.start = text.moveIndex32(piece.start, 1);
    }
    return piece;
}

// Applies every "scratch that" that stands as a correction, left to right: its own sentence
// or clause, followed by a pause mark or the end. It takes back the sentence or clause before
// it; anywhere else ("I scratch that spot") it is an ordinary verb and stays.
icu::UnicodeString applyCorrections(icu::UnicodeString text)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPhrase), UREGEX_CASE_INSENSITIVE, error, status));
    if (U_FAILURE(status)) {
        return text;
    }
    int32_t from = 0;
    while (from <= text.length()) {
        status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
        if (U_FAILURE(status) || !matcher->find(from, status) || U_FAILURE(status)) {
            break;
        }
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);

        int32_t after = end;
        while (after < text.length() && isSpace(text.char32At(after)) && text.char32At(after) != '\n') {
            after = text.moveIndex32(after, 1);
        }
        const bool atEnd = after >= text.length() || text.char32At(after) == '\n';
        const UChar32 next = atEnd ? 0 : text.char32At(after);
        if (!atEnd && !isSentenceMark(next) && !isClauseMark(next)) {
            from = end;
            continue;
        }
        int32_t before = start;
        bool lineBreak = false;
        while (before > 0 && isSpace(text.char32At(text.moveIndex32(before, -1)))) {
            before = text.moveIndex32(before, -1);
            lineBreak = lineBreak || text.char32At(before) == '\n';
        }
        const UChar32 previous = before > 0 ? text.char32At(text.moveIndex32(before, -1)) : 0;
        const bool opensText = before == 0;
        const bool opensSentence = !opensText && (lineBreak || isSentenceMark(previous));
        const bool opensClause = !opensText && !opensSentence && isClauseMark(previous);
        if (!opensText && !opensSentence && !opensClause) {
            from = end;
            continue;
        }

        // What follows the phrase: a comma and its space go with it; a sentence mark goes too,
        // unless the removed clause sat inside a sentence that the mark still ends.
        int32_t removalEnd = atEnd ? after : text.moveIndex32(after, 1);
        while (removalEnd < text.length() && isSpace(text.char32At(removalEnd)) && text.char32At(removalEnd) != '\n') {
            removalEnd = text.moveIndex32(removalEnd, 1);
        }
        int32_t removalStart = start;
        if (opensSentence && !lineBreak) {
            removalStart = pieceBefore(text, text.moveIndex32(before, -1), false).start;
        } else if (opensClause) {
            const auto clause = pieceBefore(text, text.moveIndex32(before, -1), true);
            removalStart = clause.start;
            if (!clause.boundaryIsSentence && clause.boundary >= 0 && (atEnd || isSentenceMark(next))) {
                removalStart = clause.boundary;
                removalEnd = after;
            }
        }

        const bool joinsWords = removalStart > 0 && removalEnd < text.length()
            && !isSpace(text.char32At(text.moveIndex32(removalStart, -1))) && !isSpace(text.char32At(removalEnd))
            && !isSentenceMark(text.char32At(removalEnd)) && !isClauseMark(text.char32At(removalEnd));
        text.replace(removalStart, removalEnd - removalStart, joinsWords ? icu::UnicodeString(" ") : icu::UnicodeString());
        from = removalStart;
    }
    return text;
}

} // namespace

std::string SpokenCorrectionNormalizer::normalize(const std::string& text)
{
    std::string current;
    applyCorrections(icu::UnicodeString::fromUTF8(text)).toUTF8String(current);
    current = replacingMatches(current, "[ \\t]{2,}", false, " ");
    return trimWhitespace(current);
}

} // namespace hushnote
