/*
 * Parses and validates the speech model catalogue JSON. parse checks the top-level object, then
 * hands each model to parseEntry, which hands each file to parseFile. Every broken rule throws
 * invalidCatalog with a message naming the model or file. Once all entries parse, parse rejects
 * names or ids shared across entries and calls defaultEntry, so a missing default model fails at
 * load time. load reads a file and prefixes its path to any parse failure; location chooses which
 * file to read.
 */
#include "HushnoteCore/SpeechModelCatalog.h"

#include "HushnoteCore/SpeechModelDownloadError.h"

#include "Foundation/FileIO.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace hushnote {

namespace {

// Every validation failure in this file goes through here, so all of them surface as
// SpeechModelDownloadError::invalidCatalog.
[[noreturn]] void invalid(const std::string& detail) { throw SpeechModelDownloadError::invalidCatalog(detail); }

bool isLowerHex(const std::string& text, std::size_t length)
{
    // Only digits and lower-case a to f pass. optionalDigest lowers its text before calling this;
    // the revision check does not, so an upper-case revision fails.
    return text.size() == length
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names that end up in file-system paths and URLs: letters, digits and "._-", not starting with
// a dot.
bool isSafeName(const std::string& text)
{
    // The character test admits no slash, so a name is always a single path component. Banning a
    // leading dot keeps out "." and "..", and the length is capped at 128.
    return !text.empty() && text.front() != '.' && text.size() <= 128
        && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                   || c == '-';
           });
}

std::string requireString(const nlohmann::json& object, const char* key, const std::string& where)
{
    // `object` must already be a JSON object. `where` prefixes the message, e.g. `small: "id" is
    // missing or not a string`.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        invalid(where + ": \"" + key + "\" is missing or not a string");
    }
    return it->get<std::string>();
}

std::optional<std::string> optionalDigest(const nlohmann::json& object, const char* key, std::size_t length, const std::string& where)
{
    const auto it = object.find(key);
    // An absent key and an explicit null both mean that no digest is pinned.
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        invalid(where + ": \"" + key + "\" is not a string");
    }
    auto text = it->get<std::string>();
    // Lower-cased before the check, so an upper-case digest is accepted and stored in lower case.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!isLowerHex(text, length)) {
        invalid(where + ": \"" + key + "\" is not " + std::to_string(length) + " hexadecimal digits");
    }
    return text;
}

SpeechModelFile parseFile(const nlohmann::json& json, const std::string& model)
{
    if (!json.is_object()) {
        invalid(model + ": a file entry is not an object");
    }
    SpeechModelFile file;
    file.path = requireString(json, "path", model);
    // Message prefix for this file, e.g. "small/config.json".
    const std::string where = model + "/" + file.path;
    if (!isSafeName(file.path)) {
        invalid(where + ": file path must be a plain file name");
    }
    // size may be absent or null. A negative or non-integer number is rejected.
    if (const auto size = json.find("size"); size != json.end() && !size->is_null()) {
        if (!size->is_number_integer() || size->get<std::int64_t>() < 0) {
            invalid(where + ": \"size\" is not a byte count");
        }
        file.size = size->get<std::int64_t>();
    }
    file.sha256 = optionalDigest(json, "sha256", 64, where);
    file.gitBlobSha1 = optionalDigest(json, "gitBlobSha1", 40, where);
    // Unlike size, an explicit null for lfs is rejected because null is not a boolean; absent
    // keeps false.
    if (const auto lfs = json.find("lfs"); lfs != json.end()) {
        if (!lfs->is_boolean()) {
            invalid(where + ": \"lfs\" is not true or false");
        }
        file.lfs = lfs->get<bool>();
    }
    return file;
}

