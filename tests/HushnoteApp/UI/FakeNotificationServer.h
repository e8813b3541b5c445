#pragma once

#include "tests/Support/TemporaryDirectory.h"
#include "tests/Support/TestProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace hushnote::testing {

// A notification server on the test session bus (python3-dbusmock's notification_daemon
// template), logging every call it receives. Stopped on destruction.
class FakeNotificationServer {
public:
    // Waits (spinning Qt) until the server owns its name; throws std::runtime_error otherwise.
    FakeNotificationServer();
    ~FakeNotificationServer();

    // The Notify calls received so far, one logged line each ("Notify "Hushnote" 0 ...").
    std::vector<std::string> notifications() const;

private:
    TemporaryDirectory directory_;
    std::unique_ptr<TestProcess> server_;
};

} // namespace hushnote::testing
