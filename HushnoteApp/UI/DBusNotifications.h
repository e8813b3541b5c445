#pragma once

#include "HushnoteApp/Platform/UserNotifications.h"

#include <QDBusConnection>

#include <functional>
#include <memory>

namespace hushnote::ui {

// Desktop notifications through org.freedesktop.Notifications on the session bus, sent
// without waiting for the notification server. GUI thread only.
class DBusNotifications final : public UserNotifications {
public:
    explicit DBusNotifications(QDBusConnection bus);
    ~DBusNotifications() override;

    void post(const std::string& summary, const std::string& body) override;

    // Runs on the GUI thread with the D-Bus error name when a notification was not shown.
    std::function<void(const std::string& error)> onFailure;

private:
    QDBusConnection bus_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace hushnote::ui
