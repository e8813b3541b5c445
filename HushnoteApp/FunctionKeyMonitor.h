#pragma once

#include "HushnoteCore/DictationState.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hushnote {

// What a key source reports. Both callbacks must be invoked on the main loop.
struct KeyReports {
    // The dictation key's state as the source observed it (repeats allowed).
    std::function<void(bool isPressed)> dictationKey;
    // Another key (or a pointer button, or a scroll) went down; sources that cannot see other
    // input never call it.
    std::function<void()> otherKeyPressed;
    // The key changes to the state it is not in (the toggle command: one call down, the next up).
    std::function<void()> toggled;
    // A source whose facility answers later (a desktop portal) is bound now; `detail` says what
    // the user does to dictate through it ("Hold Ctrl+Alt+D").
    std::function<void(const std::string& detail)> bound;
    // The source stopped working after start() returned (the desktop refused or went away).
    std::function<void(std::exception_ptr)> lost;
};

// Reports the dictation key's raw up/down state from one input technology (X11, a portal,
// evdev, the toggle command).
class KeySource {
public:
    virtual ~KeySource() = default;
    // True when start() only begins a handshake whose outcome arrives later through
    // KeyReports::bound or KeyReports::lost.
    virtual bool bindsLater() const { return false; }
    // (Re)starts observing; a source started twice observes once. Throws when the source's
    // facility is unavailable.
    virtual void start(KeyReports reports) = 0;
    // Stops observing; no report arrives after it returns. Harmless when stopped.
    virtual void stop() = 0;
};

// Feeds every key source into one edge tracker and reports single pressed/released edges.
// Main loop only.
class FunctionKeyMonitor {
public:
    std::function<void(FunctionKeyEdge)> onEdge;
    // Receives the exception of a source that could not start; the other sources still run.
    std::function<void(std::exception_ptr)> onSourceFailure;

    void addSource(std::unique_ptr<KeySource> source);
    // Stops and restarts every source, so each observes exactly once.
    void start();
    void stop();

    // One observation of the key's state, from any source.
    void observe(bool isPressed);
    // Another key went down. During a hold it turns the hold into a key combination
    // (Right Ctrl+C), which must not dictate.
    void observeOtherKeyPress();
    // The toggle command: the opposite of the state the tracker holds.
    void observeToggle();

    // Reports that feed this monitor, for sources it does not own (a chain choosing one).
    KeyReports reports();

    // Forgets a held key, so the next "down" is a fresh press.
    void resetEdgeTracker() { tracker_.isPressed = false; }
    bool isPressed() const { return tracker_.isPressed; }
    // Whether another key went down during the current (or the just released) hold.
    bool holdIsKeyCombination() const { return holdIsKeyCombination_; }

private:
    void startSource(KeySource& source);

    FunctionKeyEdgeTracker tracker_;
    bool holdIsKeyCombination_ = false;
    // The current hold began with the toggle command: no key is held down, so typing
    // meanwhile (the shortcut that ends it among others) is not a key combination.
    bool toggledHold_ = false;
    std::vector<std::unique_ptr<KeySource>> sources_;
    bool started_ = false;
};

} // namespace hushnote
