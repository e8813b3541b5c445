/*
 * Adapts a general tokenizer to Whisper: the constructor resolves the special-token ids and
 * language tokens once, the text operations forward to the wrapped tokenizer, and
 * splitToWordTokens groups ids into words for word timing. Splitting first cuts at complete
 * characters by decoding a growing group of tokens. For languages written with spaces, it then
 * merges those pieces into words at leading spaces, special tokens and lone punctuation.
 * loadTokenizer searches the local repository path, the given folder and any extra paths in that
 * order, and builds a BPE tokenizer from the first one holding tokenizer.json. When none has the
 * file, it calls the hub download, which always throws.
 */
#include "Auralis/Core/Text/WhisperTokenizerWrapper.h"

#include "Auralis/Core/Constants.h"
#include "Auralis/Core/Text/BPETokenizer.h"
#include "Auralis/Core/Text/LanguageRecognizer.h"
#include "Auralis/Core/Text/TokenizerError.h"
#include "Auralis/Utilities/Logging.h"
#include "Auralis/Utilities/UTF8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>

namespace auralis {
namespace {

    bool isWhiteSpace(char32_t c)
    {
        // ICU's White_Space property covers more than the ASCII space, for example U+00A0.
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    }

    // True when `text` trimmed of white space is exactly one punctuation character.
    bool isLonePunctuation(std::string_view text)
    {
        // Trimming works on code points, so a multi-byte mark such as "。" still counts as one
        // character.
        auto codePoints = utf8::decodeLossy(text);
        const auto first = std::find_if_not(codePoints.begin(), codePoints.end(), isWhiteSpace);
        // base() of the reverse iterator points one past the last non-space code point; first <
        // last rules out text that is all white space.
        const auto last
            = std::find_if_not(codePoints.rbegin(), codePoints.rend(), isWhiteSpace).base();
        // u_ispunct tests ICU's P* categories, so " ," is lone punctuation while ",," and a
        // currency sign such as "$" are not.
        return first < last && last - first == 1 && u_ispunct(static_cast<UChar32>(*first));
    }

} // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(
    std::unique_ptr<Tokenizer> tokenizer, std::optional<std::filesystem::path> folder)
    : tokenizer_(std::move(tokenizer))
    , tokenizerFolder_(std::move(folder))
{
    // The texts are tried in order and the first id found wins; the fixed fallback id is used only
    // when the tokenizer knows none of them.
    auto lookup = [&](std::initializer_list<const char*> texts, std::int64_t fallback) {
        for (const char* text : texts) {
            if (const auto id = tokenizer_->convertTokenToId(text)) {
                return *id;
            }
        }
        return fallback;
    };
    // specialTokenBegin takes the end-of-text id, so the splits below treat every id at or above
    // end-of-text as special.
    specialTokens_ = SpecialTokens {
        .endToken = lookup({ "<|endoftext|>" }, 50257),
        .englishToken = lookup({ "<|en|>" }, 50259),
        .noSpeechToken = lookup({ "<|nospeech|>", "<|nocaptions|>" }, 50362),
        .noTimestampsToken = lookup({ "<|notimestamps|>" }, 50363),
        .specialTokenBegin = lookup({ "<|endoftext|>" }, 50257),
        .startOfPreviousToken = lookup({ "<|startofprev|>" }, 50361),
        .startOfTranscriptToken = lookup({ "<|startoftranscript|>" }, 50258),
        .timeTokenBegin = lookup({ "<|0.00|>" }, 50364),
        .transcribeToken = lookup({ "<|transcribe|>" }, 50359),
        .translateToken = lookup({ "<|translate|>" }, 50358),
        .whitespaceToken = lookup({ " " }, 220),
    };
    // Only ids above specialTokenBegin are kept, so a code whose "<|code|>" resolves to an
    // ordinary token is not taken as a language token.
    for (const auto& [name, code] : Constants::languages) {
        if (const auto id = tokenizer_->convertTokenToId("<|" + code + "|>");
            id && *id > specialTokens_.specialTokenBegin) {
            allLanguageTokens_.insert(*id);
        }
    }
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(std::string_view text) const
{
    return tokenizer_->encode(text);
}

std::string WhisperTokenizerWrapper::decode(const std::vector<std::int64_t>& tokens) const
{
    return tokenizer_->decode(tokens);
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(std::string_view token) const
{
    return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const
{
    return tokenizer_->convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(
    const std::vector<std::int64_t>& tokenIds) const
{
    // Language detection sees only ordinary tokens, so the text of timestamp and control tokens
    // cannot sway it.
    std::vector<std::int64_t> ordinary;
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(ordinary),
        [&](std::int64_t id) { return id < specialTokens_.specialTokenBegin; });
    const auto language = LanguageRecognizer::dominantLanguage(decode(ordinary));
    static constexpr std::string_view kWithoutSpaces[] = { "zh", "ja", "th", "lo", "my", "yue" };
    // The listed codes are for scripts written without spaces between words. When no language is
    // detected, the text is split on spaces.
    if (language
        && std::find(std::begin(kWithoutSpaces), std::end(kWithoutSpaces), *language)
            != std::end(kWithoutSpaces)) {
        return splitTokensOnUnicode(tokenIds);
    }
    return splitTokensOnSpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(
    const std::vector<std::int64_t>& tokenIds) const
{
    WordTokens result;
    // Empty input returns empty lists without decoding anything.
    if (tokenIds.empty()) {
        return result;
    }
    const auto fullText = utf8::decodeLossy(decode(tokenIds));
    std::vector<std::int64_t> current;
    std::size_t offset = 0;
    for (const auto id : tokenIds) {
        current.push_back(id);
        const auto decoded = decode(current);
        const auto codePoints = utf8::decodeLossy(decoded);
        const auto replacement = codePoints.find(utf8::kReplacementCharacter);
        // A replacement the whole text also has at this place is real (an undecodable byte);
        // elsewhere it means the character continues in the next token.
        const bool complete = replacement == std::u32string::npos
            || (offset + replacement < fullText.size()
                && fullText[offset + replacement] == utf8::kReplacementCharacter);
        if (complete) {
            result.words.push_back(decoded);
            result.wordTokens.push_back(std::move(current));
            current.clear();
            // offset counts the code points of fullText already consumed. This relies on the
            // pieces' decodings concatenating to the full decoding.
            offset += codePoints.size();
        }
    }
    return result;
}

WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(
    const std::vector<std::int64_t>& tokenIds) const
{
    const auto pieces = splitTokensOnUnicode(tokenIds);
    WordTokens result;
    for (std::size_t i = 0; i < pieces.words.size(); ++i) {
        const auto& text = pieces.words[i];
        const auto& ids = pieces.wordTokens[i];
        // Every piece holds at least one id, so front() is valid.
        const bool special = ids.front() >= specialTokens_.specialTokenBegin;
        const bool startsWithSpace = !text.empty() && text.front() == ' ';
        // The empty check lets the first piece start a word even without a leading space: pieces "
        // Hello", ",", " wor", "ld" become " Hello", ",", " world".
        if (special || startsWithSpace || isLonePunctuation(text) || result.words.empty()) {
            result.words.push_back(text);
            result.wordTokens.push_back(ids);
        } else {
            result.words.back() += text;
            auto& last = result.wordTokens.back();
            last.insert(last.end(), ids.begin(), ids.end());
        }
    }
    return result;
}

std::string tokenizerNameForVariant(ModelVariant variant)
{
    switch (variant) {
    case ModelVariant::tiny:
        return "openai/whisper-tiny";
    case ModelVariant::tinyEn:
        return "openai/whisper-tiny.en";
    case ModelVariant::base:
        return "openai/whisper-base";
    case ModelVariant::baseEn:
        return "openai/whisper-base.en";
    case ModelVariant::small:
        return "openai/whisper-small";
    case ModelVariant::smallEn:
        return "openai/whisper-small.en";
    case ModelVariant::medium:
        return "openai/whisper-medium";
    case ModelVariant::mediumEn:
        return "openai/whisper-medium.en";
    case ModelVariant::large:
        return "openai/whisper-large";
    case ModelVariant::largev2:
        return "openai/whisper-large-v2";
    case ModelVariant::largev3:
        return "openai/whisper-large-v3";
    }
    // Reached only for a value outside the listed enumerators.
    return "openai/whisper-tiny";
}

std::filesystem::path ModelHubClient::defaultDownloadBase()
{
    // HF_HOME is used as the base itself, with no "huggingface" appended. Unset or empty variables
    // fall through, and /tmp stands in for a missing HOME.
    if (const char* home = std::getenv("HF_HOME"); home && *home) {
        return home;
    }
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        return std::filesystem::path(cache) / "huggingface";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".cache" / "huggingface";
}

std::filesystem::path ModelHubClient::localRepoLocation(
    const std::string& repositoryName, const std::optional<std::filesystem::path>& downloadBase)
{
    // value_or evaluates its argument first, so the environment is read even when a base is given.
    return downloadBase.value_or(defaultDownloadBase()) / "models" / repositoryName;
}

void ModelHubClient::download(
    const std::string& repositoryName, const std::filesystem::path& localLocation)
{
    throw TokenizerError(TokenizerError::Kind::downloadUnavailable,
        "The tokenizer files of " + repositoryName
            + " were not found locally and downloading them is not supported;"
              " put tokenizer.json in the model folder or in "
            + localLocation.string());
}

std::unique_ptr<WhisperTokenizerWrapper> loadTokenizer(ModelVariant variant,
    const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool /*useBackgroundSession*/,
    std::optional<std::int64_t> vocabularySize)
{
    const auto name = tokenizerNameForVariant(variant);
    // The name contains a slash, so the repository folder sits two levels below "models".
    const auto repository = ModelHubClient::localRepoLocation(name, tokenizerFolder);

    // Candidate order sets priority; a repeated path is only checked twice.
    std::vector<std::filesystem::path> candidates { repository };
    if (tokenizerFolder) {
        candidates.push_back(*tokenizerFolder);
    }
    candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<std::filesystem::path> localFolder;
    for (const auto& candidate : candidates) {
        const auto file = candidate / "tokenizer.json";
        // With the error_code overload, a permission or I/O failure counts as "not found" and does
        // not throw.
        std::error_code error;
        const bool found = std::filesystem::is_regular_file(file, error);
        Logging::debug("Checking for local tokenizer at " + file.string() + " - "
            + (found ? "found" : "not found"));
        if (found) {
            localFolder = candidate;
            Logging::debug("Found local tokenizer at " + candidate.string());
            break;
        }
    }
    if (!localFolder) {
        Logging::debug("No tokenizer found in any local search paths");
    }

    if (localFolder) {
        Logging::info("Loading tokenizer from " + localFolder->string());
        // A file that exists but fails to load is logged and rethrown; later candidates are not
        // tried.
        try {
            return std::make_unique<WhisperTokenizerWrapper>(
                BPETokenizer::fromFolder(*localFolder, vocabularySize), localFolder);
        } catch (const TokenizerError& error) {
            Logging::error("Error loading local tokenizer: " + error.description());
            throw;
        }
    }
    Logging::info("Downloading tokenizer from Hub at " + repository.string());
    // download is [[noreturn]] and always throws, so control never reaches the end of this
    // function without a return.
    ModelHubClient::download(name, repository);
}

} // namespace auralis
