#pragma once

#include <functional>
#include <string>

namespace hushnote::ui {

// Desktop notifications for updates.
class UpdateNotifier {
public:
    virtual ~UpdateNotifier() = default;
    // Asks for the right to notify where the desktop has such a step; the answer is ignored.
    virtual void requestAuthorization() = 0;
    // Shows a notification at once; failures are ignored.
    virtual void post(const std::string& identifier, const std::string& title, const std::string& body) = 0;
    // Withdraws the delivered notifications posted under `identifier`.
    virtual void removeDelivered(const std::string& identifier) = 0;
    // Called with the identifier and the action ("default" for a click on the notification).
    std::function<void(const std::string& identifier, const std::string& action)> onResponse;
};

} // namespace hushnote::ui
