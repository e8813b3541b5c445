/*
 * Builds the dialog's controls and connects each one to the coordinator, which saves the change;
 * the controls are then refilled from the coordinator, not from what was typed. reload() fills the
 * vocabulary editor and the history settings with their signals blocked, then calls
 * reloadEntries(), which throws away the list rows and builds them again from the coordinator's
 * recent dictations. A store observer rebuilds the list whenever the dictation state changes while
 * the dialog is visible, and the destructor unregisters it. showEvent() applies the settings files
 * again before reloading.
 */
#include "HushnoteApp/UI/WordsAndHistoryDialog.h"

#include "HushnoteApp/AppCoordinator.h"
#include "HushnoteApp/UserSettings.h"
#include "HushnoteCore/Vocabulary.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace hushnote::ui {

namespace {

// Labels are plain text so that dictated text or a window class containing markup is shown exactly
// as it is; `secondary` dims the text to the palette's placeholder colour.
QLabel* wrapped(const QString& text, QWidget* parent, bool secondary = false, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    if (bold) {
        QFont font = l->font();
        font.setBold(true);
        l->setFont(font);
    }
    if (secondary) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        l->setPalette(palette);
    }
    return l;
}

// "13 Dec 19:05 · kitty": when, and where the text went when known.
QString entryCaption(const DictationHistoryEntry& entry)
{
    // The time point is cut to whole seconds since the epoch, which QDateTime shows in local time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(entry.time.time_since_epoch()).count();
    QString caption = QDateTime::fromSecsSinceEpoch(seconds).toString("d MMM HH:mm");
    // Without a window class the caption is the date alone.
    if (entry.windowClass) {
        caption += QString::fromUtf8(" \u00B7 ") + QString::fromStdString(*entry.windowClass);
    }
    return caption;
}

} // namespace

WordsAndHistoryDialog::WordsAndHistoryDialog(AppCoordinator& coordinator, DiagnosticsStore& store, QWidget* parent)
    : QDialog(parent), coordinator_(coordinator), store_(store)
{
    setObjectName("wordsAndHistoryDialog");
    setWindowTitle("Your words and history");
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(wrapped("Your words", this, false, true));
    layout->addWidget(wrapped("Names, jargon and product words, one per line. Hushnote listens for them and the "
                              "clean-up keeps them as you spell them. When the list is long, the lines at the "
                              "bottom (the newest) count first.",
        this, true));
    // The words are saved only when the button is clicked, not on every keystroke.
    vocabulary_ = new QPlainTextEdit(this);
    vocabulary_->setObjectName("vocabularyEditor");
    vocabulary_->setPlaceholderText("Hushnote\nPostgreSQL\nJane Doe");
    vocabulary_->setMinimumHeight(90);
    layout->addWidget(vocabulary_);
    auto* vocabularyRow = new QHBoxLayout;
    vocabularyStatus_ = wrapped(QString(), this, true);
    vocabularyStatus_->setObjectName("vocabularyStatus");
    vocabularyRow->addWidget(vocabularyStatus_, 1);
    auto* save = new QPushButton("Save words", this);
    save->setObjectName("saveVocabularyButton");
    connect(save, &QPushButton::clicked, this, [this] { saveVocabulary(); });
    vocabularyRow->addWidget(save);
    layout->addLayout(vocabularyRow);

    layout->addSpacing(8);
    layout->addWidget(wrapped("Find what you said", this, false, true));
    historyToggle_ = new QCheckBox("Keep a history of my dictations", this);
    historyToggle_->setObjectName("historyToggle");
    layout->addWidget(historyToggle_);
    auto* daysRow = new QHBoxLayout;
    auto* keep = wrapped("Keep each dictation for", this);
    // Kept on one line so the label stays level with the spin box beside it.
    keep->setWordWrap(false);
    daysRow->addWidget(keep);
    historyDays_ = new QSpinBox(this);
    historyDays_->setObjectName("historyDaysSpin");
    // The range comes from UserSettings, so a retention outside it cannot be entered here.
    historyDays_->setRange(UserSettings::kMinimumHistoryDays, UserSettings::kMaximumHistoryDays);
    historyDays_->setSuffix(" days");
    daysRow->addWidget(historyDays_);
    daysRow->addStretch(1);
    clearHistory_ = new QPushButton("Clear history", this);
    clearHistory_->setObjectName("clearHistoryButton");
    daysRow->addWidget(clearHistory_);
    layout->addLayout(daysRow);
    layout->addWidget(wrapped("Kept only on this computer, in a file only you can read. Turning the history off "
                              "deletes it.",
        this, true));
    historyStatus_ = wrapped(QString(), this, true);
    historyStatus_->setObjectName("historyStatus");
    layout->addWidget(historyStatus_);

    // widgetResizable makes entries_ follow the viewport's width, so the entry labels wrap instead
    // of scrolling sideways; stretch 1 gives the list all spare height.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(160);
    entries_ = new QWidget(scroll);
    entries_->setObjectName("historyEntries");
    entriesLayout_ = new QVBoxLayout(entries_);
    scroll->setWidget(entries_);
    layout->addWidget(scroll, 1);

    // reload() rather than reloadEntries() resets the box from the coordinator under a signal
    // blocker, so a choice that failed to save flips back to the stored value.
    connect(historyToggle_, &QCheckBox::toggled, this, [this](bool on) {
        if (!coordinator_.setHistoryEnabled(on)) {
            historyStatus_->setText("Could not save the choice; see the diagnostics log");
        } else {
            historyStatus_->setText(QString());
        }
        reload();
    });
    // Fires on every step of the spin box, and each step is saved; a failure message stays until
    // another action replaces it.
    connect(historyDays_, &QSpinBox::valueChanged, this, [this](int days) {
        if (!coordinator_.setHistoryDays(days)) {
            historyStatus_->setText("Could not save the choice; see the diagnostics log");
        }
        reloadEntries();
    });
    // The list is rebuilt either way so that it shows what the coordinator still holds.
    connect(clearHistory_, &QPushButton::clicked, this, [this] {
        historyStatus_->setText(coordinator_.clearHistory() ? "History cleared" : "Could not clear the history");
        reloadEntries();
    });

    // A dictation is kept just before it ends; its end changes the dictation state.
    observer_ = store_.addObserver([this](DiagnosticsStore::Property property) {
        // A hidden dialog skips the rebuild; showEvent() reloads everything when it opens.
        if (property == DiagnosticsStore::Property::dictationState && isVisible()) {
            reloadEntries();
        }
    });
    resize(440, 560);
    reload();
}

