#pragma once

#include "HushnoteApp/UI/DBusSignalRelay.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>

class QDBusServiceWatcher;

namespace hushnote::ui {

// The xdg-desktop-portal service on the session bus: methods that answer through a Request
// object (the caller subscribes to the predicted request path before calling, so a fast
// Response is never missed), plain calls, and the service leaving the bus. Every callback runs
// on the GUI thread, and none after this object is destroyed.
class DesktopPortal {
public:
    static constexpr const char* kService = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

    struct Response {
        // success: the user or desktop agreed; refused: the user cancelled; failed: an error, the
        // method missing, or the service gone.
        enum class Status { success, refused, failed };
        Status status = Status::failed;
        QVariantMap results;
        // The D-Bus error name, or a short reason, when failed.
        QString error;
    };
    using Completion = std::function<void(const Response&)>;

    explicit DesktopPortal(QDBusConnection bus);
    ~DesktopPortal();

    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    // Calls `method` of `interface` on the portal. The last of `arguments` must be the options
    // map; its "handle_token" is filled in here. `done` runs once with the Response.
    void request(const QString& interface, const QString& method, QVariantList arguments, Completion done);
    // A method answered by its reply; `done` (may be empty) gets the error name, empty on success.
    void call(const QString& interface, const QString& path, const QString& method, QVariantList arguments,
        std::function<void(const QString& error)> done = {});
    // `vanished` runs when the portal service leaves the bus; pending requests fail first.
    void onServiceVanished(std::function<void()> vanished) { vanished_ = std::move(vanished); }

    // Drops every pending request and the vanishing handler: no callback runs after it.
    void cancel();

    // A token for handle_token or session_handle_token, unique in this process.
    static QString newToken();
    QDBusConnection& bus() { return bus_; }

    // A map from a message argument or a variant, whichever form QtDBus delivered it in.
    static QVariantMap toMap(const QVariant& value);
    // An object path given as an object path or as a string.
    static QString toPath(const QVariant& value);

private:
    struct Pending {
        std::unique_ptr<DBusSignalRelay> relay;
        Completion done;
    };

    void listen(int id, const QString& path);
    void complete(int id, const Response& response);
    void serviceGone();

    QDBusConnection bus_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    // Parent of the watchers of calls in flight: replies still owed when this object goes
    // take their watchers with it.
    std::unique_ptr<QObject> calls_ = std::make_unique<QObject>();
    std::map<int, Pending> pending_;
    int nextID_ = 1;
    std::function<void()> vanished_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote::ui
