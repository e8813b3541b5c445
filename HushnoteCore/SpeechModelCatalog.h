#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// One file of a catalogued checkpoint, fetched from <endpoint>/<repository>/resolve/<revision>/<path>.
struct SpeechModelFile {
    // A plain file name inside the repository.
    std::string path;
    // Its size in bytes, when the catalogue knows it; otherwise the server's announced size.
    std::optional<std::int64_t> size;
    // Pinned digests (lower-case hexadecimal): the SHA-256 of the content, and the Git object
    // id of a file kept in Git itself (SHA-1 of "blob <size>\0" + content). Without a pinned
    // digest the server's is used: X-Linked-Etag (SHA-256) for a Git LFS file, ETag (the Git
    // object id) otherwise; the pinned revision makes both immutable.
    std::optional<std::string> sha256;
    std::optional<std::string> gitBlobSha1;
    // Stored in Git LFS (the weights).
    bool lfs = false;

    bool operator==(const SpeechModelFile&) const = default;
};

// One downloadable Whisper checkpoint.
struct SpeechModelEntry {
    // The name users type and the settings file stores: "small", "base.en", "large-v3-turbo".
    std::string name;
    // The installed folder's name under <support>/models/whisper and the model id the folder
    // is validated with: "openai_whisper-small".
    std::string id;
    // "openai/whisper-small".
    std::string repository;
    // A full 40-digit commit hash, so every file is immutable.
    std::string revision;
    bool multilingual = true;
    // The model's parameter count, for the memory and speed estimates shown to the user.
    std::int64_t parameters = 0;
    std::vector<SpeechModelFile> files;

    // The sum of the sizes the catalogue knows.
    std::int64_t knownDownloadBytes() const;
    // "whisper/<id>", relative to the models root.
    std::filesystem::path relativeInstallPath() const;

    bool operator==(const SpeechModelEntry&) const = default;
};

// The models Hushnote offers to download, read from share/hushnote/models.json or the file
// HUSHNOTE_MODEL_CATALOG names.
struct SpeechModelCatalog {
    // The name of the model chosen when the user has chosen none.
    std::string defaultModel;
    std::vector<SpeechModelEntry> models;

    // The entry whose name (or id) is `name`; nullptr when there is none.
    const SpeechModelEntry* find(const std::string& name) const;
    // The default model's entry; never nullptr for a catalogue that parsed.
    const SpeechModelEntry& defaultEntry() const;

    // Throws SpeechModelDownloadError::invalidCatalog naming the rule a file breaks: every
    // model needs a unique name and id, an "owner/name" repository, a 40-digit revision, and
    // config.json, model.safetensors and tokenizer.json among its files; file names are plain
    // names; digests are hexadecimal of the right length; the default model exists.
    static SpeechModelCatalog parse(const std::string& json);
    static SpeechModelCatalog load(const std::filesystem::path& file);

    // HUSHNOTE_MODEL_CATALOG when set and not empty, else `resourceDirectory`/models.json.
    static std::filesystem::path location(const std::filesystem::path& resourceDirectory);
};

} // namespace hushnote
