#pragma once

#include "HushnoteApp/UI/UpdateNotifier.h"

#include <QDBusConnection>
#include <QObject>

#include <map>

namespace hushnote::ui {

// Notifications through org.freedesktop.Notifications on a session bus: Notify with a
// "default" action, CloseNotification to withdraw, and the ActionInvoked and
// NotificationClosed signals for responses. Calls are asynchronous, so a missing
// notification service never blocks the GUI thread. Main thread only.
class DBusNotifications final : public QObject, public UpdateNotifier {
    Q_OBJECT

public:
    explicit DBusNotifications(QDBusConnection connection = QDBusConnection::sessionBus());
    ~DBusNotifications() override;

    void requestAuthorization() override;
    void post(const std::string& identifier, const std::string& title, const std::string& body) override;
    void removeDelivered(const std::string& identifier) override;

    // How many notifications the service has acknowledged and not yet closed.
    int shownCount() const { return static_cast<int>(shown_.size()); }

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection connection_;
    // Service id -> our identifier.
    std::map<uint, std::string> shown_;
};

} // namespace hushnote::ui
