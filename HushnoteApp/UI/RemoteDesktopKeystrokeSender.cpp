/*
 * Obtains keyboard control through the RemoteDesktop portal and sends Ctrl+V as keycode events.
 * prepare() queues callers and runs a three-stage chain through step(), where each reply starts
 * the next request: CreateSession, then SelectDevices for the keyboard, then Start.
 * finishPreparing then answers every waiting caller at once. end() handles loss of the session
 * after that point: it closes the session, keeps the reason for explanation(), and calls changed_
 * only if control had been granted. sendPaste requires the chain to have completed.
 */
#include "HushnoteApp/UI/RemoteDesktopKeystrokeSender.h"

#include "HushnoteApp/TextInserterError.h"

#include <QDBusObjectPath>

#include <linux/input-event-codes.h>

namespace hushnote::ui {

namespace {

constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Passed to step() as an int, so that one handler can follow every reply in the chain.
enum Stage { created, devicesSelected, started };

} // namespace

RemoteDesktopKeystrokeSender::RemoteDesktopKeystrokeSender(QDBusConnection bus)
    : bus_(std::move(bus))
    , portal_(std::make_unique<DesktopPortal>(bus_))
{
    // Losing the portal ends a running session or fails a pending prepare.
    portal_->onServiceVanished([this] { end("the desktop portal went away"); });
}

RemoteDesktopKeystrokeSender::~RemoteDesktopKeystrokeSender()
{
    if (!session_.isEmpty()) {
        portal_->call(kSessionInterface, session_, QStringLiteral("Close"), {});
    }
    portal_->cancel();
    if (closed_) {
        closed_->disarm();
    }
}

std::string RemoteDesktopKeystrokeSender::explanation()
{
    if (started_) {
        return "Hushnote pastes with Ctrl+V through the desktop's remote desktop portal";
    }
    if (!refusal_.empty()) {
        return "Hushnote may not send Ctrl+V (" + refusal_
            + "): the text stays on the clipboard, paste it with Ctrl+V, or allow keyboard control when Hushnote "
              "asks again";
    }
    return "Hushnote is waiting for the desktop to allow keyboard control";
}

void RemoteDesktopKeystrokeSender::prepare(std::function<void(bool)> done)
{
    // Once the session has started, callers are answered at once; otherwise they join a single
    // shared queue.
    if (started_) {
        done(true);
        return;
    }
    waiting_.push_back(std::move(done));
    // A second prepare() while the chain is running only waits for it and starts no new session.
    if (preparing_) {
        return;
    }
    preparing_ = true;
    QVariantMap options{{QStringLiteral("session_handle_token"), DesktopPortal::newToken()}};
    portal_->request(kInterface, QStringLiteral("CreateSession"), {options},
        [this](const DesktopPortal::Response& response) { step(response, created); });
}

void RemoteDesktopKeystrokeSender::step(const DesktopPortal::Response& response, int stage)
{
    using Status = DesktopPortal::Response::Status;
    if (response.status != Status::success) {
        // A declined request is told apart from a portal error, and the portal's error text is
        // kept in the reason.
        finishPreparing(false, response.status == Status::refused ? "the request was declined"
                                                                  : "the portal failed: " + response.error.toStdString());
        return;
    }
    switch (stage) {
    case created: {
        session_ = DesktopPortal::toPath(response.results.value(QStringLiteral("session_handle")));
        if (session_.isEmpty()) {
            finishPreparing(false, "the portal opened no session");
            return;
        }
        // The Closed relay can be created only here, because it needs the session path from this
        // reply.
        closed_ = std::make_unique<DBusSignalRelay>(bus_, DesktopPortal::kService, session_, kSessionInterface,
            QStringLiteral("Closed"), [this](const QDBusMessage&) {
                session_.clear();
                end("the desktop ended the session");
            });
        QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(kKeyboard)}};
        portal_->request(kInterface, QStringLiteral("SelectDevices"),
            {QVariant::fromValue(QDBusObjectPath(session_)), options},
            [this](const DesktopPortal::Response& next) { step(next, devicesSelected); });
        return;
    }
    case devicesSelected:
        portal_->request(kInterface, QStringLiteral("Start"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap{}},
            [this](const DesktopPortal::Response& next) { step(next, started); });
        return;
    case started: {
        // The granted devices form a bitmask; a Start that succeeds without the keyboard bit still
        // counts as a refusal.
        const auto devices = response.results.value(QStringLiteral("devices")).toUInt();
        if ((devices & kKeyboard) == 0) {
            finishPreparing(false, "keyboard control was not granted");
            return;
        }
        finishPreparing(true, {});
        return;
    }
    }
}

void RemoteDesktopKeystrokeSender::finishPreparing(bool ready, std::string refusal)
{
    preparing_ = false;
    started_ = ready;
    refusal_ = std::move(refusal);
    if (!ready) {
        // On failure the half-opened session is closed and its relay dropped, so the next
        // prepare() starts from CreateSession.
        if (!session_.isEmpty()) {
            portal_->call(kSessionInterface, session_, QStringLiteral("Close"), {});
            session_.clear();
        }
        retire(closed_);
    }
    // The queue is moved out before the callbacks run, so a callback that calls prepare() again
    // starts a fresh queue instead of changing the one being iterated.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& done : waiting) {
        done(ready);
    }
}

void RemoteDesktopKeystrokeSender::end(std::string reason)
{
    // Loss during the chain is reported to the waiting callers as a failure instead of through
    // changed_.
    if (preparing_) {
        finishPreparing(false, std::move(reason));
        return;
    }
    const bool was = started_;
    started_ = false;
    refusal_ = std::move(reason);
    retire(closed_);
    if (!session_.isEmpty()) {
        portal_->call(kSessionInterface, session_, QStringLiteral("Close"), {});
        session_.clear();
    }
    // changed_ fires only when granted control is lost, not when control was never granted.
    if (was && changed_) {
        changed_();
    }
}

void RemoteDesktopKeystrokeSender::key(int code, unsigned state)
{
    // A state of 1 presses the key and 0 releases it; errors arrive asynchronously, and any error
    // ends the session.
    portal_->call(kInterface, DesktopPortal::kPath, QStringLiteral("NotifyKeyboardKeycode"),
        {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap{}, code, state},
        [this](const QString& error) {
            if (!error.isEmpty()) {
                end("the portal refused a key event: " + error.toStdString());
            }
        });
}

void RemoteDesktopKeystrokeSender::sendPaste()
{
    if (!started_) {
        // Without a started session no event is sent, and the caller gets a TextInserterError.
        throw TextInserterError(TextInserterError::Kind::eventCreationFailed);
    }
    // Ctrl goes down before V and comes up after it, so the desktop sees a single Ctrl+V chord.
    key(KEY_LEFTCTRL, 1);
    key(KEY_V, 1);
    key(KEY_V, 0);
    key(KEY_LEFTCTRL, 0);
}

} // namespace hushnote::ui
