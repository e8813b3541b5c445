#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hushnote {

// The user's settings: one small JSON object in $XDG_CONFIG_HOME/hushnote/settings.json
// (~/.config/hushnote/settings.json without XDG_CONFIG_HOME). The only settings file Hushnote
// keeps, and this is the only code that reads or writes it. Keys:
//   "speechModel": the catalogued speech model to use ("small", "base.en", ...).
//   "history": whether finished dictations are kept in the history (false when absent).
//   "historyDays": how many days a history entry is kept, 1 to 30 (7 when absent).
//   "livePreview": true or false, whether dictations show the words heard so far; absent:
//   decided by how fast this machine transcribes.
// The vocabulary lives beside it in vocabulary.txt, one entry per line (Vocabulary), so it can
// be edited as plain text; it is read and written here too.
// Keys this version does not know are kept as they are when a value is written. A file that is
// not a JSON object, or a known key of the wrong type, is reported and never overwritten.
// Plain blocking file I/O; safe from any thread, but writers are not serialised against each
// other beyond the atomic replacement of the file.
class UserSettings {
public:
    explicit UserSettings(std::filesystem::path file = defaultLocation());

    static std::filesystem::path defaultLocation();
    const std::filesystem::path& file() const { return file_; }

    // The chosen speech model; nullopt when the file or the key is absent. Throws
    // UserSettingsError::malformedFile.
    std::optional<std::string> speechModel() const;

    // Stores the choice, keeping every other key. Throws UserSettingsError::malformedFile (the
    // file is then not touched) or writeFailed.
    void setSpeechModel(const std::string& name) const;

    // Off unless the user turned it on. Throws UserSettingsError::malformedFile.
    bool history() const;
    void setHistory(bool enabled) const;
    // 7 when absent; a stored value outside 1 to 30 reads as the nearest end. Throws
    // UserSettingsError::malformedFile (not a whole number).
    int historyDays() const;
    // Stores `days` brought into 1 to 30.
    void setHistoryDays(int days) const;

    static constexpr int kDefaultHistoryDays = 7;
    static constexpr int kMinimumHistoryDays = 1;
    static constexpr int kMaximumHistoryDays = 30;

    // vocabulary.txt beside the settings file.
    std::filesystem::path vocabularyFile() const;
    // Its entries (Vocabulary::parse); none when the file is absent. Throws
    // UserSettingsError::malformedFile when it exists but cannot be read.
    std::vector<std::string> vocabulary() const;
    // Replaces the file with `entries`, one per line. Throws UserSettingsError::writeFailed.
    void setVocabulary(const std::vector<std::string>& entries) const;

    // The live preview choice; nullopt when the file or the key is absent. Throws
    // UserSettingsError::malformedFile.
    std::optional<bool> livePreview() const;
    // Stores it, keeping every other key; throws as setSpeechModel().
    void setLivePreview(bool enabled) const;

private:
    void write(const std::string& key, const nlohmann::json& value) const;

    std::filesystem::path file_;
};

} // namespace hushnote
