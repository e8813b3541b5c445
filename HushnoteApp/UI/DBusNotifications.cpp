/*
 * Sends desktop notifications over D-Bus without blocking and records the service's id for each
 * update notice. This lets the ActionInvoked and NotificationClosed signals be mapped back to the
 * caller's identifiers, and lets notices be withdrawn by identifier. A notice is tracked only
 * after the service replies with its id.
 */
#include "HushnoteApp/UI/DBusNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace hushnote::ui {

namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

} // namespace

DBusNotifications::DBusNotifications(QDBusConnection connection) : connection_(std::move(connection))
{
    // Both slots ignore ids missing from shown_, so signals about other applications'
    // notifications have no effect.
    connection_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    connection_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
}

DBusNotifications::~DBusNotifications() = default;

void DBusNotifications::requestAuthorization()
{
    // Desktop notification services need no permission; nothing to ask.
}

void DBusNotifications::post(const std::string& identifier, const std::string& title, const std::string& body)
{
    // Actions come in key and label pairs: "default" is the key the server sends when the notice
    // is clicked, and "Install" is its label.
    notify(identifier, QString::fromStdString(title), QString::fromStdString(body), QStringList{"default", "Install"},
        QVariantMap{{"desktop-entry", "hushnote"}});
}

void DBusNotifications::post(const std::string& summary, const std::string& body)
{
    // An empty identifier keeps this notice out of shown_. Urgency byte 1 is the specification's
    // normal level.
    notify({}, QString::fromStdString(summary), QString::fromStdString(body), QStringList{},
        QVariantMap{{"desktop-entry", "hushnote"}, {"urgency", QVariant::fromValue(static_cast<uchar>(1))}});
}

void DBusNotifications::notify(const std::string& identifier, const QString& title, const QString& body,
    const QStringList& actions, const QVariantMap& hints)
{
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    message << QString("Hushnote") << uint(0) << QString("hushnote") << title << body << actions << hints << int(-1);
    // The watcher is a child of this object, so it goes when the notifier does, and its callback
    // schedules its own deletion.
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<uint> reply = *call;
        call->deleteLater();
        if (reply.isError()) {
            if (onFailure) {
                onFailure(reply.error().name().toStdString());
            }
            return;
        }
        if (!identifier.empty()) {
            // A click that arrives before this reply finds no entry, so it is not reported.
            shown_[reply.value()] = identifier;
        }
    });
}

void DBusNotifications::removeDelivered(const std::string& identifier)
{
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (it->second == identifier) {
            auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
            message << it->first;
            // The reply is not awaited; the entry goes now, and the later NotificationClosed erase
            // finds nothing.
            connection_.asyncCall(message);
            it = shown_.erase(it);
        } else {
            ++it;
        }
    }
}

void DBusNotifications::actionInvoked(uint id, const QString& action)
{
    const auto it = shown_.find(id);
    if (it != shown_.end() && onResponse) {
        onResponse(it->second, action.toStdString());
    }
}

void DBusNotifications::notificationClosed(uint id, uint)
{
    // The reason is ignored: any close, whether by the user, by expiry or by CloseNotification,
    // forgets the id.
    shown_.erase(id);
}

} // namespace hushnote::ui
