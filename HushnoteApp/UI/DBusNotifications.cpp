#include "HushnoteApp/UI/DBusNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>

namespace hushnote::ui {

DBusNotifications::DBusNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}

DBusNotifications::~DBusNotifications() = default;

void DBusNotifications::post(const std::string& summary, const std::string& body)
{
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("hushnote")},
        {QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(1))}};
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // server's default).
    message.setArguments({QStringLiteral("Hushnote"), 0u, QStringLiteral("hushnote"), QString::fromStdString(summary),
        QString::fromStdString(body), QStringList{}, hints, -1});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [this, alive = std::weak_ptr<bool>(alive_)](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            if (!alive.expired() && reply.type() == QDBusMessage::ErrorMessage && onFailure) {
                onFailure(reply.errorName().toStdString());
            }
        });
}

} // namespace hushnote::ui
