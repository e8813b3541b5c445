/*
 * Funnels every added key source into one edge tracker and hands each pressed or released edge to
 * onEdge; sources receive reports() bound to this monitor, and one added after start() starts at
 * once.
 */
#include "HushnoteApp/FunctionKeyMonitor.h"

namespace hushnote {

KeyReports FunctionKeyMonitor::reports()
{
    return KeyReports{[this](bool pressed) { observe(pressed); }, [this] { observeOtherKeyPress(); },
        [this] { observeToggle(); }, {}, {}};
}

void FunctionKeyMonitor::addSource(std::unique_ptr<KeySource> source)
{
    auto& added = *sources_.emplace_back(std::move(source));
    if (started_) {
        startSource(added);
    }
}

void FunctionKeyMonitor::startSource(KeySource& source)
{
    try {
        source.start(reports());
    } catch (...) {
        if (onSourceFailure) {
            onSourceFailure(std::current_exception());
        }
    }
}

void FunctionKeyMonitor::start()
{
    // Stopping first means a source that is already running is started once, not twice.
    stop();
    started_ = true;
    for (auto& source : sources_) {
        startSource(*source);
    }
}

void FunctionKeyMonitor::stop()
{
    started_ = false;
    for (auto& source : sources_) {
        source->stop();
    }
}

void FunctionKeyMonitor::observe(bool isPressed)
{
    const auto edge = tracker_.update(isPressed);
    if (!edge) {
        return;
    }
    if (*edge == FunctionKeyEdge::pressed) {
        // Each new press clears both flags, so a combination or a toggle counts only for the hold
        // it happened in.
        holdIsKeyCombination_ = false;
        toggledHold_ = false;
    }
    if (onEdge) {
        onEdge(*edge);
    }
}

void FunctionKeyMonitor::observeOtherKeyPress()
{
    if (tracker_.isPressed && !toggledHold_) {
        holdIsKeyCombination_ = true;
    }
}

void FunctionKeyMonitor::observeToggle()
{
    const bool starting = !tracker_.isPressed;
    observe(starting);
    // A toggle that presses the key marks the hold as toggled; one that releases it clears the
    // flag.
    toggledHold_ = starting && tracker_.isPressed;
}

} // namespace hushnote
