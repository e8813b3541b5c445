#pragma once

#include "Foundation/Clock.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hushnote {

// One finished dictation as the user received it.
struct DictationHistoryEntry {
    std::string text;
    // Whole seconds (the file keeps no finer time).
    WallTime time;
    // The X11 WM_CLASS class of the window the text went to, where the desktop tells.
    std::optional<std::string> windowClass;

    bool operator==(const DictationHistoryEntry&) const = default;
};

// The history of finished dictations, kept only while the user has it turned on: one file,
// "history.jsonl" in the support folder, readable and writable by the user alone (0600), one
// JSON object per line: {"text": ..., "time": "2026-12-13T19:05:00Z", "windowClass": ...}
// ("windowClass" absent where unknown). It is the one place transcript text is stored; nothing
// of it goes to logs, metrics or support bundles. Plain blocking file I/O on a small file; one
// user at a time (the main loop).
class DictationHistory {
public:
    static constexpr const char* kFileName = "history.jsonl";

    explicit DictationHistory(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Adds one line, creating the file with mode 0600 (an existing one is set to 0600 too).
    // Throws std::system_error naming only the file.
    void append(const DictationHistoryEntry& entry) const;
    // Every entry, newest first; lines that do not read as an entry are skipped. None when the
    // file is absent. Throws std::system_error when it exists but cannot be read.
    std::vector<DictationHistoryEntry> entries() const;
    // Removes the entries older than `days` days before `now` (a clock set back keeps entries
    // from the future); deletes the file when nothing is left. Returns how many went.
    std::size_t prune(WallTime now, int days) const;
    // Deletes the file. Throws std::system_error when it stays.
    void clear() const;

private:
    std::filesystem::path file_;
};

} // namespace hushnote