// Unregistering keeps the store from calling into a dialog that no longer exists.
WordsAndHistoryDialog::~WordsAndHistoryDialog()
{
    store_.removeObserver(observer_);
}

// applyUserSettings() runs before reload(), so the controls show what is on disk rather than what
// was read earlier.
void WordsAndHistoryDialog::showEvent(QShowEvent* event)
{
    // The files may have been edited by hand since they were read.
    coordinator_.applyUserSettings();
    reload();
    QDialog::showEvent(event);
}

void WordsAndHistoryDialog::reload()
{
    // Replaces whatever unsaved text the editor held.
    vocabulary_->setPlainText(QString::fromStdString(Vocabulary::text(coordinator_.vocabulary())));
    {
        // Without the blockers, setChecked() and setValue() would fire the handlers above, save
        // the same values again and, for the checkbox, re-enter reload().
        const QSignalBlocker toggleBlocker(historyToggle_);
        const QSignalBlocker daysBlocker(historyDays_);
        historyToggle_->setChecked(coordinator_.historyEnabled());
        historyDays_->setValue(coordinator_.historyDays());
    }
    reloadEntries();
}

void WordsAndHistoryDialog::saveVocabulary()
{
    // The count and the editor's text are taken from the coordinator afterwards, because the
    // parsed list can differ from the typed lines; one stored word gives "Saved 1 word", three
    // give "Saved 3 words".
    const auto entries = Vocabulary::parse(vocabulary_->toPlainText().toStdString());
    if (!coordinator_.setVocabulary(entries)) {
        vocabularyStatus_->setText("Could not save the words; see the diagnostics log");
        return;
    }
    const auto count = coordinator_.vocabulary().size();
    vocabularyStatus_->setText(count == 1 ? QString("Saved 1 word") : QString("Saved %1 words").arg(count));
    // Showing the stored list puts the editor in the form the coordinator keeps.
    vocabulary_->setPlainText(QString::fromStdString(Vocabulary::text(coordinator_.vocabulary())));
}

void WordsAndHistoryDialog::reloadEntries()
{
    const bool on = coordinator_.historyEnabled();
    // With the history off, the retention and the clear button are greyed out.
    historyDays_->setEnabled(on);
    clearHistory_->setEnabled(on);
    // takeAt(0) empties the layout, the trailing stretch from the last rebuild included; each
    // widget is hidden at once and deleted later by the event loop.
    while (auto* item = entriesLayout_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto entries = coordinator_.recentDictations();
    if (entries.empty()) {
        // The empty state says whether nothing has been kept yet or the history is switched off.
        auto* empty = wrapped(on ? "No dictations kept yet" : "History is off", entries_, true);
        empty->setObjectName("historyEmpty");
        entriesLayout_->addWidget(empty);
        // Shown with the dialog, or at once when it is open already.
        empty->show();
    }
    for (const auto& entry : entries) {
        auto* row = new QWidget(entries_);
        row->setObjectName("historyEntry");
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 2, 0, 2);
        auto* texts = new QVBoxLayout;
        texts->addWidget(wrapped(entryCaption(entry), row, true));
        auto* text = wrapped(QString::fromStdString(entry.text), row);
        text->setObjectName("historyEntryText");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(text);
        rowLayout->addLayout(texts, 1);
        auto* copy = new QPushButton("Copy", row);
        copy->setObjectName("copyHistoryEntryButton");
        // The entry's text is captured by value, so Copy still has it after the list has been
        // rebuilt.
        connect(copy, &QPushButton::clicked, this, [this, text = entry.text] { coordinator_.copyText(text); });
        rowLayout->addWidget(copy, 0, Qt::AlignTop);
        entriesLayout_->addWidget(row);
        // As with the empty label, a row added while the dialog is open would otherwise stay
        // hidden.
        row->show();
    }
    // The stretch keeps a short list packed at the top; the next rebuild removes it with the rows.
    entriesLayout_->addStretch(1);
}

} // namespace hushnote::ui
