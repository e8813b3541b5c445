/*
 * Builds the ordered candidate lists for hearing the dictation key and for sending the paste
 * keystroke, and reports each choice to the logger and the status store. The sender chain is made
 * in the constructor, so keystrokes() works before install(). install() then sets the chain's
 * callbacks, hands a KeySourceChain and a separate toggle-command source to the monitor, and
 * starts the sender chain only after its callbacks are in place.
 */
#include "HushnoteApp/UI/DesktopInputPaths.h"

#include "HushnoteApp/DiagnosticsLogger.h"
#include "HushnoteApp/DiagnosticsStore.h"
#include "HushnoteApp/FunctionKeyMonitor.h"
#include "HushnoteApp/Platform/EvdevKeySource.h"
#include "HushnoteApp/Platform/TerminalWindowClasses.h"
#include "HushnoteApp/Platform/UinputKeystrokeSender.h"
#include "HushnoteApp/Platform/XInput2KeySource.h"
#include "HushnoteApp/Platform/XTestKeystrokeSender.h"
#include "HushnoteApp/UI/GlobalShortcutsKeySource.h"
#include "HushnoteApp/UI/RemoteDesktopKeystrokeSender.h"

namespace hushnote::ui {

using Level = DiagnosticsLogEvent::Level;

namespace {

// Given to the sender chain as the explanation for the clipboard-only outcome, telling the user to
// paste with Ctrl+V.
constexpr const char* kClipboardOnlyExplanation
    = "Nothing in this session can send Ctrl+V for Hushnote: each dictation stays on the clipboard, paste it "
      "with Ctrl+V (the README explains how to allow the remote desktop portal or the uinput keyboard)";

} // namespace

DesktopInputPaths::DesktopInputPaths(
    Executor mainLoop, DictationKey key, DesktopSession session, QDBusConnection bus, InputPathLocations locations)
    : mainLoop_(std::move(mainLoop))
    , key_(std::move(key))
    , session_(session)
    , bus_(std::move(bus))
    , locations_(std::move(locations))
    , notifications_(bus_)
    , keystrokes_(std::make_unique<KeystrokeSenderChain>(mainLoop_, senderCandidates(), kClipboardOnlyExplanation))
{
}

DesktopInputPaths::~DesktopInputPaths() = default;

std::vector<KeySourceCandidate> DesktopInputPaths::keySourceCandidates()
{
    // The usage text for the two sources driven by holding the key; the portal candidate passes an
    // empty detail instead.
    const auto hold = "Hold " + key_.displayName();
    std::vector<KeySourceCandidate> candidates;
    // XInput 2 under Wayland would hear XWayland windows alone.
    candidates.push_back(KeySourceCandidate{"XInput2",
        [this] { return !session_.wayland && session_.x11Display && key_.x11Keycode().has_value(); },
        [this]() -> std::unique_ptr<KeySource> {
            // The availability test requires a keycode, so the 0 fallback only matters if the
            // factory runs without that test passing.
            return std::make_unique<XInput2KeySource>(mainLoop_, key_.x11Keycode().value_or(0));
        },
        hold});
    // Offered whenever the session bus is connected, under X11 or Wayland alike, with the
    // preferred shortcut converted to a QString.
    candidates.push_back(KeySourceCandidate{InputPaths::kGlobalShortcutsPortal, [this] { return bus_.isConnected(); },
        [this]() -> std::unique_ptr<KeySource> {
            return std::make_unique<GlobalShortcutsKeySource>(bus_, QString::fromStdString(locations_.preferredShortcut));
        },
        {}});
    candidates.push_back(KeySourceCandidate{"evdev", [this] { return EvdevKeySource::available(locations_.inputDevices, key_.evdevCode); },
        [this]() -> std::unique_ptr<KeySource> {
            return std::make_unique<EvdevKeySource>(mainLoop_, key_.evdevCode, locations_.inputDevices);
        },
        hold});
    return candidates;
}

std::vector<KeystrokeSenderCandidate> DesktopInputPaths::senderCandidates()
{
    std::vector<KeystrokeSenderCandidate> candidates;
    candidates.push_back(KeystrokeSenderCandidate{"XTest", [this] { return !session_.wayland && session_.x11Display; },
        [] { return std::make_unique<XTestKeystrokeSender>(TerminalWindowClasses::fromEnvironment()); }});
    candidates.push_back(KeystrokeSenderCandidate{"RemoteDesktop portal",
        [this] { return session_.wayland && bus_.isConnected(); },
        [this] { return std::make_unique<RemoteDesktopKeystrokeSender>(bus_); }});
    candidates.push_back(KeystrokeSenderCandidate{"uinput",
        [this] { return UinputKeystrokeSender::available(locations_.uinputDevice); },
        [this]() -> std::unique_ptr<KeystrokeSender> {
            auto sender = std::make_unique<UinputKeystrokeSender>(locations_.uinputDevice);
            // A uinput device that cannot be created yields nullptr rather than a sender that
            // cannot type.
            if (!sender->create()) {
                return nullptr;
            }
            return sender;
        }});
    return candidates;
}

void DesktopInputPaths::install(FunctionKeyMonitor& monitor, DiagnosticsLogger& logger, DiagnosticsStore& diagnostics)
{
    notifications_.onFailure = [&logger](const std::string& error) {
        logger.record(Level::warning, "input.paste", "Clipboard notice could not be shown", {{"errorName", error}});
    };

    // Copies the current input paths and replaces only the sender name, keeping the key-source
    // fields written by the other callback. The clipboard-only outcome is logged as a warning.
    keystrokes_->onChosen = [&logger, &diagnostics](const std::string& name) {
        auto paths = diagnostics.inputPaths();
        paths.keystrokeSender = name;
        diagnostics.setInputPaths(paths);
        logger.record(name == KeystrokeSenderChain::kClipboardOnly ? Level::warning : Level::info, "input.paste",
            "Paste keystroke sender chosen", {{"sender", name}, {"order", kSenderOrder}});
    };
    // Permissions are re-read after each delivery, so the status store follows the sender actually
    // in use.
    keystrokes_->observeDelivery([&diagnostics] { diagnostics.refreshPermissions(false); });

    // The toggle command's name and this hint are passed as the chain's fallback name and usage
    // text.
    auto chain = std::make_unique<KeySourceChain>(mainLoop_, keySourceCandidates(), InputPaths::kToggleCommand,
        "Run \"hushnote --toggle\" from a desktop shortcut to start and stop dictation");
    // Stores both the source name and its usage detail, so the status can show how to use the
    // chosen source.
    chain->onChosen = [&logger, &diagnostics](const std::string& name, const std::string& detail) {
        auto paths = diagnostics.inputPaths();
        paths.keySource = name;
        paths.keySourceDetail = detail;
        diagnostics.setInputPaths(paths);
        logger.record(Level::info, "input.fn", "Dictation key source chosen",
            {{"source", name}, {"usage", detail}, {"order", kKeySourceOrder}});
    };
    chain->onCandidateFailed = [&logger](const std::string& name, std::exception_ptr error) {
        logger.error("input.fn", error, "Dictation key source unavailable", {{"source", name}});
    };
    // The monitor takes ownership of the chain; the callbacks above capture references, which must
    // stay valid as long as the monitor can call them.
    monitor.addSource(std::move(chain));
    // Always listening, so a desktop shortcut works whatever else does.
    monitor.addSource(std::make_unique<ToggleCommandKeySource>(mainLoop_, locations_.toggleSocket));

    // Started last, so onChosen and the delivery observer are set before the chain can report a
    // choice.
    keystrokes_->start();
}

} // namespace hushnote::ui
