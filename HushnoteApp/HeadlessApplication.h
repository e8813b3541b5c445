#pragma once

#include "HushnoteApp/Platform/PlatformServices.h"

#include <filesystem>
#include <memory>
#include <string>

namespace hushnote {

class SingleInstance;

// Where a dictation goes without a display: one line on `fd` (standard output), its text
// with line breaks turned into spaces and without the trailing space a paste gets. There is
// no clipboard: copying does nothing.
class LineOutput final : public TextInsertion, public Clipboard {
public:
    explicit LineOutput(int fd);

    // Throws std::system_error when the line cannot be written whole.
    InsertionDestination insert(const std::string& text) override;

    void setText(const std::string&) override {}
    ClipboardContents snapshot() override { return {}; }
    bool offerTranscript(const std::string&, std::function<void()>) override { return false; }
    void restore(const ClipboardContents&) override {}
    std::int64_t changeCount() override { return 0; }
    bool reportsReads() const override { return false; }

    // The line written for `text`, with its line feed.
    static std::string line(const std::string& text);

private:
    int fd_;
};

// Runs Hushnote without a display until SIGINT or SIGTERM: the same start-up as the desktop
// application (models installed, speech engine and clean-up prepared), dictations started
// and ended by `hushnote --toggle` and recorded from the sound server's default input, each
// finished dictation written to standard output as one line. Nothing else goes to standard
// output; errors and set-up progress go to standard error and the log. `instance` is the
// session's instance lock when this process took it.
int runHeadless(const std::filesystem::path& appSupportDirectory, const std::filesystem::path& resourceDirectory,
    std::shared_ptr<SingleInstance> instance = nullptr);

} // namespace hushnote
