/*
 * Turns the dictation key into a desktop-wide shortcut through the GlobalShortcuts portal. start()
 * opens a portal session with CreateSession, and its reply leads to bind(), which subscribes to
 * the Activated, Deactivated and Closed signals and then asks BindShortcuts for the single
 * "dictate" shortcut; the granted list decides whether the source counts as bound and what trigger
 * text is reported. Activation signals for this session and shortcut become dictationKey reports,
 * with repeats dropped through held_. Each failure path goes through lose(), which tears
 * everything down with stop() and then reports a release and the loss.
 */
#include "HushnoteApp/UI/GlobalShortcutsKeySource.h"

#include "HushnoteApp/Platform/KeySourceError.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <algorithm>

namespace hushnote::ui {

namespace {

constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

} // namespace

// Writes the struct as the id followed by the properties map; operator>> must read the fields in
// this same order, or the lists sent to and received from the portal no longer match.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// Must run before bind() wraps the shortcut list in a QVariant and before qdbus_cast reads the
// granted list; the constructor calls it for that reason.
void registerPortalShortcutTypes()
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

GlobalShortcutsKeySource::GlobalShortcutsKeySource(QDBusConnection bus, QString preferredTrigger)
    : bus_(std::move(bus))
    , preferredTrigger_(std::move(preferredTrigger))
{
    registerPortalShortcutTypes();
}

GlobalShortcutsKeySource::~GlobalShortcutsKeySource()
{
    stop();
}

void GlobalShortcutsKeySource::start(KeyReports reports)
{
    // Stopping first closes any earlier session and clears the previous reports, so start() can be
    // called again; reports_ is set only after stop(), because stop() empties it.
    stop();
    reports_ = std::move(reports);
    portal_ = std::make_unique<DesktopPortal>(bus_);
    portal_->onServiceVanished([this] { lose(static_cast<int>(KeySourceError::Kind::portalUnavailable)); });
    // Each session request carries a newly generated token.
    QVariantMap options{{QStringLiteral("session_handle_token"), DesktopPortal::newToken()}};
    portal_->request(kInterface, QStringLiteral("CreateSession"), {options}, [this](const DesktopPortal::Response& response) {
        if (response.status != DesktopPortal::Response::Status::success) {
            // No such interface, or the desktop declined to open a session at all.
            lose(static_cast<int>(response.status == DesktopPortal::Response::Status::refused
                    ? KeySourceError::Kind::shortcutRefused
                    : KeySourceError::Kind::portalUnavailable));
            return;
        }
        // An empty handle, whether missing or unreadable, is treated the same as an unavailable
        // portal.
        session_ = DesktopPortal::toPath(response.results.value(QStringLiteral("session_handle")));
        if (session_.isEmpty()) {
            lose(static_cast<int>(KeySourceError::Kind::portalUnavailable));
            return;
        }
        bind();
    });
}

void GlobalShortcutsKeySource::bind()
{
    // Subscribed before binding, so no activation is missed.
    activated_ = std::make_unique<DBusSignalRelay>(bus_, DesktopPortal::kService, DesktopPortal::kPath, kInterface,
        QStringLiteral("Activated"), [this](const QDBusMessage& message) { shortcutChanged(message, true); });
    deactivated_ = std::make_unique<DBusSignalRelay>(bus_, DesktopPortal::kService, DesktopPortal::kPath, kInterface,
        QStringLiteral("Deactivated"), [this](const QDBusMessage& message) { shortcutChanged(message, false); });
    closed_ = std::make_unique<DBusSignalRelay>(bus_, DesktopPortal::kService, session_, kSessionInterface,
        QStringLiteral("Closed"), [this](const QDBusMessage&) {
            session_.clear();
            lose(static_cast<int>(KeySourceError::Kind::shortcutRefused));
        });

    const QList<PortalShortcut> shortcuts{PortalShortcut{QString::fromLatin1(kShortcutID),
        {{QStringLiteral("description"), QStringLiteral("Hold to dictate with Hushnote")},
            {QStringLiteral("preferred_trigger"), preferredTrigger_}}}};
    // The arguments are the session path, the one-entry shortcut list, an empty string and an
    // empty options map.
    QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
        QString(), QVariantMap{}};
    portal_->request(kInterface, QStringLiteral("BindShortcuts"), arguments, [this](const DesktopPortal::Response& response) {
        if (response.status != DesktopPortal::Response::Status::success) {
            lose(static_cast<int>(KeySourceError::Kind::shortcutRefused));
            return;
        }
        QList<PortalShortcut> granted;
        const auto value = response.results.value(QStringLiteral("shortcuts"));
        // Only a QDBusArgument value is decoded; any other form leaves granted empty, so the
        // lookup below fails and the shortcut counts as refused.
        if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
            granted = qdbus_cast<QList<PortalShortcut>>(value.value<QDBusArgument>());
        }
        const auto it = std::find_if(granted.begin(), granted.end(),
            [](const PortalShortcut& shortcut) { return shortcut.id == QLatin1String(kShortcutID); });
        if (it == granted.end()) {
            // The user unticked our shortcut in the desktop's dialog.
            lose(static_cast<int>(KeySourceError::Kind::shortcutRefused));
            return;
        }
        // An empty trigger description still counts as bound, but the user is told to assign a key
        // instead of "Hold …".
        trigger_ = it->properties.value(QStringLiteral("trigger_description")).toString();
        bound_ = true;
        if (reports_.bound) {
            reports_.bound(trigger_.isEmpty()
                    ? std::string("Assign a key to Hushnote's dictation shortcut in the desktop's settings")
                    : "Hold " + trigger_.toStdString());
        }
    });
}

void GlobalShortcutsKeySource::shortcutChanged(const QDBusMessage& message, bool down)
{
    // Drops signals with fewer than two arguments, signals from another session or shortcut, and
    // signals that repeat the current state, such as a second Activated while the key is already
    // held.
    const auto arguments = message.arguments();
    if (arguments.size() < 2 || DesktopPortal::toPath(arguments[0]) != session_
        || arguments[1].toString() != QLatin1String(kShortcutID) || held_ == down) {
        return;
    }
    held_ = down;
    if (reports_.dictationKey) {
        reports_.dictationKey(down);
    }
}

void GlobalShortcutsKeySource::lose(int kind)
{
    // Copied before stop(), which clears reports_ and held_; without the copies, the release and
    // lost callbacks below would never be called.
    const auto reports = reports_;
    const bool held = held_;
    stop();
    // A hold the desktop can no longer end ends here.
    if (held && reports.dictationKey) {
        reports.dictationKey(false);
    }
    if (reports.lost) {
        reports.lost(std::make_exception_ptr(KeySourceError(static_cast<KeySourceError::Kind>(kind))));
    }
}

void GlobalShortcutsKeySource::stop()
{
    // Close is sent only when CreateSession produced a handle.
    if (portal_ && !session_.isEmpty()) {
        portal_->call(kSessionInterface, session_, QStringLiteral("Close"), {});
    }
    retire(activated_);
    retire(deactivated_);
    retire(closed_);
    // Silenced now, destroyed at the next stop or with this source: stop() may run inside one
    // of the portal's own callbacks. (A deletion queued on the event loop would never happen
    // when the loop has already ended.)
    if (portal_) {
        portal_->cancel();
        retiredPortal_ = std::move(portal_);
    }
    // Resetting bound_ and held_ here means a later start() begins unbound with no key held.
    session_.clear();
    bound_ = false;
    held_ = false;
    reports_ = {};
}

} // namespace hushnote::ui
