#pragma once

#include "Foundation/Async.h"
#include "HushnoteApp/FunctionKeyMonitor.h"
#include "HushnoteApp/Platform/KeystrokeSender.h"
#include "HushnoteApp/Platform/ToggleCommandKeySource.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hushnote {

// What kind of desktop session this process runs in, from the environment.
struct DesktopSession {
    bool wayland = false;
    // An X11 display is reachable ($DISPLAY set); under Wayland it is XWayland's.
    bool x11Display = false;

    static DesktopSession current();
};

// Where the opt-in input paths live; tests point them at fixtures.
struct InputPathLocations {
    std::filesystem::path inputDevices = "/dev/input";
    std::filesystem::path uinputDevice = "/dev/uinput";
    std::filesystem::path toggleSocket = ToggleCommandKeySource::defaultSocketPath();
    // Proposed to the desktop for the GlobalShortcuts portal's dictation shortcut.
    std::string preferredShortcut = "CTRL+ALT+D";
};

// One way of observing the dictation key, in order of preference.
struct KeySourceCandidate {
    // For the log and the status: "XInput2", "GlobalShortcuts portal", "evdev".
    std::string name;
    // A cheap check of the session (type, file access); a false skips the candidate.
    std::function<bool()> available;
    std::function<std::unique_ptr<KeySource>()> create;
    // What the user does with a source that works at once ("Hold Right Ctrl"); sources that
    // bind later give theirs through KeyReports::bound.
    std::string detail;
};

// Runs the first candidate that works: one that throws from start(), or reports later that it
// lost its binding, gives way to the next. When none works the fallback (the toggle command,
// which runs beside the chain) is reported as chosen. A KeySource itself, so the monitor owns
// it. Main loop only; late reports of a source given up are dropped.
class KeySourceChain final : public KeySource {
public:
    KeySourceChain(Executor mainLoop, std::vector<KeySourceCandidate> candidates, std::string fallbackName,
        std::string fallbackDetail);
    ~KeySourceChain() override;

    // (name, detail) of the source now in use, each time that changes.
    std::function<void(const std::string& name, const std::string& detail)> onChosen;
    // A candidate that could not start or stopped working, with its error.
    std::function<void(const std::string& name, std::exception_ptr error)> onCandidateFailed;

    void start(KeyReports reports) override;
    void stop() override;

    // The name reported last through onChosen; empty before.
    const std::string& chosen() const { return chosen_; }

private:
    void tryFrom(std::size_t index);
    void choose(const std::string& name, const std::string& detail);
    void failed(std::size_t index, std::exception_ptr error);

    Executor mainLoop_;
    std::vector<KeySourceCandidate> candidates_;
    std::string fallbackName_;
    std::string fallbackDetail_;
    KeyReports reports_;
    std::unique_ptr<KeySource> active_;
    std::string chosen_;
    // Replaced whenever the active source changes; callbacks of an older one see it expired.
    std::shared_ptr<bool> generation_;
};

// One way of delivering the paste keystroke, in order of preference.
struct KeystrokeSenderCandidate {
    // For the log and the status: "XTest", "RemoteDesktop portal", "uinput".
    std::string name;
    std::function<bool()> available;
    std::function<std::unique_ptr<KeystrokeSender>()> create;
};

// Delivers through the first candidate whose prepare() says it can; where none can, nothing
// is delivered and the explanation says the text stays on the clipboard. A sender that stops
// delivering by itself gives way to the candidates after it; prepare() (the user asking for
// the permission again) starts over from the first. Main loop only.
class KeystrokeSenderChain final : public KeystrokeSender {
public:
    static constexpr const char* kClipboardOnly = "clipboard only";

    KeystrokeSenderChain(Executor mainLoop, std::vector<KeystrokeSenderCandidate> candidates,
        std::string clipboardOnlyExplanation);
    ~KeystrokeSenderChain() override;

    // The name of the sender now in use (kClipboardOnly where none can deliver), each time the
    // choice is made.
    std::function<void(const std::string& name)> onChosen;

    // Chooses, from the first candidate; `done` as for prepare().
    void start(std::function<void(bool ready)> done = {});
    const std::string& chosen() const { return chosen_; }

    bool canDeliver() override;
    void sendPaste() override;
    std::string explanation() override;
    void prepare(std::function<void(bool ready)> done) override;
    void observeDelivery(std::function<void()> changed) override { deliveryChanged_ = std::move(changed); }

private:
    void tryFrom(std::size_t index, std::function<void(bool)> done);
    void finish(const std::string& name, const std::function<void(bool)>& done);

    Executor mainLoop_;
    std::vector<KeystrokeSenderCandidate> candidates_;
    std::string clipboardOnlyExplanation_;
    std::unique_ptr<KeystrokeSender> active_;
    std::size_t activeIndex_ = 0;
    std::string chosen_;
    bool choosing_ = false;
    std::vector<std::function<void(bool)>> waiting_;
    std::function<void()> deliveryChanged_;
    std::shared_ptr<bool> generation_;
};

} // namespace hushnote
