#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hushnote {

// The user's settings: one small JSON object in $XDG_CONFIG_HOME/hushnote/settings.json
// (~/.config/hushnote/settings.json without XDG_CONFIG_HOME). The only settings file Hushnote
// keeps, and this is the only code that reads or writes it. Keys:
//   "speechModel": the catalogued speech model to use ("small", "base.en", ...).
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

private:
    std::filesystem::path file_;
};

} // namespace hushnote
