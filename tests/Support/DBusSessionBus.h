#pragma once

#include "tests/Support/TestProcess.h"

#include <memory>
#include <string>

namespace hushnote::testing {

// A private D-Bus session bus (its own dbus-daemon), stopped on destruction, so fake desktop
// services never meet the developer's session.
class DBusSessionBus {
public:
    // Throws std::runtime_error when the daemon does not come up.
    DBusSessionBus();
    ~DBusSessionBus();

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<TestProcess> daemon_;
    std::string address_;
};

} // namespace hushnote::testing
