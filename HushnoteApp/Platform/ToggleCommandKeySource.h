#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/FunctionKeyMonitor.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace hushnote {

// Receives `hushnote --toggle` from a desktop shortcut, for sessions where no key source can
// see the dictation key (GNOME on Wayland without evdev): each command alternates the key
// between down and up. The running instance listens on a Unix socket in the user's runtime
// directory and accepts commands from the same user only. A thread of its own accepts the
// commands and posts them to the main loop executor; start() and stop() run on the main loop.
class ToggleCommandKeySource final : public KeySource {
public:
    // `socketPath` defaults to defaultSocketPath().
    explicit ToggleCommandKeySource(Executor mainLoop, std::filesystem::path socketPath = defaultSocketPath());
    ~ToggleCommandKeySource() override;

    ToggleCommandKeySource(const ToggleCommandKeySource&) = delete;
    ToggleCommandKeySource& operator=(const ToggleCommandKeySource&) = delete;

    // Throws KeySourceError (toggleUnavailable) when the socket cannot be bound or another
    // running instance already listens on it.
    void start(KeyReports reports) override;
    void stop() override;

    // "$XDG_RUNTIME_DIR/hushnote-toggle.socket"; without a runtime directory, a private
    // (0700) "hushnote-<uid>" directory in $TMPDIR or /tmp.
    static std::filesystem::path defaultSocketPath();

    enum class SendResult { delivered, noInstance, failed };
    // The client side of `hushnote --toggle`: blocks until the instance confirmed the command
    // or `timeout` passed.
    static SendResult send(const std::filesystem::path& socketPath = defaultSocketPath(),
        std::chrono::milliseconds timeout = std::chrono::seconds(2));

private:
    struct Listener;

    Executor mainLoop_;
    std::filesystem::path socketPath_;
    std::unique_ptr<Listener> listener_;
};

} // namespace hushnote
