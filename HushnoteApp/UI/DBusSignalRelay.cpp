/*
 * Wraps one D-Bus signal subscription. The constructor connects the signal to relay(), and relay()
 * forwards each message to the stored handler. disarm() clears the handler and then disconnects.
 * retire() pairs disarm() with deferred deletion, so a handler may drop its own relay.
 */
#include "HushnoteApp/UI/DBusSignalRelay.h"

namespace hushnote::ui {

DBusSignalRelay::DBusSignalRelay(
    QDBusConnection bus, QString service, QString path, QString interface, QString name, Handler handler)
    : bus_(std::move(bus))
    , service_(std::move(service))
    , path_(std::move(path))
    , interface_(std::move(interface))
    , name_(std::move(name))
    , handler_(std::move(handler))
{
    connected_ = bus_.connect(service_, path_, interface_, name_, this, SLOT(relay(QDBusMessage)));
}

DBusSignalRelay::~DBusSignalRelay()
{
    disarm();
}

void DBusSignalRelay::disarm()
{
    // Cleared before disconnecting, so any delivery that reaches relay() afterwards finds no
    // handler.
    handler_ = nullptr;
    if (connected_) {
        bus_.disconnect(service_, path_, interface_, name_, this, SLOT(relay(QDBusMessage)));
        connected_ = false;
    }
}

void retire(std::unique_ptr<DBusSignalRelay>& relay)
{
    if (relay) {
        relay->disarm();
        // The unique_ptr gives up ownership here and is null afterwards; the event loop deletes
        // the object later.
        relay.release()->deleteLater();
    }
}

void DBusSignalRelay::relay(const QDBusMessage& message)
{
    // The handler may destroy this relay; keep the function alive for the call.
    const auto handler = handler_;
    if (handler) {
        handler(message);
    }
}

} // namespace hushnote::ui
