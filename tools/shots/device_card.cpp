// The device card and the device editor: the card's top with its code chips and a doubtful date, the history
// with an entry's corrections open, the editor with its codes, an archived card, and the card at 880 px.

#include "ui/card/device_card.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <iostream>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "shots.h"
#include "ui/card/device_editor.h"
#include "ui/kit/layout.h"
#include "ui/search/search_screen.h"
#include "ui/shell/main_window.h"
#include "ui/shell/root.h"
#include "ui/shell/startup.h"

using namespace norvane;
using namespace norvane::shots;

namespace {

// Ids that prepare() looks up and the pictures below open. An id stays empty when no device bears
// the matching name.
struct CardData {
    std::string relay;
    std::string cabinet;
    std::string archived;
};

// The register of the other pictures, and on it a relay with a serial number and an entry corrected twice,
// and an archived sensor.
CardData prepare(AppDatabase& db) {
    // Read before populate(), which fills an empty database and would make this false. On a
    // profile that is already filled, prepare() just looks up the ids; otherwise a second window
    // would add the serial number and the entries again.
    const bool fresh = db.isEmpty();
    populate(db);
    CardData data;
    for (const Device& device : db.devices().select({}, {}, "display_name ASC")) {
        // The name a device is created with leads its display name.
        const auto named = [&](const char* name) { return device.displayName.rfind(name, 0) == 0; };
        // rfind with position 0 can match at the start alone, so this is a prefix test, and
        // whatever follows the name in the display name is ignored.
        if (named("Реле защиты РЗ-10")) data.relay = device.id;
        if (named("Шкаф управления ШУ-1")) data.cabinet = device.id;
        if (named("Датчик температуры")) data.archived = device.id;
    }
    if (!fresh) return data;
    Operations operations(db);
    operations.addIdentifier(data.relay, "РЗ-0451", "serial_number");
    const DeviceEvent fault = operations.addEntry(data.relay, newUuid(), false, QuickEntryKind::fault,
                                                  std::string("faulty"), "Не срабатывает на отключение");
    // Both corrections refer to the original entry, fault.id, and not to one another. This one
    // passes no date and replaces the text; the next passes no text and sets the date to 12 March
    // 2024.
    operations.correctEvent(newUuid(), fault.id, std::nullopt,
                            std::string("Не срабатывает на отключение при токе выше 40 А"), "уточнено");
    operations.correctEvent(newUuid(), fault.id, EventDate::day(2024, 3, 12), std::nullopt,
                            "дата по журналу");
    operations.addEntry(data.relay, newUuid(), false, QuickEntryKind::repair, std::string("serviceable"),
                        "Заменён контактор");
    operations.archiveDevice(data.archived);
    return data;
}

// Pushes a card for the device and waits up to 10 seconds for its body to leave the waiting state.
// A timeout is printed and the card is returned all the same. Callers use the pointer until they
// call back() on the page stack, and not after it.
DeviceCard* openCard(MainWindow& window, Register& reg, const std::string& id) {
    auto* card = new DeviceCard(reg, id, window.pages());
    window.pages()->push(card);
    if (!QTest::qWaitFor([&] { return card->state().body() != CardBody::waiting; }, 10000))
        std::cerr << "the card did not load\n";
    QTest::qWait(150);
    return card;
}

// Brings the child named key near the top of the card's scroll area. If the area or the child is
// not found, the position stays as it was. The child must lie inside the scrolled widget, as
// mapTo() requires.
void scrollTo(DeviceCard* card, const QString& key) {
    auto* scroll = card->findChild<QScrollArea*>(QStringLiteral("card-scroll"));
    QWidget* target = card->findChild<QWidget*>(key);
    if (!scroll || !target) return;
    scroll->ensureWidgetVisible(target, 0, 0);
    // Measured against the scrolled content, so the result does not depend on the present scroll
    // position. A target at y 300 gives 292, which leaves 8 px above it; one at y 5 gives -3,
    // which the scroll bar raises to its minimum.
    const int top = target->mapTo(scroll->widget(), QPoint(0, 0)).y();
    scroll->verticalScrollBar()->setValue(top - 8);
    QTest::qWait(60);
}

}  // namespace

