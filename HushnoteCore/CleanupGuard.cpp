/*
 * Checks a language model's cleanup of a dictated transcript against the raw transcript, then
 * returns the trimmed output or throws a CleanupGuardFailure. validate runs the checks in a fixed
 * order: control characters, overall length ratio, word retention (overall and per sentence),
 * added words, signs of a chatty answer (preamble, closing, new sentences, a lost question,
 * wrapping), protected tokens, and finally the caller's vocabulary. Words come from wordsOf, and
 * sentences and clauses from pieces; every Span is a UTF-16 index range into an
 * icu::UnicodeString. correctionsOf finds what the speaker took back with a cue such as ", no,".
 * Those words count as kept, and tokens inside them may vanish. The ICU patterns are compiled once
 * in a shared Patterns object.
 */
#include "HushnoteCore/CleanupGuard.h"

#include "HushnoteCore/CleanupGuardFailure.h"
#include "HushnoteCore/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

namespace hushnote {

namespace {

// URLs, e-mail addresses, numbers joined by separators ("3.50" and "1/2" are one token each),
// dotted identifiers and backticked code. The patterns are compiled case-sensitively, and each
// must survive cleanup unless it was corrected away.
constexpr std::array<std::string_view, 5> kProtectedPatterns{
    R"(\bhttps?://[^\s]+)",
    R"(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)",
    R"(\b\d+(?:[.,:/-]\d+)*\b)",
    R"(\b[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+\b)",
    "`[^`]+`",
};

// Compared after lower-casing; wordsOf drops these words, so neither the retention count nor the
// added-word count ever sees them.
constexpr std::array<std::string_view, 6> kFillerWords{"ah", "er", "erm", "hmm", "uh", "um"};

// A spoken self-correction: a cue set off by a pause mark, between a phrase and its replacement
// ("at 10.30, no, 11.00").
constexpr std::string_view kCorrectionCue
    = R"((?:[,;]|\s[-–—]|\.\.\.|…)\s*(?:no wait|no no|no|nope|sorry|i mean|or rather|rather|actually|wait|make that|correction)\b\s*[,:]?\s*)";

// What a chatting model opens with, and what it ends with.
constexpr std::string_view kPreamble
    = R"(^\W*(?:sure|certainly|of course|absolutely|okay|ok|alright|got it|here(?:'s|’s| is| are| you go| it is)|(?:the |your )?(?:cleaned|corrected|edited|formatted|reformatted)(?: up)? (?:transcript|text|version)|transcript:|i(?:'m|’m| am) (?:sorry|unable|not able)|sorry|i can(?:'t|’t|not)|as an ai|unfortunately)\b)";
constexpr std::string_view kClosing
    = R"(^\W*(?:let me know\b|(?:i )?hope (?:this|that|it) helps|feel free\b|is there anything else|anything else\b|would you like\b|do you want me to\b|if you (?:need|want|have)\b|(?:i'm |i’m |i am )?(?:happy|glad) to help|you(?:'re|’re| are) welcome|(?:sure|certainly|of course|absolutely|done|got it)\W*$))";

// A dictated question, which a cleaned transcript still asks.
constexpr std::string_view kQuestion
    = R"(^\W*(?:(?:what|who|whom|whose|where|when|why|how|which)\s+(?:is|are|was|were|do|does|did|can|could|will|would|should|many|much|long|far|old|often)\b|(?:is|are|was|were|do|does|did|can|could|would|will|should|shall|may|have|has)\s+(?:you|i|we|it|they|he|she|this|that|there)\b))";

// Half-open range [start, end) of UTF-16 code-unit indices.
struct Span {
    int32_t start = 0;
    int32_t end = 0;
    // Inclusive at both ends, so a span contains itself and any equal span.
    bool contains(const Span& other) const { return start <= other.start && other.end <= end; }
};

struct Word {
    std::string text;
    Span span;
};

// Compiled once; each use makes its own matcher, so any thread may share them.
class Patterns {
public:
    // A function-local static, built on the first call; C++ makes that initialisation thread-safe.
    static const Patterns& shared()
    {
        static const Patterns patterns;
        return patterns;
    }

