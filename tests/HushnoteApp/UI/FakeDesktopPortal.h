#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>

#include <mutex>
#include <utility>
#include <vector>

namespace hushnote::testing {

// What the fake desktop answers.
struct FakePortalAnswers {
    // BindShortcuts: 0 binds, 1 the user cancelled; `bindNothing` grants an empty list.
    unsigned bindResponse = 0;
    bool bindNothing = false;
    QString trigger = QStringLiteral("Ctrl+Alt+D");
    // RemoteDesktop.Start: the response and the device types granted.
    unsigned startResponse = 0;
    unsigned grantedDevices = 1;
};

// A stand-in for xdg-desktop-portal on the test session bus: the GlobalShortcuts and
// RemoteDesktop interfaces with their Request/Response handshake and sessions. The test sets
// the desktop's answers, plays its signals and reads what it was asked. Messages may arrive on
// QtDBus's own thread, so everything it records is guarded.
class FakeDesktopPortal final : public QDBusVirtualObject {
public:
    using Answers = FakePortalAnswers;

    explicit FakeDesktopPortal(Answers answers = {});
    ~FakeDesktopPortal() override;

    // Plays the desktop: the shortcut pressed or released in the last bound session.
    void activate(bool down, const QString& shortcut = QStringLiteral("dictate"));
    // Ends `session` from the desktop's side (Session.Closed).
    void closeSession(const QString& session);
    // Leaves the bus, as a crashing portal would.
    void disappear();

    QStringList preferredTriggers() const;
    QString shortcutsSession() const;
    QString remoteDesktopSession() const;
    int remoteDesktopStarts() const;
    // The device types each RemoteDesktop.SelectDevices asked for.
    std::vector<unsigned> requestedDeviceTypes() const;
    std::vector<std::pair<int, unsigned>> keycodes() const;
    QStringList closedSessions() const;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void respond(const QDBusMessage& call, unsigned code, const QVariantMap& results);
    QString newSession(const QDBusMessage& call);

    Answers answers_;
    QString connectionName_;
    QDBusConnection bus_;
    mutable std::mutex mutex_;
    QStringList preferredTriggers_;
    QString shortcutsSession_;
    QString remoteDesktopSession_;
    int remoteDesktopStarts_ = 0;
    std::vector<unsigned> requestedDeviceTypes_;
    std::vector<std::pair<int, unsigned>> keycodes_;
    QStringList closedSessions_;
    bool registered_ = false;
};

} // namespace hushnote::testing
