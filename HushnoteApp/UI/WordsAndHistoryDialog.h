#pragma once

#include "HushnoteApp/DiagnosticsStore.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace hushnote {
class AppCoordinator;
}

namespace hushnote::ui {

// The window's "Your words and history" dialog: the vocabulary editor, the history switch
// with its retention in days, "Clear history", and the recent dictations with a copy button
// each. Every change goes through the coordinator, which stores it; the user's files are read
// again whenever it is shown (they may have been edited by hand), and the list also when a
// dictation ends. Main thread only; the coordinator and
// the store must outlive it.
class WordsAndHistoryDialog final : public QDialog {
public:
    WordsAndHistoryDialog(AppCoordinator& coordinator, DiagnosticsStore& store, QWidget* parent = nullptr);
    ~WordsAndHistoryDialog() override;

    // Reads the vocabulary, the history settings and the entries again.
    void reload();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void saveVocabulary();
    void reloadEntries();

    AppCoordinator& coordinator_;
    DiagnosticsStore& store_;
    DiagnosticsStore::ObserverID observer_ = 0;
    QPlainTextEdit* vocabulary_ = nullptr;
    QLabel* vocabularyStatus_ = nullptr;
    QCheckBox* historyToggle_ = nullptr;
    QSpinBox* historyDays_ = nullptr;
    QPushButton* clearHistory_ = nullptr;
    QLabel* historyStatus_ = nullptr;
    QWidget* entries_ = nullptr;
    QVBoxLayout* entriesLayout_ = nullptr;
};

} // namespace hushnote::ui
