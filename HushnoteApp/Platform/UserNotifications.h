#pragma once

#include <string>

namespace hushnote {

// Desktop notifications (org.freedesktop.Notifications on Linux). Main loop only.
class UserNotifications {
public:
    virtual ~UserNotifications() = default;
    // Shows a notification; returns at once and never throws. A notification that cannot be
    // shown is reported by the implementation, not to the caller.
    virtual void post(const std::string& summary, const std::string& body) = 0;
};

} // namespace hushnote
