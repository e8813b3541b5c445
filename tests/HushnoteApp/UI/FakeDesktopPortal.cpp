/*
 * Serves the portal's object path on its own session-bus connection, answering the
 * GlobalShortcuts, RemoteDesktop and Session calls the client code makes. Each request-style call
 * gets a reply holding a Request object path, built from the caller's unique name and its
 * handle_token. A Response signal on that path follows at once, carrying the code and results set
 * in Answers. Sessions are named the same way from session_handle_token. handleMessage may run on
 * QtDBus's thread, so it records under mutex_ and releases the lock before sending, while the test
 * thread reads copies through the locking getters.
 */
#include "tests/HushnoteApp/UI/FakeDesktopPortal.h"

#include "HushnoteApp/UI/DesktopPortal.h"
#include "HushnoteApp/UI/GlobalShortcutsKeySource.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <atomic>
#include <stdexcept>

namespace hushnote::testing {

namespace {

// The well-known portal service name, object path and interface names the client code calls.
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Turns the caller's unique bus name into the path element the portal uses: ":1.42" loses its
// colon and its dots become underscores, giving "1_42".
QString senderPart(const QDBusMessage& call)
{
    auto sender = call.service().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return sender;
}

// Gives every instance its own connection name (fake-portal-1, fake-portal-2, …), so a new portal
// never picks up a connection still open under an earlier name. The counter is atomic, so
// concurrent constructions get distinct names.
QString connectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("fake-portal-%1").arg(++counter);
}

} // namespace

FakeDesktopPortal::FakeDesktopPortal(Answers answers)
    : answers_(std::move(answers))
    , connectionName_(connectionName())
    , bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_))
{
    // The shortcut types must be registered before any BindShortcuts argument is demarshalled.
    ui::registerPortalShortcutTypes();
    // SubPath also routes calls on child paths to this object, such as Session.Close on session
    // paths. Failing to register the object or to own the service name throws.
    if (!bus_.registerVirtualObject(kPath, this, QDBusConnection::SubPath) || !bus_.registerService(kService)) {
        throw std::runtime_error("the fake portal could not take its name");
    }
    registered_ = true;
}

FakeDesktopPortal::~FakeDesktopPortal()
{
    // disappear() may already have released the name, so it is released here only when still held.
    if (registered_) {
        bus_.unregisterService(kService);
    }
    bus_.unregisterObject(kPath, QDBusConnection::UnregisterTree);
    // Closes the named connection so the next portal starts on a fresh one.
    QDBusConnection::disconnectFromBus(connectionName_);
}

// No introspection data is offered; handleMessage serves calls without it.
QString FakeDesktopPortal::introspect(const QString&) const
{
    return {};
}

// Replies with the Request path, then emits Response on that path. Both go out on the same
// connection, so the caller receives the path before the signal. Example: sender ":1.42" with
// token "t1" gives ".../request/1_42/t1". Code 0 means success and 1 means the user cancelled.
void FakeDesktopPortal::respond(const QDBusMessage& call, unsigned code, const QVariantMap& results)
{
    // Every request-style method answered here carries its options map as the last argument.
    const auto options = ui::DesktopPortal::toMap(call.arguments().constLast());
    const auto request = QStringLiteral("%1/request/%2/%3")
                             .arg(QLatin1String(kPath), senderPart(call), options.value(QStringLiteral("handle_token")).toString());
    bus_.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    auto signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    signal << code << results;
    bus_.send(signal);
}

// Builds the session path the same way as the request path, under "session" and from
// session_handle_token.
QString FakeDesktopPortal::newSession(const QDBusMessage& call)
{
    const auto options = ui::DesktopPortal::toMap(call.arguments().constLast());
    return QStringLiteral("%1/session/%2/%3")
        .arg(QLatin1String(kPath), senderPart(call), options.value(QStringLiteral("session_handle_token")).toString());
}

