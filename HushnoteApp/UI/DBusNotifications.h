#pragma once

#include "HushnoteApp/Platform/UserNotifications.h"
#include "HushnoteApp/UI/UpdateNotifier.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <string>

namespace hushnote::ui {

// Notifications through org.freedesktop.Notifications on a session bus: Notify (with a
// "default" action for update notices), CloseNotification to withdraw, and the ActionInvoked
// and NotificationClosed signals for responses. Calls are asynchronous, so a missing
// notification service never blocks the GUI thread. Main thread only.
class DBusNotifications final : public QObject, public UpdateNotifier, public UserNotifications {
    Q_OBJECT

public:
    explicit DBusNotifications(QDBusConnection connection = QDBusConnection::sessionBus());
    ~DBusNotifications() override;

    // Update notices.
    void requestAuthorization() override;
    void post(const std::string& identifier, const std::string& title, const std::string& body) override;
    void removeDelivered(const std::string& identifier) override;

    // Plain notices without actions, such as the paste-by-hand reminder.
    void post(const std::string& summary, const std::string& body) override;

    // Runs on the GUI thread with the D-Bus error name when a notification was not shown.
    std::function<void(const std::string& error)> onFailure;

    // How many notifications the service has acknowledged and not yet closed.
    int shownCount() const { return static_cast<int>(shown_.size()); }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void notify(const std::string& identifier, const QString& title, const QString& body, const QStringList& actions,
        const QVariantMap& hints);

    QDBusConnection connection_;
    // Service id -> our identifier.
    std::map<uint, std::string> shown_;
};

} // namespace hushnote::ui