SpeechModelEntry parseEntry(const nlohmann::json& json)
{
    if (!json.is_object()) {
        invalid("a model entry is not an object");
    }
    SpeechModelEntry entry;
    // The prefix is the generic "model" because the entry's name is not yet known.
    entry.name = requireString(json, "name", "model");
    if (!isSafeName(entry.name)) {
        invalid("model name \"" + entry.name + "\" may only hold letters, digits, '.', '_' and '-'");
    }
    entry.id = requireString(json, "id", entry.name);
    if (!isSafeName(entry.id)) {
        invalid(entry.name + ": id \"" + entry.id + "\" may only hold letters, digits, '.', '_' and '-'");
    }
    entry.repository = requireString(json, "repository", entry.name);
    // Splits at the first slash, so a second slash falls into the name part and fails isSafeName.
    // Exactly one slash is allowed, as in "openai/whisper-small".
    const auto slash = entry.repository.find('/');
    if (slash == std::string::npos || !isSafeName(entry.repository.substr(0, slash))
        || !isSafeName(entry.repository.substr(slash + 1))) {
        invalid(entry.name + ": repository \"" + entry.repository + "\" is not of the form owner/name");
    }
    entry.revision = requireString(json, "revision", entry.name);
    if (!isLowerHex(entry.revision, 40)) {
        invalid(entry.name + ": revision must be a full 40-digit commit hash in lower case");
    }
    // Absent keeps the default of true.
    if (const auto multilingual = json.find("multilingual"); multilingual != json.end()) {
        if (!multilingual->is_boolean()) {
            invalid(entry.name + ": \"multilingual\" is not true or false");
        }
        entry.multilingual = multilingual->get<bool>();
    }
    // Absent keeps 0.
    if (const auto parameters = json.find("parameters"); parameters != json.end()) {
        if (!parameters->is_number_integer() || parameters->get<std::int64_t>() < 0) {
            invalid(entry.name + ": \"parameters\" is not a count");
        }
        entry.parameters = parameters->get<std::int64_t>();
    }
    const auto files = json.find("files");
    if (files == json.end() || !files->is_array()) {
        invalid(entry.name + ": \"files\" is missing or not a list");
    }
    // Holds every file path of this entry, for both the duplicate check and the required-file
    // check below.
    std::set<std::string> seen;
    for (const auto& file : *files) {
        entry.files.push_back(parseFile(file, entry.name));
        if (!seen.insert(entry.files.back().path).second) {
            invalid(entry.name + ": " + entry.files.back().path + " is listed twice");
        }
    }
    // Each entry must list all three of these files.
    for (const char* required : {"config.json", "model.safetensors", "tokenizer.json"}) {
        if (!seen.contains(required)) {
            invalid(entry.name + ": the files lack " + std::string(required));
        }
    }
    return entry;
}

} // namespace

std::int64_t SpeechModelEntry::knownDownloadBytes() const
{
    // A file with no known size adds nothing, so the sum undercounts whenever any size is missing.
    std::int64_t total = 0;
    for (const auto& file : files) {
        total += file.size.value_or(0);
    }
    return total;
}

// e.g. "whisper/openai_whisper-small".
std::filesystem::path SpeechModelEntry::relativeInstallPath() const { return std::filesystem::path("whisper") / id; }

const SpeechModelEntry* SpeechModelCatalog::find(const std::string& name) const
{
    for (const auto& entry : models) {
        // Matches either name or id, and the first match in catalogue order wins. parse keeps
        // names and ids unique across all entries, so a parsed catalogue has at most one match.
        if (entry.name == name || entry.id == name) {
            return &entry;
        }
    }
    return nullptr;
}

const SpeechModelEntry& SpeechModelCatalog::defaultEntry() const
{
    const auto* entry = find(defaultModel);
    if (entry == nullptr) {
        invalid("the default model \"" + defaultModel + "\" is not in the catalogue");
    }
    return *entry;
}

SpeechModelCatalog SpeechModelCatalog::parse(const std::string& text)
{
    // With exceptions disabled, malformed text yields a discarded value, which is then reported
    // through invalid like any other rule.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
        invalid("not a JSON object");
    }
    SpeechModelCatalog catalog;
    catalog.defaultModel = requireString(json, "defaultModel", "catalogue");
    const auto models = json.find("models");
    // An empty list is rejected along with a missing or non-list one.
    if (models == json.end() || !models->is_array() || models->empty()) {
        invalid("\"models\" is missing, empty or not a list");
    }
    std::set<std::string> names;
    for (const auto& model : *models) {
        catalog.models.push_back(parseEntry(model));
        const auto& entry = catalog.models.back();
        // Names and ids share one set, so an id may not equal another entry's name. An entry whose
        // id equals its own name inserts it only once.
        if (!names.insert(entry.name).second || (entry.id != entry.name && !names.insert(entry.id).second)) {
            invalid(entry.name + ": the name or id is used twice");
        }
    }
    // Called only for its throw: a default name that matches no entry fails the whole parse.
    catalog.defaultEntry();
    return catalog;
}

SpeechModelCatalog SpeechModelCatalog::load(const std::filesystem::path& file)
{
    const auto text = readWholeFile(file);
    if (!text) {
        invalid(file.string() + " cannot be read");
    }
    // Rewraps a parse failure so that its detail starts with the file's path; exceptions of other
    // types pass through unchanged.
    try {
        return parse(*text);
    } catch (const SpeechModelDownloadError& error) {
        invalid(file.string() + ": " + error.detail());
    }
}

std::filesystem::path SpeechModelCatalog::location(const std::filesystem::path& resourceDirectory)
{
    // The environment variable wins when set; an empty value counts as unset.
    const char* configured = std::getenv("HUSHNOTE_MODEL_CATALOG");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return resourceDirectory / "models.json";
}

} // namespace hushnote
