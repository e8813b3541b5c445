#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <memory>

namespace hushnote::ui {

// Receives one D-Bus signal (any signature) and hands the whole message to a function, so the
// portal clients need no slots of their own. Disconnects on destruction. GUI thread only.
class DBusSignalRelay final : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QDBusMessage&)>;

    // Subscribes to `interface`.`name` from `service` on `path`; false when the bus refused.
    DBusSignalRelay(QDBusConnection bus, QString service, QString path, QString interface, QString name,
        Handler handler);
    ~DBusSignalRelay() override;

    bool isConnected() const { return connected_; }
    // Unsubscribes and forgets the handler at once.
    void disarm();

public Q_SLOTS:
    void relay(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    QString service_;
    QString path_;
    QString interface_;
    QString name_;
    Handler handler_;
    bool connected_ = false;
};

// Disarms `relay` now and deletes it from the event loop, so a relay may be let go from inside
// its own handler.
void retire(std::unique_ptr<DBusSignalRelay>& relay);

} // namespace hushnote::ui