    std::vector<std::unique_ptr<icu::RegexPattern>> protectedTokens;
    std::unique_ptr<icu::RegexPattern> correctionCue;
    std::unique_ptr<icu::RegexPattern> preamble;
    std::unique_ptr<icu::RegexPattern> closing;
    std::unique_ptr<icu::RegexPattern> question;

private:
    Patterns()
    {
        // protectedTokens keeps the order of kProtectedPatterns; an entry that failed to compile
        // is null, and findAll returns no match for it.
        for (const auto pattern : kProtectedPatterns) {
            protectedTokens.push_back(compile(pattern, 0));
        }
        correctionCue = compile(kCorrectionCue, UREGEX_CASE_INSENSITIVE);
        preamble = compile(kPreamble, UREGEX_CASE_INSENSITIVE);
        closing = compile(kClosing, UREGEX_CASE_INSENSITIVE);
        question = compile(kQuestion, UREGEX_CASE_INSENSITIVE);
    }

    // A pattern that does not compile stays null and is skipped.
    static std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, uint32_t flags)
    {
        UErrorCode status = U_ZERO_ERROR;
        UParseError error;
        const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, flags, error, status));
        return U_SUCCESS(status) ? std::move(compiled) : nullptr;
    }
};

icu::UnicodeString toUnicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Every non-overlapping match, left to right; empty for a null pattern or a matcher that fails to
// build. An ICU error during the search ends it with the spans found so far.
std::vector<Span> findAll(const icu::RegexPattern* pattern, const icu::UnicodeString& text)
{
    std::vector<Span> spans;
    if (!pattern) {
        return spans;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) {
        return spans;
    }
    while (matcher->find(status) && U_SUCCESS(status)) {
        spans.push_back({matcher->start(status), matcher->end(status)});
    }
    return spans;
}

// Length of the match anchored at the start of `text`, or -1.
int32_t leadingMatch(const icu::RegexPattern* pattern, const icu::UnicodeString& text)
{
    // Only the first match is checked, so this relies on the patterns being anchored with ^. For
    // example, the preamble pattern on "Sure, here" gives 4.
    const auto spans = findAll(pattern, text);
    return spans.empty() || spans.front().start != 0 ? -1 : spans.front().end;
}

// Alphabetic or any numeric code point. Punctuation splits words, so "3.50" yields "3" and "50",
// and "don't" yields "don" and "t".
bool isWordCharacter(UChar32 c)
{
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isFiller(const std::string& word)
{
    return std::find(kFillerWords.begin(), kFillerWords.end(), word) != kFillerWords.end();
}

// Each word is lower-cased on its own, so its span stays one in the original text.
std::vector<Word> wordsOf(const icu::UnicodeString& text)
{
    std::vector<Word> words;
    int32_t start = -1;
    // Closes the pending word at `end`. Filler is tested after lower-casing, so "Um" is dropped as
    // well.
    auto flush = [&](int32_t end) {
        if (start < 0) {
            return;
        }
        icu::UnicodeString word = text.tempSubStringBetween(start, end);
        // The root locale gives language-neutral lower-casing, so the result does not depend on
        // the user's locale.
        word.toLower(icu::Locale::getRoot());
        std::string utf8;
        word.toUTF8String(utf8);
        if (!isFiller(utf8)) {
            words.push_back({std::move(utf8), {start, end}});
        }
        start = -1;
    };
    // moveIndex32 steps over a whole surrogate pair, so a supplementary letter is never cut in
    // half.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (isWordCharacter(text.char32At(i))) {
            if (start < 0) {
                start = i;
            }
        } else {
            flush(i);
        }
    }
    flush(text.length());
    return words;
}

// Besides ASCII: the ideographic full stop and the full-width exclamation and question marks; the
// colon and comma sets add their full-width and ideographic forms.
bool isSentenceMark(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }
bool isColonMark(UChar32 c) { return c == ';' || c == ':' || c == 0xFF1A || c == 0xFF1B; }
bool isCommaMark(UChar32 c) { return c == ',' || c == 0x3001 || c == 0xFF0C; }

// How finely text is cut: sentences; sentences and what a colon or semicolon ends; clauses.
enum class Level { sentence, colon, clause };

// A mark ends a piece only before white space or the end: "3.50" is one number.
bool endsHere(const icu::UnicodeString& text, int32_t index, Level level)
{
    // A line feed ends a piece at every level, even without a mark.
    const UChar32 c = text.char32At(index);
    if (c == '\n') {
        return true;
    }
    const bool mark = isSentenceMark(c) || (level != Level::sentence && isColonMark(c))
        || (level == Level::clause && isCommaMark(c));
    if (!mark) {
        return false;
    }
    const int32_t next = text.moveIndex32(index, 1);
    // Marks at U+3000 and above end a piece even with no space after them, since CJK text has
    // none; an ASCII "." before "5" does not.
    return next >= text.length() || u_isUWhiteSpace(text.char32At(next)) || c >= 0x3000;
}

