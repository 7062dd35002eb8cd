#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>
#include <QObject>
#include <QThread>
#include <future>
#include <mutex>
#include <string>

#include "platform/protected_store.h"

namespace norvane {
namespace {

// The Secret Service spoken over the session bus through Qt's D-Bus, which the program links already: the
// start reads the sign-in without loading a keyring library and the libraries under it.
// A connection of the store's own: the theme's watch of the desktop's settings keeps the shared one.
const QString kConnectionName = QStringLiteral("norvane-protected-store");
const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kDefaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");
// The attributes an entry is stored and found by; entries of earlier builds carry the same two.
const QString kSchemaAttribute = QStringLiteral("xdg:schema");
const QString kSchemaName = QStringLiteral("org.norvane.ProtectedEntry");
const QString kEntryAttribute = QStringLiteral("entry");
// A call the service does not answer in this time fails; a prompt waits for the user as long as it takes.
constexpr int kCallTimeoutMs = 25000;

using Attributes = QMap<QString, QString>;

}  // namespace

// One secret as the service hands it over: session, parameters, value, content type.
struct SecretValue {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace norvane

Q_DECLARE_METATYPE(norvane::SecretValue)

namespace norvane {

QDBusArgument& operator<<(QDBusArgument& argument, const SecretValue& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SecretValue& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

namespace {

void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<SecretValue>();
        qDBusRegisterMetaType<Attributes>();
        qDBusRegisterMetaType<QMap<QDBusObjectPath, SecretValue>>();
    });
}

// No session bus, or nobody owns the Secret Service name on it and none can be started. Without a bus
// address the D-Bus library tries to start a bus with dbus-launch: that failing leaves no connection too.
bool isUnavailable(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::NoServer:
        case QDBusError::Disconnected:
        case QDBusError::NoNetwork:
        case QDBusError::AddressInUse:
        case QDBusError::TimedOut:
            return true;
        default:
            break;
    }
    const QString name = error.name();
    return name == QLatin1String("org.freedesktop.DBus.Error.NameHasOwner") ||
           name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn")) ||
           name == QLatin1String("org.freedesktop.DBus.Error.FileNotFound");
}

[[noreturn]] void fail(const QDBusError& error) {
    throw ProtectedStoreError(isUnavailable(error),
                              (error.name() + QLatin1String(": ") + error.message()).toStdString());
}

// Receives the prompt's one signal on a thread with an event loop of its own, so that the caller (on any
// thread) only waits.
class PromptWatcher : public QObject {
    Q_OBJECT

  public:
    std::promise<QDBusMessage> done;

