/*
 * Tracks portal calls that answer through a Request object's Response signal. Each request gets an
 * id, a token and a relay subscribed to the predicted request path before the method call is sent.
 * The method's reply can move that relay to another path. complete() removes the pending entry and
 * runs its completion at most once. When the portal leaves the bus, every pending request fails.
 * cancel() replaces alive_, so reply callbacks holding a weak_ptr to the old flag return without
 * acting.
 */
#include "HushnoteApp/UI/DesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

#include <atomic>

namespace hushnote::ui {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

} // namespace

DesktopPortal::DesktopPortal(QDBusConnection bus)
    : bus_(std::move(bus))
    , watcher_(std::make_unique<QDBusServiceWatcher>(
          kService, bus_, QDBusServiceWatcher::WatchForUnregistration))
{
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, watcher_.get(),
        [this](const QString&) { serviceGone(); });
}

DesktopPortal::~DesktopPortal()
{
    cancel();
}

void DesktopPortal::cancel()
{
    // Replacing the flag expires every weak_ptr held by in-flight reply lambdas, while requests
    // made afterwards get the fresh flag.
    alive_ = std::make_shared<bool>(true);
    for (auto& [id, pending] : pending_) {
        // Deferred deletion, since cancel() may run from inside a relay's own handler.
        retire(pending.relay);
    }
    pending_.clear();
    vanished_ = nullptr;
}

QString DesktopPortal::newToken()
{
    static std::atomic<int> counter{0};
    // Static and shared by all portals, so tokens run hushnote1, hushnote2 and so on across the
    // process.
    return QStringLiteral("hushnote%1").arg(++counter);
}

QVariantMap DesktopPortal::toMap(const QVariant& value)
{
    // A dictionary in a message argument arrives as an undemarshalled QDBusArgument, which
    // qdbus_cast turns into a map.
    if (value.canConvert<QDBusArgument>() && value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    }
    if (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        return toMap(value.value<QDBusVariant>().variant());
    }
    return value.toMap();
}

QString DesktopPortal::toPath(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

void DesktopPortal::listen(int id, const QString& path)
{
    // at() requires the entry. request() inserts it before calling, and the reply lambda checks
    // contains() first.
    auto& pending = pending_.at(id);
    retire(pending.relay);
    pending.relay = std::make_unique<DBusSignalRelay>(bus_, kService, path, kRequestInterface, "Response",
        [this, id](const QDBusMessage& message) {
            const auto arguments = message.arguments();
            Response response;
            if (arguments.size() >= 2) {
                // Worked cases: code 0 gives success, 1 gives refused, and 2 or more gives failed
                // with a generic reason.
                const auto code = arguments[0].toUInt();
                response.status = code == 0 ? Response::Status::success
                    : code == 1             ? Response::Status::refused
                                            : Response::Status::failed;
                response.results = toMap(arguments[1]);
                if (code > 1) {
                    response.error = QStringLiteral("the portal ended the request");
                }
            } else {
                response.error = QStringLiteral("malformed Response");
            }
            complete(id, response);
        });
}

void DesktopPortal::request(const QString& interface, const QString& method, QVariantList arguments, Completion done)
{
    const int id = nextID_++;
    const auto token = newToken();
    if (!arguments.isEmpty()) {
        // The options map is taken off the end, given the token and put back; with no arguments,
        // nothing is added.
        auto options = arguments.takeLast().toMap();
        options.insert(QStringLiteral("handle_token"), token);
        arguments.append(options);
    }
    // The portal names the request object after our unique name and the token.
    auto sender = bus_.baseService().mid(1);
    // Example: a unique name ":1.42" becomes "1_42", so the path ends in /request/1_42/hushnote7.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const auto predicted = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // The entry must exist before listen(), which looks it up with at().
    pending_.emplace(id, Pending{nullptr, std::move(done)});
    listen(id, predicted);

    auto message = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, -1), calls_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [this, alive = std::weak_ptr<bool>(alive_), id, predicted](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            // A request already finished by a fast Response or by the service vanishing has no
            // entry, so its late reply is dropped.
            if (alive.expired() || !pending_.contains(id)) {
                return;
            }
            const QDBusMessage reply = call->reply();
            if (reply.type() == QDBusMessage::ErrorMessage) {
                complete(id, Response{Response::Status::failed, {}, reply.errorName()});
                return;
            }
            // Portals older than the handle_token convention answer on a path of their own.
            const auto actual = reply.arguments().isEmpty() ? predicted : toPath(reply.arguments().constFirst());
            // An empty path or the predicted one keeps the current relay.
            if (!actual.isEmpty() && actual != predicted) {
                listen(id, actual);
            }
        });
}

void DesktopPortal::call(const QString& interface, const QString& path, const QString& method,
    QVariantList arguments, std::function<void(const QString&)> done)
{
    auto message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), calls_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [alive = std::weak_ptr<bool>(alive_), done = std::move(done)](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            if (alive.expired() || !done) {
                return;
            }
            const QDBusMessage reply = call->reply();
            done(reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QString());
        });
}

void DesktopPortal::complete(int id, const Response& response)
{
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
        return;
    }
    // Moved out before the erase, and run last, so a completion that makes new requests or cancels
    // sees no stale entry.
    auto done = std::move(it->second.done);
    // The relay may be the caller: let it finish before it goes.
    retire(it->second.relay);
    pending_.erase(it);
    if (done) {
        done(response);
    }
}

void DesktopPortal::serviceGone()
{
    std::weak_ptr<bool> alive = alive_;
    while (!pending_.empty()) {
        complete(pending_.begin()->first, Response{Response::Status::failed, {}, QStringLiteral("the portal left the bus")});
        // Each complete() removes one entry, so the loop ends. If a completion cancels the portal,
        // alive_ is replaced and the loop stops without calling vanished_.
        if (alive.expired()) {
            return;
        }
    }
    // A copy: the handler may cancel this portal, which clears vanished_ while it runs.
    if (const auto vanished = vanished_) {
        vanished();
    }
}

} // namespace hushnote::ui