// Cuts `text` into consecutive spans that cover it, each including its ending mark; "Hi. Yes"
// gives [0,3) and [3,7). Trailing text without a mark forms a last span, and empty text gives
// none.
std::vector<Span> pieces(const icu::UnicodeString& text, Level level)
{
    std::vector<Span> spans;
    int32_t start = 0;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (endsHere(text, i, level)) {
            const int32_t end = text.moveIndex32(i, 1);
            spans.push_back({start, end});
            start = end;
        }
    }
    if (start < text.length()) {
        spans.push_back({start, text.length()});
    }
    return spans;
}

// The stretches of the transcript that its speaker took back with a cue, and the words inside.
struct Corrections {
    std::vector<Span> spans;
    std::vector<bool> droppable;
};

// Example "at 10.30, no, 11.00": the cue is ", no, " at [8,14). The "." in "11.00" ends nothing,
// so the replacement runs to 19 and holds "11" and "00". The clause starts at 0, with "at", "10"
// and "30" before the cue. Two words are taken, so the corrected span is [3,14), and "10", "30"
// and the cue word "no" become droppable.
Corrections correctionsOf(const icu::UnicodeString& text, const std::vector<Word>& words)
{
    Corrections result;
    // One flag per raw word, parallel to `words`.
    result.droppable.assign(words.size(), false);
    for (const auto& cue : findAll(Patterns::shared().correctionCue.get(), text)) {
        // The replacement runs to the next pause mark.
        int32_t replacementEnd = text.length();
        for (int32_t i = cue.end; i < text.length(); i = text.moveIndex32(i, 1)) {
            if (endsHere(text, i, Level::clause)) {
                replacementEnd = i;
                break;
            }
        }
        // The corrected phrase lies in the same clause as the cue's start.
        int32_t clauseStart = 0;
        for (int32_t i = cue.start - 1; i >= 0; --i) {
            if (endsHere(text, i, Level::clause)) {
                clauseStart = i + 1;
                break;
            }
        }
        std::size_t replacementWords = 0;
        std::vector<std::size_t> before;
        for (std::size_t w = 0; w < words.size(); ++w) {
            const Span& span = words[w].span;
            // A word that straddles the cue or the replacement end falls in neither group.
            if (span.start >= cue.end && span.end <= replacementEnd) {
                ++replacementWords;
            } else if (span.start >= clauseStart && span.end <= cue.start) {
                before.push_back(w);
            }
        }
        // A cue with nothing after it in its clause, or nothing before it, is not treated as a
        // correction.
        if (replacementWords == 0 || before.empty()) {
            continue;
        }
        // As many words as the replacement has: "10.30" is replaced by "11.00".
        const std::size_t taken = std::min(replacementWords, before.size());
        // Takes the last `taken` words before the cue, up to the cue's end, so the cue words
        // themselves are droppable too.
        const Span corrected{words[before[before.size() - taken]].span.start, cue.end};
        result.spans.push_back(corrected);
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (corrected.contains(words[w].span)) {
                result.droppable[w] = true;
            }
        }
    }
    return result;
}

// Copies the texts of words[from, to).
std::vector<std::string> texts(const std::vector<Word>& words, std::size_t from, std::size_t to)
{
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) {
        out.push_back(words[i].text);
    }
    return out;
}

// Indices of the words lying wholly inside `span`, in ascending order.
std::vector<std::size_t> wordsIn(const std::vector<Word>& words, const Span& span)
{
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (span.contains(words[i].span)) {
            inside.push_back(i);
        }
    }
    return inside;
}

// True when the transcript's words begin (or end) with `phrase`: a dictation may itself open
// with "Sure" or end with "let me know".
bool transcriptHolds(const std::vector<Word>& raw, const std::vector<std::string>& phrase, bool atEnd)
{
    // An empty phrase never counts as held. The comparison is on lower-cased words with filler
    // dropped, so output "Sure, here" matches a raw transcript whose first words are "sure",
    // "here".
    if (phrase.empty() || phrase.size() > raw.size()) {
        return false;
    }
    const std::size_t from = atEnd ? raw.size() - phrase.size() : 0;
    return texts(raw, from, from + phrase.size()) == phrase;
}

