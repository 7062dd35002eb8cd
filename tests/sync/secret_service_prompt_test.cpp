/*
 * Tests the protected store against a Secret Service that lives in the same process but answers
 * from its own thread and bus connection, so a store call can block while the service works. Calls
 * to the service reach one handler under a mutex, which records them and either acts on a map of
 * items at once or parks the action behind a prompt path until Prompt is called there. The test
 * thread takes the same mutex to set answers and copy records out. Those settings and records
 * belong to one service object, so table tests configure each case after restart(), while the
 * store stays the same.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/protected_store.h"
#include "support/qt_app.h"
#include "support/warning_log.h"

// A Secret Service of the test's own on a private session bus, answering the protected store the way a
// keyring does when it is locked: with prompts.
namespace norvane::secret_service_fake {

using Attributes = QMap<QString, QString>;

const QString kName = QStringLiteral("org.freedesktop.secrets");
const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
// CreateItem does not resolve this alias: the fake records the path it was called on and files the
// item under /collection/login/ whatever that path was.
const QString kDefaultAlias = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString kLabelProperty = QStringLiteral("org.freedesktop.Secret.Item.Label");
const QString kAttributesProperty = QStringLiteral("org.freedesktop.Secret.Item.Attributes");
const QString kAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");

// The attributes and label earlier builds stored an entry with (through libsecret and its schema).
Attributes attributesOf(const QString& entry) {
    // Both pairs matter: searches and created items are compared with this whole map, so an extra
    // or a missing attribute fails the tests.
    return {{QStringLiteral("xdg:schema"), QStringLiteral("org.norvane.ProtectedEntry")},
            {QStringLiteral("entry"), entry}};
}
QString labelOf(const QString& entry) { return QStringLiteral("Norvane: ") + entry; }

// The secret as it crosses the bus, in CreateItem's argument and in GetSecrets' result. The fake
// sends empty parameters, since it accepts only plain sessions.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace norvane::secret_service_fake

// Has to stand at global scope with the full type name, which is why the namespace is closed
// before it and opened again after it.
Q_DECLARE_METATYPE(norvane::secret_service_fake::Secret)

namespace norvane::secret_service_fake {

// The order of the fields is the wire format: object path, two byte arrays, string, or (oayays) as
// a D-Bus signature. Reordering them changes the signature that the other side sees.
QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

// Must read the fields in the order in which operator<< writes them. qdbus_cast<Secret> in the
// CreateItem branch ends up here.
const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

// How the service answers a call that may need the user: at once, or with a prompt the user completes or
// dismisses.
enum class Answer { AtOnce, PromptCompleted, PromptDismissed };

// The tests fill this by position, with locked fifth and unlocksAtOnce sixth, so new fields belong
// at the end. The service keeps its items by object path, and the path is not repeated here.
struct Item {
    Attributes attributes;
    QString label;
    QByteArray value;
    QString contentType = QStringLiteral("text/plain");
    bool locked = false;
    // A locked item the service unlocks without asking (its collection was unlocked meanwhile).
    bool unlocksAtOnce = false;
};

// One CreateItem call as the service received it.
struct Created {
    // The path the call was sent to, which for a write is expected to be the default alias.
    QString collection;
    QString label;
    Attributes attributes;
    QString session;
    QByteArray value;
    QString contentType;
    bool replace = false;
};

class Service {
  public:
    Service() {
        // Qt shares a connection among users of the same name within a process, so each service
        // takes a new name and with it a connection of its own.
        static int counter = 0;
        connectionName_ = QStringLiteral("fake-secret-service-%1").arg(++counter);
        static std::once_flag once;
        // The type registrations hold for the whole process, so the first service makes them for
        // those that follow. They must be in place before a message carrying these types is read
        // or built.
        std::call_once(once, [] {
            qDBusRegisterMetaType<Secret>();
            qDBusRegisterMetaType<Attributes>();
            qDBusRegisterMetaType<QMap<QDBusObjectPath, Secret>>();
        });
        // The thread's event loop delivers the calls to object_, so the service can answer even
        // while the test thread is blocked inside the store.
        thread_.start();
        object_ = std::make_unique<Object>(this);
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_));
        // Registered before it moves: Qt gives the object a child on registering (SubPath shares its bit with
        // ExportAdaptors), which must move along with it.
        registered_ = bus_->isConnected() &&
                      bus_->registerVirtualObject(kRoot, object_.get(), QDBusConnection::SubPath);
        object_->moveToThread(&thread_);
        // The name is claimed last, when the object is already registered and on its thread, so
        // whoever finds the name also finds something to answer it. If an earlier step failed, the
        // name is not requested at all.
        registered_ = registered_ && bus_->registerService(kName);
        if (!registered_) error_ = bus_->lastError().message().toStdString();
    }

    // Gives up the name and leaves the bus, as a keyring that quits.
    ~Service() {
        // The name goes first, so that clients see the service leave before its objects disappear.
        bus_->unregisterService(kName);
        bus_->unregisterObject(kRoot, QDBusConnection::UnregisterTree);
        // Qt closes a named connection only when no QDBusConnection copy refers to it any more, so
        // this copy is dropped along with the name.
        bus_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
        // The thread must have ended before the members are destroyed: a running QThread may not
        // be destroyed, and object_ must not be deleted while its thread could still deliver a
        // call to it.
        thread_.quit();
        thread_.wait();
    }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool registered() const { return registered_; }
    const std::string& error() const { return error_; }

    // Puts an item in place without a D-Bus call, so it shows up in neither calls() nor created().
    // Paths are numbered from 1 for each service, and the path returned is the key into items().
    QString add(Item item) {
        std::lock_guard lock(mutex_);
        const QString path = kRoot + QStringLiteral("/collection/login/") + QString::number(++itemCounter_);
        items_[path] = std::move(item);
        return path;
    }
    // Sets all three answers at once: leaving out create or remove puts it back to AtOnce rather
    // than keeping its former value. A prompt already handed out keeps the answer it was made
    // with.
    void answer(Answer unlock, Answer create = Answer::AtOnce, Answer remove = Answer::AtOnce) {
        std::lock_guard lock(mutex_);
        unlock_ = unlock;
        create_ = create;
        delete_ = remove;
    }
    // Makes each later call of this member fail with the given error name, whatever path it is
    // sent to. The handler checks this before doing anything else, so a refused call changes no
    // item.
    void fail(const QString& member, const QString& error) {
        std::lock_guard lock(mutex_);
        failures_[member] = error;
    }
    // Completed goes out before the reply to Prompt, as a service may send it.
    void completeBeforeReply() {
        std::lock_guard lock(mutex_);
        completeFirst_ = true;
    }
    // Completed waits for release(); the future is ready once Prompt was called.
    std::future<void> holdCompleted() {
        std::lock_guard lock(mutex_);
        hold_ = true;
        // A promise can be fulfilled only once, so one holdCompleted() serves a single prompt, and
        // the future must be taken before the store call that leads to it.
        shown_ = std::promise<void>();
        return shown_.get_future();
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        // held_ is empty if no prompt has been reached yet. In that case only the hold is lifted,
        // and a later prompt sends its Completed by itself.
        if (held_) bus_->send(*held_);
        held_.reset();
    }

    // Returns a copy, as the accessors below do, because the service thread may change the
    // original as soon as the lock is released.
    std::map<QString, Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<Created> created() const {
        std::lock_guard lock(mutex_);
        return created_;
    }
    std::vector<Attributes> searches() const {
        std::lock_guard lock(mutex_);
        return searches_;
    }
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    QStringList algorithms() const {
        std::lock_guard lock(mutex_);
        return algorithms_;
    }
    QStringList openSessions() const {
        std::lock_guard lock(mutex_);
        return openSessions_;
    }

  private:
    class Object : public QDBusVirtualObject {
      public:
        explicit Object(Service* service) : service_(service) {}
        QString introspect(const QString&) const override { return {}; }
        // Returning true tells Qt that the message is dealt with. That holds for unknown calls
        // too, because handle() answers them with an error of its own.
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
            service_->handle(message, bus);
            return true;
        }

      private:
        // Not owned: the service owns this object and stops its thread before deleting it.
        Service* service_;
    };

    // What the user's answer to a prompt does.
    struct Pending {
        Answer answer;
        // Runs inside handle() with mutex_ already held, so it must touch the members directly.
        // Calling a public method such as items() from here would lock the mutex a second time and
        // deadlock.
        std::function<QVariant()> complete;  // acts and gives the prompt's result
    };

    static QList<QDBusObjectPath> paths(const QStringList& list) {
        QList<QDBusObjectPath> out;
        for (const QString& path : list) out << QDBusObjectPath(path);
        return out;
    }
    // The path "/" stands for "no prompt" or "no item" in replies, since D-Bus has no null object
    // path and an empty one is invalid.
    static QDBusObjectPath none() { return QDBusObjectPath(QStringLiteral("/")); }

    // Registers an action to run when the client calls Prompt on the returned path. Nothing
    // changes until then, and a dismissed prompt drops the action without running it.
    QDBusObjectPath newPrompt(Answer answer, std::function<QVariant()> complete) {
        const QString path = kRoot + QStringLiteral("/prompt/") + QString::number(++promptCounter_);
        prompts_[path] = Pending{answer, std::move(complete)};
        return QDBusObjectPath(path);
    }

    // The item may carry more attributes than were asked for, but each wanted pair must be present
    // with an equal value. An empty set of wanted attributes therefore matches each item.
    bool matches(const Item& item, const Attributes& wanted) const {
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            if (!item.attributes.contains(it.key()) || item.attributes.value(it.key()) != it.value())
                return false;
        }
        return true;
    }

    // Runs on thread_ and holds the mutex for the whole call, so the test thread sees the state
    // before or after a call but not halfway through. The call is logged before it can be refused,
    // so calls() includes failed ones.
    void handle(const QDBusMessage& call, const QDBusConnection& bus) {
        std::lock_guard lock(mutex_);
        const QString member = call.member();
        const QString path = call.path();
        const QList<QVariant> args = call.arguments();
        calls_ << member;
        auto reply = [&](const QList<QVariant>& out) { bus.send(call.createReply(out)); };
        auto error = [&](const QString& name, const QString& text) {
            bus.send(call.createErrorReply(name, text));
        };
        if (failures_.contains(member))
            return error(failures_.value(member), QStringLiteral("refused by the test"));

        if (member == QLatin1String("OpenSession") && path == kRoot) {
            // Recorded before the check, so that a request for another algorithm is visible to the
            // tests even though it is refused.
            algorithms_ << args.value(0).toString();
            if (args.value(0).toString() != QLatin1String("plain")) {
                return error(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                             QStringLiteral("plain only"));
            }
            const QString session = kRoot + QStringLiteral("/session/") + QString::number(++sessionCounter_);
            openSessions_ << session;
            return reply({QVariant::fromValue(QDBusVariant(QString())),
                          QVariant::fromValue(QDBusObjectPath(session))});
        }
        // A session is closed by a call on its own path. Closing it twice falls through to
        // UnknownMethod, because the path has left the list by then.
        if (member == QLatin1String("Close") && openSessions_.contains(path)) {
            openSessions_.removeAll(path);
            return reply({});
        }
        if (member == QLatin1String("SearchItems") && path == kRoot) {
            const Attributes wanted = qdbus_cast<Attributes>(args.value(0));
            searches_.push_back(wanted);
            QStringList unlocked, locked;
            for (const auto& [itemPath, item] : items_) {
                // Locked items are reported too, in a list of their own, which is how the client
                // learns that it has to call Unlock.
                if (matches(item, wanted)) (item.locked ? locked : unlocked) << itemPath;
            }
            return reply({QVariant::fromValue(paths(unlocked)), QVariant::fromValue(paths(locked))});
        }
        if (member == QLatin1String("Unlock") && path == kRoot) {
            QStringList atOnce, asking;
            for (const QDBusObjectPath& object : qdbus_cast<QList<QDBusObjectPath>>(args.value(0))) {
                auto it = items_.find(object.path());
                if (it == items_.end()) continue;
                // Each item is judged separately, so one call can have both results. With unlock_
                // at PromptCompleted, a plain locked item goes to asking, while an item with
                // unlocksAtOnce, or one not locked at all, is returned straight away.
                if (it->second.locked && !it->second.unlocksAtOnce && unlock_ != Answer::AtOnce) {
                    asking << object.path();
                } else {
                    it->second.locked = false;
                    atOnce << object.path();
                }
            }
            QDBusObjectPath prompt = none();
            // One prompt covers all the items still waiting, so the user is asked once per Unlock
            // call. Its result lists only these items, as the others are already in the reply.
            if (!asking.isEmpty()) {
                prompt = newPrompt(unlock_, [this, asking] {
                    for (const QString& item : asking) items_[item].locked = false;
                    return QVariant::fromValue(paths(asking));
                });
            }
            return reply({QVariant::fromValue(paths(atOnce)), QVariant::fromValue(prompt)});
        }
        if (member == QLatin1String("GetSecrets") && path == kRoot) {
            const QString session = qdbus_cast<QDBusObjectPath>(args.value(1)).path();
            // An unknown or closed session is refused, so the client has to keep its session open
            // until the secrets have been fetched.
            if (!openSessions_.contains(session)) {
                return error(QStringLiteral("org.freedesktop.Secret.Error.NoSession"),
                             QStringLiteral("no such session"));
            }
            QMap<QDBusObjectPath, Secret> secrets;
            for (const QDBusObjectPath& object : qdbus_cast<QList<QDBusObjectPath>>(args.value(0))) {
                auto it = items_.find(object.path());
                // Locked and unknown items are left out without an error, so a client that skipped
                // the unlocking gets a map lacking them.
                if (it == items_.end() || it->second.locked) continue;
                secrets.insert(
                    object, Secret{QDBusObjectPath(session), {}, it->second.value, it->second.contentType});
            }
            return reply({QVariant::fromValue(secrets)});
        }
        if (member == QLatin1String("CreateItem")) {
            const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(0));
            const Secret secret = qdbus_cast<Secret>(args.value(1));
            Created seen{path,
                         properties.value(kLabelProperty).toString(),
                         qdbus_cast<Attributes>(properties.value(kAttributesProperty)),
                         secret.session.path(),
                         secret.value,
                         secret.contentType,
                         args.value(2).toBool()};
            // Recorded before the answer is chosen, so created() also holds calls whose prompt is
            // dismissed and which store nothing.
            created_.push_back(seen);
            // Shared by the direct and the prompted answer. It captures seen by value because the
            // prompted one runs in a later handle() call, when this call's locals are gone.
            auto store = [this, seen] {
                QString itemPath;
                if (seen.replace) {
                    for (const auto& [existing, item] : items_) {
                        // Replacing needs equal attribute sets, unlike a search, where a subset is
                        // enough. If several items are equal, the last one in path order is
                        // replaced.
                        if (item.attributes == seen.attributes) itemPath = existing;
                    }
                }
                if (itemPath.isEmpty()) {
                    itemPath = kRoot + QStringLiteral("/collection/login/") + QString::number(++itemCounter_);
                }
                // A replaced item keeps its path but is built anew, so its locked flag is back to
                // false.
                items_[itemPath] = Item{seen.attributes, seen.label, seen.value, seen.contentType};
                return itemPath;
            };
            if (create_ == Answer::AtOnce) {
                return reply({QVariant::fromValue(QDBusObjectPath(store())), QVariant::fromValue(none())});
            }
            const QDBusObjectPath prompt =
                newPrompt(create_, [store] { return QVariant::fromValue(QDBusObjectPath(store())); });
            return reply({QVariant::fromValue(none()), QVariant::fromValue(prompt)});
        }
        if (member == QLatin1String("Delete") && items_.count(path) != 0) {
            // Refused even when deletions are set to prompt, so a client must unlock an item
            // before it deletes it.
            if (items_[path].locked) {
                return error(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                             QStringLiteral("locked"));
            }
            if (delete_ == Answer::AtOnce) {
                items_.erase(path);
                return reply({QVariant::fromValue(none())});
            }
            return reply({QVariant::fromValue(newPrompt(delete_, [this, path] {
                items_.erase(path);
                return QVariant(QString());
            }))});
        }
        if (member == QLatin1String("Prompt") && prompts_.contains(path)) {
            // Taken out of the map, so a prompt works once and a second call on its path ends in
            // UnknownMethod.
            const Pending pending = prompts_.take(path);
            QDBusMessage completed = QDBusMessage::createSignal(
                path, QStringLiteral("org.freedesktop.Secret.Prompt"), QStringLiteral("Completed"));
            if (pending.answer == Answer::PromptDismissed) {
                completed << true << QVariant::fromValue(QDBusVariant(QString()));
            } else {
                // The action runs here, before anything is sent. By the time the client hears of
                // the completion, or while the signal is held back, the items have already
                // changed.
                completed << false << QVariant::fromValue(QDBusVariant(pending.complete()));
            }
            // Holding takes precedence over completeFirst_. The future becomes ready while the
            // mutex is still locked, so a release() that follows it waits for this call to return
            // and finds held_ set.
            if (hold_) {
                reply({});
                held_ = completed;
                shown_.set_value();
            } else if (completeFirst_) {
                // Both messages leave on one connection in this order, so a client that starts
                // listening only after Prompt's reply would miss the signal.
                bus.send(completed);
                reply({});
            } else {
                reply({});
                bus.send(completed);
            }
            return;
        }
        error(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
              member + QStringLiteral(" at ") + path);
    }

    // Guards the answers, the items, the prompts and the records below. connectionName_,
    // registered_ and error_ are settled in the constructor and read without it.
    mutable std::mutex mutex_;
    QString connectionName_;
    QThread thread_;
    std::unique_ptr<Object> object_;
    std::unique_ptr<QDBusConnection> bus_;
    bool registered_ = false;
    std::string error_;

    std::map<QString, Item> items_;
    QMap<QString, Pending> prompts_;
    QMap<QString, QString> failures_;
    // Without a call to answer(), a locked item needs a prompt that the user completes, while
    // creating and deleting go through at once.
    Answer unlock_ = Answer::PromptCompleted;
    Answer create_ = Answer::AtOnce;
    Answer delete_ = Answer::AtOnce;
    bool completeFirst_ = false;
    bool hold_ = false;
    std::promise<void> shown_;
    std::optional<QDBusMessage> held_;
    int itemCounter_ = 0;
    int promptCounter_ = 0;
    int sessionCounter_ = 0;

    std::vector<Created> created_;
    std::vector<Attributes> searches_;
    QStringList calls_;
    QStringList algorithms_;
    QStringList openSessions_;
};

}  // namespace norvane::secret_service_fake

namespace norvane {
namespace {

using namespace std::chrono_literals;
using secret_service_fake::Answer;
using secret_service_fake::attributesOf;
using secret_service_fake::Item;
using secret_service_fake::labelOf;

// Gives the store's error, or nullopt if the call succeeded. Exceptions of other types pass
// through and fail the test in GoogleTest.
std::optional<ProtectedStoreError> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ProtectedStoreError& error) {
        return error;
    }
    return std::nullopt;
}

// Runs the call on a thread Qt did not start, as the start-up reads the sign-in.
template <typename Call>
auto onPlainThread(Call call) {
    using Result = decltype(call());
    // The call must return a value, since its result is handed to set_value(). A write therefore
    // returns true after it is done.
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    std::thread thread([promise = std::move(promise), call]() mutable {
        try {
            promise.set_value(call());
        } catch (...) {
            // Carries the exception over to the test thread, where get() throws it again. Left
            // uncaught in a std::thread, it would end the process.
            promise.set_exception(std::current_exception());
        }
    });
    // The caller has to join or detach the thread, because destroying a joinable std::thread
    // terminates the process.
    return std::make_pair(std::move(thread), std::move(future));
}

// The store against the fake service, on a private bus where nothing else owns the Secret Service's name.
class NoSecretServiceFake : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* mode = std::getenv("NORVANE_NO_KEYRING");
        if (mode == nullptr || std::string(mode) != "no-service") {
            GTEST_SKIP()
                << "the fake Secret Service needs a private bus: run with NORVANE_NO_KEYRING=no-service";
        }
        test::ensureQtApplication();
        // An ASSERT inside restart() leaves only restart() itself, so the wrapper is needed to
        // stop SetUp() as well.
        ASSERT_NO_FATAL_FAILURE(restart());
    }

    // Looks only at the service alive at the end, because restart() discards the session list of
    // the one before. fake is null here when the test was skipped or has dropped the service
    // itself.
    void TearDown() override {
        // Every session the store opened is closed again, on failures as well.
        if (fake) {
            EXPECT_TRUE(fake->openSessions().isEmpty()) << fake->openSessions().join(' ').toStdString();
        }
    }

    // A fresh service for the next case of a table; the one before gives up the name first.
    void restart() {
        // Assigning the new service directly would build it while the old one still owns the bus
        // name, and its registration would fail.
        fake.reset();
        fake = std::make_unique<secret_service_fake::Service>();
        ASSERT_TRUE(fake->registered()) << fake->error();
    }

    QString addEntry(const QString& entry, const QByteArray& value, bool locked = false) {
        return fake->add(
            Item{attributesOf(entry), labelOf(entry), value, QStringLiteral("text/plain"), locked});
    }

    std::unique_ptr<secret_service_fake::Service> fake;
    // Made once per test, before the first service exists, and kept across restart(). Being
    // declared after fake, it is destroyed first, while the service is still there.
    std::unique_ptr<ProtectedStore> store = makeProtectedStore();
};

TEST_F(NoSecretServiceFake, WriteCreatesTheItemEarlierBuildsStoredAndReadGetsItBack) {
    struct Case {
        std::string entry;
        std::string value;
    };
    // Covers JSON, text outside ASCII in both name and value, and an empty value, which must be
    // read back as an empty string and not as a missing entry.
    const std::vector<Case> cases = {
        {"norvane.tokens", R"({"access":"a","refresh":"r"})"},
        {"norvane.tokens.Тест 2", "значение с пробелом"},
        {"norvane.tokens.empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const QString entry = QString::fromStdString(c.entry);
        store->write(c.entry, c.value);
        ASSERT_FALSE(fake->created().empty());
        const secret_service_fake::Created created = fake->created().back();
        EXPECT_EQ(created.collection, secret_service_fake::kDefaultAlias);
        EXPECT_EQ(created.attributes, attributesOf(entry));
        EXPECT_EQ(created.label, labelOf(entry));
        EXPECT_EQ(created.contentType, QStringLiteral("text/plain"));
        EXPECT_TRUE(created.replace);
        EXPECT_EQ(created.value.toStdString(), c.value);
        // The value travels in a plain session the store opened for it.
        EXPECT_TRUE(created.session.startsWith(secret_service_fake::kRoot + QStringLiteral("/session/")));
        EXPECT_EQ(store->read(c.entry), c.value);
    }
    // Compares with a list of the same length holding nothing but "plain", so the number of
    // sessions the store opens is left free.
    EXPECT_EQ(fake->algorithms(), QStringList(qsizetype(fake->algorithms().size()), QStringLiteral("plain")));
    // Writing again replaces the item: one per entry.
    store->write("norvane.tokens", "newer");
    EXPECT_EQ(fake->items().size(), cases.size());
    EXPECT_EQ(store->read("norvane.tokens"), "newer");
}

TEST_F(NoSecretServiceFake, ReadFindsAnEntryOfAnEarlierBuildByItsTwoAttributesOnly) {
    // The two items added after this one each share one attribute with it, so a search by entry
    // name alone or by schema alone would match more than this item.
    addEntry("norvane.tokens", "earlier");
    // The same entry name under another schema, and another entry of ours, are not it.
    fake->add(Item{{{QStringLiteral("xdg:schema"), QStringLiteral("org.other.Schema")},
                    {QStringLiteral("entry"), QStringLiteral("norvane.tokens")}},
                   QStringLiteral("Other"),
                   "foreign"});
    addEntry("norvane.tokens.other", "other profile");

    EXPECT_EQ(store->read("norvane.tokens"), "earlier");
    EXPECT_EQ(store->read("norvane.tokens.missing"), std::nullopt);
    // One search for each read: the failed lookup is not retried with looser attributes.
    ASSERT_EQ(fake->searches().size(), 2u);
    EXPECT_EQ(fake->searches().front(), attributesOf(QStringLiteral("norvane.tokens")));
    EXPECT_FALSE(fake->calls().contains(QStringLiteral("Unlock")));
}

TEST_F(NoSecretServiceFake, ReadUnlocksALockedItemThroughThePrompt) {
    struct Case {
        const char* name;
        Answer unlock;
        bool completeBeforeReply;
        std::optional<std::string> expected;
        bool prompted;
    };
    // A dismissed prompt makes the read return no value instead of throwing, and the item stays
    // locked. In the last row Unlock is still called, but its reply names no prompt, so Prompt
    // must not be.
    const std::vector<Case> cases = {
        {"completed", Answer::PromptCompleted, false, "secret", true},
        {"completed before Prompt's reply", Answer::PromptCompleted, true, "secret", true},
        {"dismissed", Answer::PromptDismissed, false, std::nullopt, true},
        {"unlocked without a prompt", Answer::AtOnce, false, "secret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        fake->answer(c.unlock);
        if (c.completeBeforeReply) fake->completeBeforeReply();
        const QString item = addEntry("norvane.tokens", "secret", true);

        std::optional<std::string> value;
        ASSERT_FALSE(failureOf([&] { value = store->read("norvane.tokens"); }).has_value());
        EXPECT_EQ(value, c.expected);
        EXPECT_TRUE(fake->calls().contains(QStringLiteral("Unlock")));
        EXPECT_EQ(fake->calls().contains(QStringLiteral("Prompt")), c.prompted);
        EXPECT_EQ(fake->items().at(item).locked, !c.expected.has_value());
        EXPECT_TRUE(fake->openSessions().isEmpty());
    }
}

TEST_F(NoSecretServiceFake, ReadOnAPlainThreadWaitsForThePromptsSignal) {
    test::WarningLog warnings;
    addEntry("norvane.tokens", "secret", true);
    std::future<void> shown = fake->holdCompleted();

    auto [thread, read] = onPlainThread([this] { return store->read("norvane.tokens"); });
    ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
    // Prompt has been answered, Completed not yet sent: the read is still waiting for the user.
    EXPECT_NE(read.wait_for(0s), std::future_status::ready);
    fake->release();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    thread.join();
    EXPECT_EQ(read.get(), "secret");
    EXPECT_EQ(warnings.text(), "");
}

TEST_F(NoSecretServiceFake, WriteThroughThePromptOfALockedCollection) {
    struct Case {
        const char* name;
        Answer create;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"completed", Answer::PromptCompleted, true},
        {"dismissed", Answer::PromptDismissed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        // The fake has no locked collection as such: a prompt in answer to CreateItem is what the
        // store sees of one. The first argument is just the default, passed to reach the second.
        fake->answer(Answer::PromptCompleted, c.create);

        const std::optional<ProtectedStoreError> failure =
            failureOf([&] { store->write("norvane.tokens", "v"); });
        EXPECT_TRUE(fake->calls().contains(QStringLiteral("Prompt")));
        EXPECT_EQ(failure.has_value(), !c.stored);
        if (failure) {
            // The service was there and the user declined, which the store must not report as a
            // missing service.
            EXPECT_FALSE(failure->unavailable()) << failure->what();
        }
        EXPECT_EQ(fake->items().size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(store->read("norvane.tokens"), "v");
        }
    }
}

TEST_F(NoSecretServiceFake, WriteOnAPlainThreadThroughThePrompt) {
    fake->answer(Answer::PromptCompleted, Answer::PromptCompleted);
    auto [thread, written] = onPlainThread([this] {
        store->write("norvane.tokens", "from a worker");
        return true;
    });
    ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
    thread.join();
    EXPECT_TRUE(written.get());
    EXPECT_EQ(store->read("norvane.tokens"), "from a worker");
}

TEST_F(NoSecretServiceFake, RemoveDeletesEveryMatchingItemLockedOrNot) {
    struct Case {
        const char* name;
        Answer unlock;
        Answer remove;
    };
    // Four items match in each case. In the last one the deletions bring four prompts, one for
    // each item, besides the single prompt for unlocking.
    const std::vector<Case> cases = {
        {"unlocked through the prompt", Answer::PromptCompleted, Answer::AtOnce},
        {"unlocked without a prompt", Answer::AtOnce, Answer::AtOnce},
        {"each deletion through a prompt", Answer::PromptCompleted, Answer::PromptCompleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        fake->answer(c.unlock, Answer::AtOnce, c.remove);
        addEntry("norvane.tokens", "one");
        addEntry("norvane.tokens", "two");
        addEntry("norvane.tokens", "locked", true);
        // A locked item whose collection another program unlocked meanwhile: the service unlocks it at once
        // and asks only for the rest.
        fake->add(Item{attributesOf(QStringLiteral("norvane.tokens")),
                       labelOf(QStringLiteral("norvane.tokens")), "unlocked meanwhile",
                       QStringLiteral("text/plain"), true, true});
        const QString other = addEntry("norvane.tokens.other", "stays");

        ASSERT_FALSE(failureOf([&] { store->remove("norvane.tokens"); }).has_value());
        const auto left = fake->items();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left.begin()->first, other);
        EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
    }
}

TEST_F(NoSecretServiceFake, RemovingNoEntryIsNoFailure) {
    addEntry("norvane.tokens.other", "stays");
    store->remove("norvane.tokens");
    // An empty search has to end the removal, with neither an unlock nor a deletion sent.
    EXPECT_FALSE(fake->calls().contains(QStringLiteral("Delete")));
    EXPECT_FALSE(fake->calls().contains(QStringLiteral("Unlock")));
    EXPECT_EQ(fake->items().size(), 1u);
}

TEST_F(NoSecretServiceFake, RemoveWhoseUnlockOrDeletionIsDismissedFailsAndTheEntryStays) {
    struct Case {
        const char* name;
        Answer unlock;
        Answer remove;
    };
    // Unlike a read, a removal must report the dismissal. In the second row the item has been
    // unlocked by then, but the dismissed prompt never runs the erase, so it remains.
    const std::vector<Case> cases = {
        {"unlock dismissed", Answer::PromptDismissed, Answer::AtOnce},
        {"deletion dismissed", Answer::AtOnce, Answer::PromptDismissed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        fake->answer(c.unlock, Answer::AtOnce, c.remove);
        addEntry("norvane.tokens", "locked", true);

        const std::optional<ProtectedStoreError> failure =
            failureOf([&] { store->remove("norvane.tokens"); });
        ASSERT_TRUE(failure.has_value()) << "the entry stays, and the caller is told so";
        EXPECT_FALSE(failure->unavailable()) << failure->what();
        EXPECT_EQ(fake->items().size(), 1u);
    }
}

TEST_F(NoSecretServiceFake, AnErrorOfTheServiceFailsTheCallButIsNoMissingService) {
    struct Case {
        const char* member;
        const char* operation;
        std::function<void(ProtectedStore&)> call;
        bool lockedItem;
    };
    // Each row refuses one member and lets the calls before it succeed. Unlock and Prompt are
    // reached only with a locked item, hence the last column; Prompt also relies on the default
    // unlock answer of a fresh service.
    const std::vector<Case> cases = {
        {"OpenSession", "read", [](ProtectedStore& s) { (void)s.read("norvane.tokens"); }, false},
        {"SearchItems", "read", [](ProtectedStore& s) { (void)s.read("norvane.tokens"); }, false},
        {"GetSecrets", "read", [](ProtectedStore& s) { (void)s.read("norvane.tokens"); }, false},
        {"Unlock", "read", [](ProtectedStore& s) { (void)s.read("norvane.tokens"); }, true},
        {"Prompt", "read", [](ProtectedStore& s) { (void)s.read("norvane.tokens"); }, true},
        {"CreateItem", "write", [](ProtectedStore& s) { s.write("norvane.tokens", "v"); }, false},
        {"Delete", "remove", [](ProtectedStore& s) { s.remove("norvane.tokens"); }, false},
        {"Unlock", "remove", [](ProtectedStore& s) { s.remove("norvane.tokens"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " in " + c.operation);
        ASSERT_NO_FATAL_FAILURE(restart());
        addEntry("norvane.tokens", "v", c.lockedItem);
        fake->fail(QString::fromLatin1(c.member), secret_service_fake::kAccessDenied);

        const std::optional<ProtectedStoreError> failure = failureOf([&] { c.call(*store); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_FALSE(failure->unavailable());
        // The service's reason is kept for the log.
        EXPECT_NE(std::string(failure->what()).find("AccessDenied"), std::string::npos) << failure->what();
        // The session must be closed on the failure path too. It is checked here for each case, as
        // the next restart() would lose the record.
        EXPECT_TRUE(fake->openSessions().isEmpty());
    }
}

TEST_F(NoSecretServiceFake, AServiceThatQuitsDuringThePromptFailsTheReadAsUnavailable) {
    addEntry("norvane.tokens", "secret", true);
    std::future<void> shown = fake->holdCompleted();
    auto [thread, read] = onPlainThread([this] { return store->read("norvane.tokens"); });
    ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
    // Destroys the service while Completed is still held back, so the signal is never sent and the
    // store has to notice in some other way that the service is gone.
    fake.reset();
    if (read.wait_for(20s) != std::future_status::ready) {
        // The reading thread may never end: it keeps the store it uses.
        thread.detach();
        (void)store.release();
        FAIL() << "the read still waits for the prompt of a service that quit";
    }
    thread.join();
    try {
        (void)read.get();
        ADD_FAILURE() << "the read of a locked item succeeded without the service";
    } catch (const ProtectedStoreError& error) {
        // Here the service itself has vanished, so the error must say unavailable, in contrast to
        // a refusal or a dismissed prompt.
        EXPECT_TRUE(error.unavailable()) << error.what();
    }
}

}  // namespace
}  // namespace norvane