  public Q_SLOTS:
    void completed(const QDBusMessage& message) {
        try {
            done.set_value(message);
        } catch (const std::future_error&) {
            // A second signal of the same prompt.
        }
    }
    // The service that showed the prompt left the bus: no Completed will come.
    void ownerChanged(const QString&, const QString& oldOwner, const QString&) {
        if (oldOwner.isEmpty()) return;
        try {
            done.set_exception(std::make_exception_ptr(
                ProtectedStoreError(true, "the Secret Service quit while it asked the user")));
        } catch (const std::future_error&) {
            // Completed came first.
        }
    }
};

class Session {
  public:
    Session() : bus_(connect()) {
        registerTypes();
        QDBusMessage open = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface,
                                                           QStringLiteral("OpenSession"));
        // The value crosses the user's own session bus; the service answers only this user.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage reply = call(open);
        if (reply.arguments().size() < 2)
            throw ProtectedStoreError(false, "the Secret Service opened no session");
        path_ = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1));
    }

    ~Session() {
        if (path_.path().isEmpty()) return;
        QDBusMessage close = QDBusMessage::createMethodCall(kService, path_.path(),
                                                            QStringLiteral("org.freedesktop.Secret.Session"),
                                                            QStringLiteral("Close"));
        bus_.call(close, QDBus::Block, kCallTimeoutMs);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const QDBusObjectPath& path() const { return path_; }

    QDBusMessage call(const QDBusMessage& message) {
        const QDBusMessage reply = bus_.call(message, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) fail(QDBusError(reply));
        return reply;
    }

    // The items that carry the entry's attributes: the unlocked ones, then the locked ones.
    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> search(const std::string& entry) {
        QDBusMessage search = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface,
                                                             QStringLiteral("SearchItems"));
        search << QVariant::fromValue(attributesOf(entry));
        const QDBusMessage reply = call(search);
        if (reply.arguments().size() < 2) return {};
        return {qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)),
                qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1))};
    }

    // Unlocks the items, asking the user through the service's prompt where it needs one; returns those
    // that are unlocked afterwards (none when the user dismissed the prompt).
    QList<QDBusObjectPath> unlock(const QList<QDBusObjectPath>& items) {
        QDBusMessage unlock = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface,
                                                             QStringLiteral("Unlock"));
        unlock << QVariant::fromValue(items);
        const QDBusMessage reply = call(unlock);
        if (reply.arguments().size() < 2) return {};
        QList<QDBusObjectPath> unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
        const auto prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1));
        if (!isPrompt(prompt)) return unlocked;
        const std::optional<QVariant> result = runPrompt(prompt);
        if (!result) return {};
        // The reply names those unlocked at once, the prompt's result those the user unlocked.
        return unlocked + qdbus_cast<QList<QDBusObjectPath>>(*result);
    }

    // Nothing when the user dismissed it; otherwise the prompt's result.
    std::optional<QVariant> runPrompt(const QDBusObjectPath& prompt) {
        QThread thread;
        PromptWatcher watcher;
        watcher.moveToThread(&thread);
        std::future<QDBusMessage> done = watcher.done.get_future();
        thread.start();
        const bool connected =
            bus_.connect(kService, prompt.path(), kPromptInterface, QStringLiteral("Completed"), &watcher,
                         SLOT(completed(QDBusMessage)));
        const QString busName = QStringLiteral("org.freedesktop.DBus");
        const QString busPath = QStringLiteral("/org/freedesktop/DBus");
        const bool watching =
            bus_.connect(busName, busPath, busName, QStringLiteral("NameOwnerChanged"), {kService}, QString(),
                         &watcher, SLOT(ownerChanged(QString, QString, QString)));
        auto stop = [&] {
            if (connected) {
                bus_.disconnect(kService, prompt.path(), kPromptInterface, QStringLiteral("Completed"),
                                &watcher, SLOT(completed(QDBusMessage)));
            }
            if (watching) {
                bus_.disconnect(busName, busPath, busName, QStringLiteral("NameOwnerChanged"), {kService},
                                QString(), &watcher, SLOT(ownerChanged(QString, QString, QString)));
            }
            thread.quit();
            thread.wait();
        };
        if (!connected || !watching) {
            stop();
            throw ProtectedStoreError(false, "cannot watch the Secret Service's prompt");
        }
        QDBusMessage show = QDBusMessage::createMethodCall(kService, prompt.path(), kPromptInterface,
                                                           QStringLiteral("Prompt"));
        show << QString();
        const QDBusMessage shown = bus_.call(show, QDBus::Block, kCallTimeoutMs);
        if (shown.type() == QDBusMessage::ErrorMessage) {
            stop();
            fail(QDBusError(shown));
        }
        QDBusMessage completed;
        try {
            completed = done.get();
        } catch (...) {
            stop();
            throw;
        }
        stop();
        const QList<QVariant> arguments = completed.arguments();
        if (arguments.size() < 2 || arguments.at(0).toBool()) return std::nullopt;
        return qdbus_cast<QDBusVariant>(arguments.at(1)).variant();
    }

    static Attributes attributesOf(const std::string& entry) {
        Attributes attributes;
        attributes.insert(kSchemaAttribute, kSchemaName);
        attributes.insert(kEntryAttribute, QString::fromStdString(entry));
        return attributes;
    }

    static bool isPrompt(const QDBusObjectPath& path) {
        return !path.path().isEmpty() && path.path() != QLatin1String("/");
    }

  private:
    static QDBusConnection connect() {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName);
        if (!bus.isConnected()) {
            const QDBusError error = bus.lastError();
            // Forgotten, so that the next use tries again: the bus may come later in the session.
            QDBusConnection::disconnectFromBus(kConnectionName);
            throw ProtectedStoreError(true,
                                      (QLatin1String("no session bus: ") + error.message()).toStdString());
        }
        return bus;
    }

    QDBusConnection bus_;
    QDBusObjectPath path_;
};