// Called once per theme through registered(). Each width gets a new window on the same profile, so
// the first window fills the register and the later ones find it filled.
NORVANE_SHOTS {
    qputenv("NORVANE_PROFILE", "shots-card");
    for (int width : {1280, 880}) {
        // Shared with the hook, which fills it during start-up; it is read here after waitFor().
        auto data = std::make_shared<CardData>();
        // Declared before the window and so destroyed after it: the hook that writes here by
        // reference cannot outlive its target.
        Register* reg = nullptr;
        StartupHooks hooks;
        hooks.onWorker = [data](Services& services) { *data = prepare(*services.opened->db); };
        hooks.makeHome = [&reg](Services& services, QWidget* parent) {
            reg = &services.reg();
            return makeSearchHome(services, nullptr, nullptr, parent);
        };
        MainWindow window(hooks);
        window.resize(width, 760);
        window.show();
        waitFor(window.root());
        settle(window);
        // Still null if the home screen was not made, in which case there is no register to open a
        // card from. Skipping to the next width still reaches qunsetenv, so the profile does not
        // carry over to the next function.
        if (!reg) continue;

        if (width == 880) {
            openCard(window, *reg, data->cabinet);
            save(&window, QStringLiteral("card-880"));
            window.pages()->back();
            continue;
        }
        DeviceCard* card = openCard(window, *reg, data->relay);
        save(&window, QStringLiteral("card-top"));
        for (Expander* notes : card->findChildren<Expander*>()) {
            if (notes->objectName().startsWith(QStringLiteral("corrections-"))) notes->setExpanded(true);
        }
        // Opening the corrections changes the heights, so the layout gets time to follow before
        // scrollTo() measures it.
        QTest::qWait(60);
        scrollTo(card, QStringLiteral("card-history"));
        save(&window, QStringLiteral("card-history"));

        card->edit();
        QTest::qWait(400);
        // The editor is the top page by now; its end is scrolled into view for the picture.
        if (auto* scroll = window.pages()->top()->findChild<QScrollArea*>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
        QTest::qWait(60);
        save(&window, QStringLiteral("device-edit"));
        // Two steps back: one from the editor, one from the card under it.
        window.pages()->back();
        window.pages()->back();

        openCard(window, *reg, data->archived);
        save(&window, QStringLiteral("card-archived"));
        window.pages()->back();
    }
    qunsetenv("NORVANE_PROFILE");
}

// The card of a long-named assembly at 800x600: the title and the composition's rows cut with "…", the line
// under "Что стоит сейчас" wrapped, and "Установить устройство сюда" clear of "Добавить запись".
NORVANE_SHOTS {
    qputenv("NORVANE_PROFILE", "shots-card-narrow");
    auto assembly = std::make_shared<std::string>();
    Register* reg = nullptr;
    StartupHooks hooks;
    hooks.onWorker = [assembly](Services& services) {
        AppDatabase& db = *services.opened->db;
        // Taken before populate() for the same reason as in prepare(): afterwards the database is
        // no longer empty.
        const bool fresh = db.isEmpty();
        populate(db);
        const std::string name =
            "Шкаф управления насосной станцией второго подъёма с резервным вводом и автоматикой";
        if (fresh) {
            Operations operations(db);
            const Device cabinet =
                operations.createDevice(name, "12.0001", std::string("type-cabinet"), std::nullopt,
                                        ManufacturedDate(2021, 5, 14, false));
            // Pairs of a slot in the assembly and the name of the device installed there.
            const std::pair<const char*, const char*> children[] = {
                {"A1",
                 "Блок питания резервного ввода с защитой от перенапряжения, импульсных помех и "
                 "короткого замыкания на выходе"},
                {"A2", "Контроллер автоматики насосов"}};
            for (const auto& [slot, child] : children) {
                const Device made =
                    operations.createDevice(child, "", std::nullopt, std::nullopt, ManufacturedDate());
                operations.install(made.id, cabinet.id, std::string(slot));
            }
        }
        for (const Device& device : db.devices().select({}, {}, "display_name ASC")) {
            // Looked up on each run, also when the assembly was made by an earlier one. The id
            // stays empty if nothing matches, and then no picture is taken.
            if (device.displayName.rfind(name, 0) == 0) *assembly = device.id;
        }
    };
    hooks.makeHome = [&reg](Services& services, QWidget* parent) {
        reg = &services.reg();
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    MainWindow window(hooks);
    window.resize(800, 600);
    window.show();
    waitFor(window.root());
    settle(window);
    if (reg && !assembly->empty()) {
        DeviceCard* card = openCard(window, *reg, *assembly);
        save(&window, QStringLiteral("card-800x600"));
        scrollTo(card, QStringLiteral("card-composition"));
        save(&window, QStringLiteral("card-800x600-composition"));
        window.pages()->back();
    }
    qunsetenv("NORVANE_PROFILE");
}
