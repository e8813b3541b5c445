/*
 * Runs python3-dbusmock's notification_daemon template as a child process on the test session bus,
 * with its calls logged to a file in a temporary directory. The constructor returns only once
 * org.freedesktop.Notifications is owned. notifications() rereads that log on each call.
 */
#include "tests/HushnoteApp/UI/FakeNotificationServer.h"

#include "tests/HushnoteApp/UI/QtTestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace hushnote::testing {

using namespace std::chrono_literals;

namespace {

// Asks the bus daemon whether the notification name is owned, and answers false when no bus
// interface is available.
bool registered()
{
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus != nullptr && bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
}

} // namespace

FakeNotificationServer::FakeNotificationServer()
{
    // Debian's interpreter, where python3-dbusmock is installed.
    server_ = std::make_unique<TestProcess>(TestProcess::Options{{"/usr/bin/python3", "-m", "dbusmock", "--template",
                                                                     "notification_daemon", "-l",
                                                                     (directory_.path() / "calls.log").string()},
        {{"DBUS_SESSION_BUS_ADDRESS", testSessionBus().address()}}, {}, false, false});
    if (!spinUntil(registered)) {
        throw std::runtime_error("the fake notification server did not start");
    }
}

FakeNotificationServer::~FakeNotificationServer()
{
    // Sends SIGTERM, allows up to five seconds, then waits until the name is released. A following
    // test that expects no server then finds none.
    server_->terminate(SIGTERM, 5s);
    spinUntil([] { return !registered(); }, 5s);
}

std::vector<std::string> FakeNotificationServer::notifications() const
{
    const auto log = directory_.path() / "calls.log";
    std::vector<std::string> calls;
    // Before the first call is logged, the file may not exist yet; that counts as no
    // notifications.
    if (!std::filesystem::exists(log)) {
        return calls;
    }
    std::istringstream lines(readFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        // Keeps only lines containing " Notify " and drops every other logged method.
        if (line.find(" Notify ") != std::string::npos) {
            calls.push_back(line);
        }
    }
    return calls;
}

} // namespace hushnote::testing
