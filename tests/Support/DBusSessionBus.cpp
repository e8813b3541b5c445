/*
 * Starts a private dbus-daemon for tests, takes the bus address it prints to standard output as
 * its first line, and sends the daemon SIGTERM when the bus object is destroyed.
 */
#include "tests/Support/DBusSessionBus.h"

#include <csignal>
#include <stdexcept>

namespace hushnote::testing {

using namespace std::chrono_literals;

DBusSessionBus::DBusSessionBus()
{
    daemon_ = std::make_unique<TestProcess>(
        TestProcess::Options{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, {}, true, false});
    // The daemon prints its address once it listens.
    const auto line = daemon_->readLine(20s);
    // A missing or empty first line means no address, so construction fails.
    if (!line || line->empty()) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = *line;
}

DBusSessionBus::~DBusSessionBus()
{
    daemon_->terminate(SIGTERM, 5s);
}

} // namespace hushnote::testing