// Always returns true; anything unmatched gets an UnknownMethod error reply. Each branch copies
// what it needs under the lock and unlocks before bus_.send, so the mutex is never held while
// sending.
bool FakeDesktopPortal::handleMessage(const QDBusMessage& message, const QDBusConnection&)
{
    const auto interface = message.interface();
    const auto member = message.member();
    const auto arguments = message.arguments();
    std::unique_lock lock(mutex_);
    // A Close call's own path is the session being closed, which is what the tests look up later.
    if (interface == QLatin1String(kSession) && member == QLatin1String("Close")) {
        closedSessions_.append(message.path());
        lock.unlock();
        bus_.send(message.createReply());
        return true;
    }
    if (interface == QLatin1String(kShortcuts) && member == QLatin1String("CreateSession")) {
        shortcutsSession_ = newSession(message);
        const auto session = shortcutsSession_;
        lock.unlock();
        respond(message, 0, {{QStringLiteral("session_handle"), session}});
        return true;
    }
    // BindShortcuts carries the session, the shortcut list, the parent window and the options.
    // Each granted shortcut keeps its id and description, and its trigger_description is set to
    // answers_.trigger.
    if (interface == QLatin1String(kShortcuts) && member == QLatin1String("BindShortcuts") && arguments.size() == 4) {
        const auto asked = qdbus_cast<QList<ui::PortalShortcut>>(arguments[1].value<QDBusArgument>());
        QList<ui::PortalShortcut> granted;
        for (const auto& shortcut : asked) {
            // Preferred triggers are recorded for every asked shortcut, including when bindNothing
            // later empties the grant.
            preferredTriggers_.append(shortcut.properties.value(QStringLiteral("preferred_trigger")).toString());
            granted.append(ui::PortalShortcut{shortcut.id,
                {{QStringLiteral("description"), shortcut.properties.value(QStringLiteral("description"))},
                    {QStringLiteral("trigger_description"), answers_.trigger}}});
        }
        // An empty list with code 0 makes the bind succeed at the protocol level while granting
        // nothing.
        if (answers_.bindNothing) {
            granted.clear();
        }
        const auto code = answers_.bindResponse;
        lock.unlock();
        respond(message, code, {{QStringLiteral("shortcuts"), QVariant::fromValue(granted)}});
        return true;
    }
    if (interface == QLatin1String(kRemoteDesktop) && member == QLatin1String("CreateSession")) {
        remoteDesktopSession_ = newSession(message);
        const auto session = remoteDesktopSession_;
        lock.unlock();
        respond(message, 0, {{QStringLiteral("session_handle"), session}});
        return true;
    }
    if (interface == QLatin1String(kRemoteDesktop) && member == QLatin1String("SelectDevices") && arguments.size() == 2) {
        const auto options = qdbus_cast<QVariantMap>(arguments[1].value<QDBusArgument>());
        // A call without a "types" entry is recorded as 0, since toUInt on an invalid QVariant
        // yields 0.
        requestedDeviceTypes_.push_back(options.value(QStringLiteral("types")).toUInt());
        lock.unlock();
        respond(message, 0, {});
        return true;
    }
    // Every Start is counted, which lets tests tell a kept session from a new consent dialog.
    if (interface == QLatin1String(kRemoteDesktop) && member == QLatin1String("Start")) {
        ++remoteDesktopStarts_;
        const auto code = answers_.startResponse;
        const auto devices = answers_.grantedDevices;
        lock.unlock();
        respond(message, code, {{QStringLiteral("devices"), devices}});
        return true;
    }
    if (interface == QLatin1String(kRemoteDesktop) && member == QLatin1String("NotifyKeyboardKeycode")
        && arguments.size() == 4) {
        // Keycodes are accepted only on the current RemoteDesktop session and only while the
        // client has not closed it through Session.Close. Otherwise the call gets a NotAllowed
        // error and nothing is recorded.
        const bool known = ui::DesktopPortal::toPath(arguments[0]) == remoteDesktopSession_
            && !closedSessions_.contains(remoteDesktopSession_);
        if (known) {
            // Arguments 2 and 3 are the keycode and its state (1 press, 0 release).
            keycodes_.emplace_back(arguments[2].toInt(), arguments[3].toUInt());
        }
        lock.unlock();
        bus_.send(known ? message.createReply()
                        : message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotAllowed"),
                              QStringLiteral("no such session")));
        return true;
    }
    lock.unlock();
    bus_.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("not in the fake")));
    return true;
}

// Emits Activated for a press and Deactivated for a release, on the portal path. The signal
// carries the last shortcuts session, the shortcut id, a timestamp of 0 and empty options.
void FakeDesktopPortal::activate(bool down, const QString& shortcut)
{
    auto signal = QDBusMessage::createSignal(kPath, kShortcuts, down ? QStringLiteral("Activated") : QStringLiteral("Deactivated"));
    signal << QVariant::fromValue(QDBusObjectPath(shortcutsSession())) << shortcut << qulonglong{0} << QVariantMap{};
    bus_.send(signal);
}

// Only emits Session.Closed on that path; it does not add the session to closedSessions_, which
// lists client-side closes.
void FakeDesktopPortal::closeSession(const QString& session)
{
    auto signal = QDBusMessage::createSignal(session, kSession, QStringLiteral("Closed"));
    signal << QVariantMap{};
    bus_.send(signal);
}

// Drops the bus name but leaves the object registered. Clients watching the name see it vanish,
// and the destructor skips a second release.
void FakeDesktopPortal::disappear()
{
    bus_.unregisterService(kService);
    registered_ = false;
}

// Each getter returns a copy taken under the lock, so the test thread never reads while the bus
// thread records.
QStringList FakeDesktopPortal::preferredTriggers() const
{
    std::lock_guard lock(mutex_);
    return preferredTriggers_;
}

QString FakeDesktopPortal::shortcutsSession() const
{
    std::lock_guard lock(mutex_);
    return shortcutsSession_;
}

QString FakeDesktopPortal::remoteDesktopSession() const
{
    std::lock_guard lock(mutex_);
    return remoteDesktopSession_;
}

std::vector<unsigned> FakeDesktopPortal::requestedDeviceTypes() const
{
    std::lock_guard lock(mutex_);
    return requestedDeviceTypes_;
}

int FakeDesktopPortal::remoteDesktopStarts() const
{
    std::lock_guard lock(mutex_);
    return remoteDesktopStarts_;
}

std::vector<std::pair<int, unsigned>> FakeDesktopPortal::keycodes() const
{
    std::lock_guard lock(mutex_);
    return keycodes_;
}

QStringList FakeDesktopPortal::closedSessions() const
{
    std::lock_guard lock(mutex_);
    return closedSessions_;
}

} // namespace hushnote::testing