// True when any sentence, once trimmed, ends in "?" or opens the way the question pattern
// describes ("how many", "can you").
bool asksAQuestion(const icu::UnicodeString& text)
{
    for (const auto& sentence : pieces(text, Level::sentence)) {
        const auto piece = text.tempSubStringBetween(sentence.start, sentence.end);
        const auto trimmed = icu::UnicodeString(piece).trim();
        if ((!trimmed.isEmpty() && trimmed.char32At(trimmed.length() - 1) == '?')
            || leadingMatch(Patterns::shared().question.get(), trimmed) >= 0) {
            return true;
        }
    }
    return false;
}

// Accepts an ASCII, full-width or inverted question mark anywhere in the output.
bool hasQuestionMark(const icu::UnicodeString& text)
{
    return text.indexOf(static_cast<UChar>('?')) >= 0 || text.indexOf(static_cast<UChar>(0xFF1F)) >= 0
        || text.indexOf(static_cast<UChar>(0x00BF)) >= 0;
}

bool isQuote(UChar32 c)
{
    return c == '"' || c == '\'' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019 || c == 0x00AB
        || c == 0x00BB || c == 0x300C || c == 0x300D;
}

// Quotes, a code fence or the prompt's tags around the whole answer, which the transcript lacks.
bool isWrapped(const icu::UnicodeString& raw, const icu::UnicodeString& output)
{
    // Three tests: a code fence at either end, a transcript tag anywhere, or quotes at both ends.
    // Each counts only when the raw transcript lacks the same thing.
    const icu::UnicodeString fence("```");
    if ((output.startsWith(fence) || output.endsWith(fence)) && raw.indexOf(fence) < 0) {
        return true;
    }
    for (const char* tag : {"<transcript", "</transcript"}) {
        const icu::UnicodeString text(tag);
        if (output.indexOf(text) >= 0 && raw.indexOf(text) < 0) {
            return true;
        }
    }
    // Steps back over trailing sentence marks, so in "\"Hi.\"." the closing quote is found before
    // the final period.
    int32_t last = output.length();
    while (last > 0 && (isSentenceMark(output.char32At(output.moveIndex32(last, -1))))) {
        last = output.moveIndex32(last, -1);
    }
    // Needs at least two code units, so a lone quote is not both the opening and the closing.
    if (last < 2) {
        return false;
    }
    const UChar32 first = output.char32At(0);
    const UChar32 closing = output.char32At(output.moveIndex32(last, -1));
    const auto trimmedRaw = icu::UnicodeString(raw).trim();
    return isQuote(first) && isQuote(closing) && !(trimmedRaw.length() > 0 && isQuote(trimmedRaw.char32At(0)));
}

// A letter, digit or underscore: what continues a word.
bool continuesWord(UChar32 c)
{
    return u_isalnum(c) || c == '_';
}

// Where `word` stands in `text` as a whole word (not inside a longer one), both in NFC.
std::vector<Span> wholeWordSpans(const icu::UnicodeString& text, const icu::UnicodeString& word)
{
    std::vector<Span> spans;
    if (word.isEmpty()) {
        return spans;
    }
    // Searching again from at + 1 also finds overlapping occurrences.
    for (int32_t at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
        const int32_t end = at + word.length();
        // A boundary is not required where the word's own edge character is not a word character:
        // "C++" counts as whole in "C++11".
        const bool startsWord = at == 0 || !continuesWord(text.char32At(text.moveIndex32(at, -1)))
            || !continuesWord(word.char32At(0));
        const bool endsWord = end >= text.length() || !continuesWord(text.char32At(end))
            || !continuesWord(word.char32At(word.moveIndex32(word.length(), -1)));
        if (startsWord && endsWord) {
            spans.push_back({at, end});
        }
    }
    return spans;
}

// Falls back to the input unchanged when NFC is unavailable or normalisation fails.
icu::UnicodeString normalizedNFC(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return text;
    }
    auto normalized = nfc->normalize(text, status);
    return U_SUCCESS(status) ? normalized : text;
}

} // namespace

