/*
 * Keeps the coordinator's personal settings in step with UserSettings and with the attached
 * DictationHistory: the vocabulary, whether dictation history is kept, and for how many days. Each
 * setter writes to UserSettings first and updates the in-memory copy only when that write
 * succeeds, usually by reading the stored value back. Every settings or history error is logged
 * and becomes a false return or an empty result instead of being thrown. History is read or
 * written only when a history object is attached and history is on, and turning history off clears
 * what was kept.
 */
#include "HushnoteApp/AppCoordinator.h"

#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/Vocabulary.h"

#include <algorithm>

namespace hushnote {

using Level = DiagnosticsLogEvent::Level;

namespace {

constexpr const char* kCategory = "settings.personal";

} // namespace

// Each group is read in its own try block, so a bad vocabulary does not stop the history settings
// from loading. After loading, the attached history is pruned to the retention window, or cleared
// when history is off.
void AppCoordinator::applyUserSettings()
{
    const UserSettings settings;
    try {
        vocabulary_ = settings.vocabulary();
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
    }
    try {
        historyEnabled_ = settings.history();
        historyDays_ = settings.historyDays();
    } catch (...) {
        // An unreadable choice keeps nothing: history is only ever kept when asked for.
        historyEnabled_ = false;
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
    }
    log(Level::info, kCategory, "User settings applied",
        {{"vocabularyEntryCount", std::to_string(vocabulary_.size())}, {"history", historyEnabled_ ? "on" : "off"},
            {"historyDays", std::to_string(historyDays_)}});
    if (!history_) {
        return;
    }
    try {
        if (historyEnabled_) {
            history_->prune(clock_.now(), historyDays_);
        } else {
            history_->clear();
        }
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
    }
}

void AppCoordinator::setDictationHistory(std::shared_ptr<DictationHistory> history)
{
    history_ = std::move(history);
}

void AppCoordinator::setFocusedWindowClass(std::function<std::optional<std::string>()> lookup)
{
    focusedWindowClass_ = std::move(lookup);
}

bool AppCoordinator::setVocabulary(const std::vector<std::string>& entries)
{
    const UserSettings settings;
    try {
        settings.setVocabulary(entries);
        // The in-memory vocabulary is read back from settings rather than taken from the argument.
        vocabulary_ = settings.vocabulary();
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
        return false;
    }
    log(Level::info, kCategory, "Vocabulary saved", {{"vocabularyEntryCount", std::to_string(vocabulary_.size())}});
    return true;
}

bool AppCoordinator::setHistoryEnabled(bool enabled)
{
    try {
        // The in-memory flag changes only after the choice is saved, so a failed save leaves
        // history as it was.
        UserSettings().setHistory(enabled);
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
        return false;
    }
    historyEnabled_ = enabled;
    log(Level::info, kCategory, enabled ? "Dictation history turned on" : "Dictation history turned off", {});
    // What was kept while it was on goes with it.
    return enabled || clearHistory();
}

bool AppCoordinator::setHistoryDays(int days)
{
    const UserSettings settings;
    try {
        settings.setHistoryDays(days);
        // The retention is read back from settings rather than taken from the argument.
        historyDays_ = settings.historyDays();
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
        return false;
    }
    log(Level::info, kCategory, "Dictation history retention changed", {{"historyDays", std::to_string(historyDays_)}});
    // A shorter window takes effect at once. A failed prune returns false even though the new
    // number of days was already saved.
    if (history_ && historyEnabled_) {
        try {
            history_->prune(clock_.now(), historyDays_);
        } catch (...) {
            diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
            return false;
        }
    }
    return true;
}

// With no history attached there is nothing to clear, so this counts as success.
bool AppCoordinator::clearHistory()
{
    if (!history_) {
        return true;
    }
    try {
        history_->clear();
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
        return false;
    }
    log(Level::info, kCategory, "Dictation history cleared", {});
    return true;
}

std::vector<DictationHistoryEntry> AppCoordinator::recentDictations()
{
    if (!history_ || !historyEnabled_) {
        return {};
    }
    try {
        auto entries = history_->entries();
        // Entries that expired while Hushnote was not running are not shown.
        const auto oldest = clock_.now() - std::chrono::hours(24) * historyDays_;
        std::erase_if(entries, [&](const DictationHistoryEntry& entry) { return entry.time < oldest; });
        return entries;
    } catch (...) {
        diagnosticsLogger_.error(kCategory, std::current_exception(), "Operation failed", {});
        return {};
    }
}

void AppCoordinator::copyText(const std::string& text)
{
    if (text.empty()) {
        return;
    }
    clipboard_.setText(text);
    log(Level::info, "dictation.history", "Dictation history entry copied to clipboard", {});
}

// The focused-window lookup is optional and any exception from it is swallowed. An empty class is
// stored as none. Times are cut to whole seconds, and each append also prunes with the current
// retention.
void AppCoordinator::rememberDictation(const std::string& text)
{
    if (!history_ || !historyEnabled_ || text.empty()) {
        return;
    }
    std::optional<std::string> windowClass;
    if (focusedWindowClass_) {
        try {
            windowClass = focusedWindowClass_();
        } catch (...) {
        }
        if (windowClass && windowClass->empty()) {
            windowClass.reset();
        }
    }
    try {
        const auto now = clock_.now();
        history_->append({text, std::chrono::time_point_cast<std::chrono::seconds>(now), windowClass});
        history_->prune(now, historyDays_);
    } catch (...) {
        diagnosticsLogger_.error("dictation.history", std::current_exception(), "Operation failed", dictationMetadata());
    }
}

} // namespace hushnote