class SecretServiceStore : public ProtectedStore {
  public:
    std::optional<std::string> read(const std::string& entry) override {
        Session session;
        auto [unlocked, locked] = session.search(entry);
        if (unlocked.isEmpty() && !locked.isEmpty()) unlocked = session.unlock(locked.mid(0, 1));
        if (unlocked.isEmpty()) return std::nullopt;
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface,
                                                          QStringLiteral("GetSecrets"));
        get << QVariant::fromValue(unlocked.mid(0, 1)) << QVariant::fromValue(session.path());
        const QDBusMessage reply = session.call(get);
        if (reply.arguments().isEmpty()) return std::nullopt;
        const auto secrets = qdbus_cast<QMap<QDBusObjectPath, SecretValue>>(reply.arguments().at(0));
        if (secrets.isEmpty()) return std::nullopt;
        const QByteArray& value = secrets.first().value;
        return std::string(value.constData(), std::size_t(value.size()));
    }

    void write(const std::string& entry, const std::string& value) override {
        Session session;
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"),
                          QString::fromStdString("Norvane: " + entry));
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                          QVariant::fromValue(Session::attributesOf(entry)));
        SecretValue secret{session.path(), QByteArray(), QByteArray(value.data(), qsizetype(value.size())),
                           QStringLiteral("text/plain")};
        QDBusMessage create = QDBusMessage::createMethodCall(
            kService, kDefaultCollection, kCollectionInterface, QStringLiteral("CreateItem"));
        // Replaces the item with the same attributes.
        create << properties << QVariant::fromValue(secret) << true;
        const QDBusMessage reply = session.call(create);
        if (reply.arguments().size() < 2)
            throw ProtectedStoreError(false, "the Secret Service stored nothing");
        const auto prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(1));
        if (!Session::isPrompt(prompt)) return;
        // The default collection was locked: the user unlocks it, and the service then creates the item.
        if (!session.runPrompt(prompt)) throw ProtectedStoreError(false, "the keyring was not unlocked");
    }

    void remove(const std::string& entry) override {
        Session session;
        auto [unlocked, locked] = session.search(entry);
        if (!locked.isEmpty()) {
            const QList<QDBusObjectPath> opened = session.unlock(locked);
            // A dismissed prompt leaves the entry stored: that is no removal to report.
            if (opened.isEmpty()) throw ProtectedStoreError(false, "the keyring was not unlocked");
            unlocked += opened;
        }
        for (const QDBusObjectPath& item : unlocked) {
            QDBusMessage remove = QDBusMessage::createMethodCall(kService, item.path(), kItemInterface,
                                                                 QStringLiteral("Delete"));
            const QDBusMessage reply = session.call(remove);
            if (reply.arguments().isEmpty()) continue;
            const auto prompt = qdbus_cast<QDBusObjectPath>(reply.arguments().at(0));
            if (Session::isPrompt(prompt) && !session.runPrompt(prompt)) {
                throw ProtectedStoreError(false, "the keyring entry was not removed");
            }
        }
    }
};

}  // namespace

std::unique_ptr<ProtectedStore> makeProtectedStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace norvane

#include "protected_store_linux.moc"