std::string CleanupGuard::validate(
    const std::string& raw, const std::string& cleaned, const std::vector<std::string>& vocabulary) const
{
    // The trimmed output is both what is checked and what is returned.
    const std::string output = trimWhitespace(cleaned);
    if (output.empty()) {
        throw CleanupGuardFailure::emptyOutput();
    }
    const auto rawText = toUnicode(raw);
    const auto outputText = toUnicode(output);

    // A terminal runs what follows an end-of-paste sequence; only tab and line feed may be new.
    for (int32_t i = 0; i < outputText.length(); i = outputText.moveIndex32(i, 1)) {
        const UChar32 c = outputText.char32At(i);
        if (u_charType(c) == U_CONTROL_CHAR && c != '\t' && c != '\n' && rawText.indexOf(c) < 0) {
            throw CleanupGuardFailure::controlCharacters();
        }
    }

    // The floor of 1 avoids dividing by zero for an empty transcript; a 100-grapheme transcript
    // cleaned to 150 graphemes gives a ratio of 1.5.
    const double rawLength = static_cast<double>(std::max<std::size_t>(graphemeCount(raw), 1));
    const double ratio = static_cast<double>(graphemeCount(output)) / rawLength;
    if (ratio > maximumGrowthRatio) {
        throw CleanupGuardFailure::outputTooLong();
    }
    if (ratio < minimumRetentionRatio) {
        throw CleanupGuardFailure::outputTooShort();
    }

    const auto rawWords = wordsOf(rawText);
    const auto outputWords = wordsOf(outputText);
    const auto corrections = correctionsOf(rawText, rawWords);
    // The word-level checks need words in the transcript; the wrapping, token and vocabulary
    // checks run regardless.
    if (!rawWords.empty()) {
        // What the speaker took back counts as kept whether or not the answer still has it.
        std::unordered_map<std::string, std::size_t> available;
        for (const auto& word : outputWords) {
            ++available[word.text];
        }
        std::vector<bool> kept(rawWords.size(), false);
        std::size_t retained = 0;
        for (std::size_t i = 0; i < rawWords.size(); ++i) {
            if (corrections.droppable[i]) {
                kept[i] = true;
                ++retained;
                continue;
            }
            auto found = available.find(rawWords[i].text);
            if (found != available.end() && found->second > 0) {
                --found->second;
                kept[i] = true;
                ++retained;
            }
        }
        if (static_cast<double>(retained) / static_cast<double>(rawWords.size()) < minimumMeaningfulWordRetentionRatio) {
            throw CleanupGuardFailure::tooManyWordsChanged();
        }
        // A dropped sentence hides in a long transcript's overall share.
        for (const auto& sentence : pieces(rawText, Level::sentence)) {
            const auto inside = wordsIn(rawWords, sentence);
            if (inside.size() < 3) {
                continue;
            }
            const auto keptHere = std::count_if(inside.begin(), inside.end(), [&](std::size_t w) { return kept[w]; });
            if (static_cast<std::size_t>(keptHere) * 2 < inside.size()) {
                throw CleanupGuardFailure::tooManyWordsChanged();
            }
        }
        // Raw words that were neither matched nor droppable.
        const std::size_t lost = rawWords.size() - retained;

        // Added words are counted against the transcript as changed ones are; one is always
        // allowed, so a short dictation can still gain a missing word.
        std::unordered_map<std::string, std::size_t> transcriptWords;
        for (const auto& word : rawWords) {
            ++transcriptWords[word.text];
        }
        std::vector<bool> added(outputWords.size(), false);
        std::size_t addedCount = 0;
        for (std::size_t i = 0; i < outputWords.size(); ++i) {
            auto found = transcriptWords.find(outputWords[i].text);
            if (found != transcriptWords.end() && found->second > 0) {
                --found->second;
            } else {
                added[i] = true;
                ++addedCount;
            }
        }
        // If minimumMeaningfulWordRetentionRatio were 0.75, a 20-word transcript could gain 5
        // words, and a 2-word one still 1.
        const double allowed = std::max(1.0, (1.0 - minimumMeaningfulWordRetentionRatio) * static_cast<double>(rawWords.size()));
        if (static_cast<double>(addedCount) > allowed) {
            throw CleanupGuardFailure::tooManyWordsAdded();
        }

        const auto& patterns = Patterns::shared();
        // An opening phrase such as "Here's" is tolerated only when the transcript itself begins
        // with the same words.
        const int32_t preamble = leadingMatch(patterns.preamble.get(), outputText);
        if (preamble >= 0) {
            const auto phrase = wordsOf(outputText.tempSubString(0, preamble));
            std::vector<std::string> phraseText;
            for (const auto& word : phrase) {
                phraseText.push_back(word.text);
            }
            if (!transcriptHolds(rawWords, phraseText, false)) {
                throw CleanupGuardFailure::answeredInsteadOfCleaning();
            }
        }
        const auto sentences = pieces(outputText, Level::colon);
        if (!sentences.empty()) {
            // The closing sentence: the last one that holds a word.
            for (auto it = sentences.rbegin(); it != sentences.rend(); ++it) {
                const auto inside = wordsIn(outputWords, *it);
                if (inside.empty()) {
                    continue;
                }
                const auto text = icu::UnicodeString(outputText.tempSubStringBetween(it->start, it->end)).trim();
                if (leadingMatch(patterns.closing.get(), text) >= 0) {
                    std::vector<std::string> phraseText;
                    for (const std::size_t w : inside) {
                        phraseText.push_back(outputWords[w].text);
                    }
                    if (!transcriptHolds(rawWords, phraseText, true)) {
                        throw CleanupGuardFailure::answeredInsteadOfCleaning();
                    }
                }
                break;
            }
        }
        // A sentence made mostly of new words, more than the transcript lost: an answer, not
        // a corrected word.
        for (const auto& sentence : sentences) {
            const auto inside = wordsIn(outputWords, sentence);
            const auto newHere = static_cast<std::size_t>(
                std::count_if(inside.begin(), inside.end(), [&](std::size_t w) { return added[w]; }));
            if (!inside.empty() && newHere * 2 > inside.size() && newHere > lost) {
                throw CleanupGuardFailure::answeredInsteadOfCleaning();
            }
        }
        // A dictated question must still read as one; an output without any question mark suggests
        // the model answered it.
        if (asksAQuestion(rawText) && !hasQuestionMark(outputText)) {
            throw CleanupGuardFailure::answeredInsteadOfCleaning();
        }
    }
    if (isWrapped(rawText, outputText)) {
        throw CleanupGuardFailure::answeredInsteadOfCleaning();
    }

    const auto& tokenPatterns = Patterns::shared().protectedTokens;
    // Maps each token's text to whether every one of its occurrences lies in a correction. A
    // "10.30" taken back once but said again elsewhere maps to false and must stay.
    std::map<std::string, bool> tokens;
    for (const auto& pattern : tokenPatterns) {
        for (const auto& span : findAll(pattern.get(), rawText)) {
            std::string token;
            rawText.tempSubStringBetween(span.start, span.end).toUTF8String(token);
            // A token the speaker corrected away may go; one said anywhere else may not.
            const bool corrected = std::any_of(corrections.spans.begin(), corrections.spans.end(),
                [&](const Span& correction) { return correction.contains(span); });
            auto [entry, inserted] = tokens.emplace(token, corrected);
            if (!inserted) {
                entry->second = entry->second && corrected;
            }
        }
    }
    for (const auto& [token, corrected] : tokens) {
        if (!corrected && !containsCanonically(output, token)) {
            throw CleanupGuardFailure::protectedTokenMissing(token);
        }
    }
    // The user's own words, spelt as the user spells them: one the transcript holds as a
    // whole word stays, unchanged, unless the speaker corrected it away.
    if (!vocabulary.empty()) {
        // Compared in NFC, so a composed and a decomposed spelling of the same word match.
        const auto rawNFC = normalizedNFC(rawText);
        const auto outputNFC = normalizedNFC(outputText);
        for (const auto& entry : vocabulary) {
            const auto word = normalizedNFC(toUnicode(entry));
            const auto spans = wholeWordSpans(rawNFC, word);
            if (spans.empty()) {
                continue;
            }
            // Corrections were found in the transcript as given; NFC spans match them when the
            // transcript is in NFC already, as the speech model writes it.
            const bool corrected = rawNFC == rawText
                && std::all_of(spans.begin(), spans.end(), [&](const Span& span) {
                       return std::any_of(corrections.spans.begin(), corrections.spans.end(),
                           [&](const Span& correction) { return correction.contains(span); });
                   });
            if (!corrected && wholeWordSpans(outputNFC, word).empty()) {
                throw CleanupGuardFailure::protectedTokenMissing(entry);
            }
        }
    }
    return output;
}

// Distinct tokens in sorted order, from std::set; corrections play no part here.
std::vector<std::string> CleanupGuard::protectedTokens(const std::string& text)
{
    std::set<std::string> tokens;
    const auto unicode = toUnicode(text);
    for (const auto& pattern : Patterns::shared().protectedTokens) {
        for (const auto& span : findAll(pattern.get(), unicode)) {
            std::string token;
            unicode.tempSubStringBetween(span.start, span.end).toUTF8String(token);
            tokens.insert(std::move(token));
        }
    }
    return {tokens.begin(), tokens.end()};
}

} // namespace hushnote
