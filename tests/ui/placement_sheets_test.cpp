/*
 * Exercises the sheets that install, replace and remove a device, and the card sections that show
 * where it stands and what it contains. The sheets are driven through their widgets: a test opens
 * one on the window, waits for its candidates or tree to load, picks a target, submits, and waits
 * for the result callback or an error text. Outcomes are then checked against the database on the
 * worker. The card section tests feed loaded or hand-built placement data to the widgets and
 * record which actions their buttons call.
 */
#include <QLineEdit>
#include <QListWidget>

#include "card_test_support.h"
#include "ui/card/card_placement.h"
#include "ui/card/install_sheet.h"
#include "ui/card/replace_sheet.h"
#include "ui/kit/dialogs.h"
#include "ui/search/node_tree_view.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// Creates two devices for each test, a module and a cabinet, both standing nowhere until a test
// installs them. Sheets answer into result, whose value stays empty until then, so a refusal that
// leaves a sheet open can be told from an answer of false.
class PlacementSheetsTest : public test::CardFixture {
  protected:
    std::optional<AssemblyMembership> membershipOf(const Device& child) {
        return onWorker([&] { return reg().assembly().currentMembership(child.id); });
    }
    // Types into the tree picker's search and waits for the row of the device.
    const NodeTreeRow* searchTree(NodeTreeView* tree, const QString& text, const Device& found) {
        // Uses EXPECT because a GoogleTest ASSERT cannot be used in a function that returns a
        // value; a search without a hit ends in null, which the callers check.
        auto* field = tree->findChild<QLineEdit*>();
        EXPECT_NE(field, nullptr);
        field->setText(text);
        const NodeTreeRow* row = nullptr;
        EXPECT_TRUE(waitFor([&] {
            for (const NodeTreeRow& shown : tree->state().rows()) {
                // The found flag singles out search hits from the ordinary rows of the tree. The
                // pointer refers into the tree's own rows, so it is to be read before another
                // search replaces them.
                if (shown.found && shown.entry.id == found.id) row = &shown;
            }
            return row != nullptr;
        }));
        return row;
    }
    void pickRow(NodeTreeView* tree, const QString& key) {
        // The rectangle is in viewport coordinates, which is why the click goes to the viewport
        // and not to the list. An empty one means that no row has this key.
        const QRect rect = tree->list()->rectOf(key);
        ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
        QTest::mouseClick(tree->list()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    void search(QLineEdit* field, const QString& text, const std::function<bool()>& answered) {
        field->setText(text);
        ASSERT_TRUE(waitFor(answered));
    }

    Device a = device("Модуль ввода", "МВ-1");
    Device b = device("Шкаф", "Ш-1");
    test::SheetResult result;
};

TEST_F(PlacementSheetsTest, TheInstallSheetInstallsIntoTheAssemblyPickedInTheTreeAtTheSlot) {
    auto* sheet = InstallSheet::open(window.get(), reg(), a, result.callback());
    NodeTreeView* tree = sheet->tree();
    ASSERT_TRUE(waitFor([&] { return !tree->state().loading(); }));
    // The outside entry (devices without project) is no target.
    for (const NodeTreeRow& row : tree->state().rows()) {
        if (row.entry.kind == EntryKind::outside) {
            EXPECT_FALSE(row.pickable);
        }
    }
    // The search does find the device being installed, but its row cannot be picked and its key is
    // missing from keys(), since a device cannot stand inside itself.
    const NodeTreeRow* self = searchTree(tree, "МВ-1", a);
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(self->pickable) << "the device itself";
    EXPECT_FALSE(tree->keys().contains("node-found-" + QString::fromStdString(a.id)));
    ASSERT_NE(searchTree(tree, "Ш-1", b), nullptr);
    pickRow(tree, "node-found-" + QString::fromStdString(b.id));
    ASSERT_TRUE(sheet->target().has_value());
    // An assembly as target brings the installing wording and leaves the slot field in use; a
    // project changes both, as the next test shows.
    EXPECT_EQ(textOf("install-target-subtitle"), "сборка");
    EXPECT_EQ(find<QAbstractButton>("install-submit")->text().toStdString(), "Установить");
    // Typed with blanks around it: "  VM1 " is stored as "VM1", checked on the membership below.
    QTest::keyClicks(find<QLineEdit>("install-slot"), "  VM1 ");
    click("install-submit");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);
    const auto membership = membershipOf(a);
    ASSERT_TRUE(membership);
    EXPECT_EQ(membership->parentDeviceId, b.id);
    EXPECT_EQ(membership->slotLabel, "VM1");
}

TEST_F(PlacementSheetsTest, AProjectPickedInTheTreeIsAssignedWithoutASlot) {
    const Project project = operations().createProject(NewProject{"Подстанция 5", "П-5", "", std::nullopt});
    auto* sheet = InstallSheet::open(window.get(), reg(), a, result.callback());
    NodeTreeView* tree = sheet->tree();
    ASSERT_TRUE(waitFor([&] { return !tree->state().loading(); }));
    pickRow(tree, "node-project-" + QString::fromStdString(project.id));
    EXPECT_EQ(textOf("install-target-subtitle"), "проект: оборудование назначается ему");
    // A project has no positions, so the slot field disappears once one is picked and the button
    // speaks of assigning.
    EXPECT_FALSE(visible("install-slot"));
    EXPECT_EQ(find<QAbstractButton>("install-submit")->text().toStdString(), "Назначить");
    click("install-submit");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    // The assignment is read back through the projects that reach the device, not through a
    // membership, because nothing was installed into an assembly.
    const auto reach = onWorker([&] { return reg().projects().reachOf(a.id); });
    ASSERT_EQ(reach.size(), 1u);
    EXPECT_EQ(reach[0].project.id, project.id);

    // The same again is refused in the sheet, which stays open with the choice.
    auto* again = InstallSheet::open(window.get(), reg(), a, (result = {}, result.callback()));
    // The comma expression in the call above empties result before the new callback is taken;
    // otherwise the answer of the first sheet would still be there at the last check.
    ASSERT_TRUE(waitFor([&] { return !again->tree()->state().loading(); }));
    pickRow(again->tree(), "node-project-" + QString::fromStdString(project.id));
    click("install-submit");
    ASSERT_TRUE(waitFor([&] { return !textOf("install-error").empty(); }));
    EXPECT_EQ(textOf("install-error"), "«Модуль ввода МВ-1» уже назначен проекту «Подстанция 5»");
    // Tests that the optional is empty: the refusal gave no answer at all, not an answer of false.
    EXPECT_FALSE(result.value);
}

TEST_F(PlacementSheetsTest, InstallHereMovesADeviceStandingElsewhereAndNamesTheTakenSlots) {
    const Device c = device("Реле", "Р-1");
    const Device d = device("Ячейка", "Я-1");
    const Device inside = device("Клеммник", "К-1");
    // Sets up three cases: one device standing in another assembly, which may be moved, and two
    // already inside the cabinet, which take up the slots VM1 and VM2.
    operations().install(c.id, d.id, "Яч. 3");
    operations().install(inside.id, b.id, "VM1");
    const Device other = device("Датчик", "Д-1");
    operations().install(other.id, b.id, "VM2");
    // A move or removal within the second of the installation is refused.
    test::waitForTheNextSecond();

    auto* sheet = InstallHereSheet::open(window.get(), reg(), b, result.callback());
    // Waits for both the candidates and the two taken slots, as the checks below depend on both.
    ASSERT_TRUE(waitFor([&] { return !sheet->candidates().empty() && sheet->occupied().size() == 2; }));
    std::vector<std::string> offered;
    for (const InstallCandidate& candidate : sheet->candidates())
        offered.push_back(candidate.summary.device.id);
    EXPECT_THAT(offered, testing::Not(testing::Contains(b.id))) << "the device itself";
    EXPECT_THAT(offered, testing::Not(testing::Contains(inside.id))) << "already inside it";
    EXPECT_THAT(offered, testing::Contains(c.id));

    // The search text is the device's number, which narrows the list to one row, so that item 0
    // below is known to be this device.
    search(sheet->searchField(), "Р-1", [&] { return sheet->candidates().size() == 1; });
    auto* list = find<QListWidget>("install-here-list");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text().toStdString(), "Реле Р-1\nР-1 · сейчас в «Ячейка Я-1» — будет перенесён");
    // The row's key is kept in the item's user role, apart from the visible text.
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), "install-here-" + QString::fromStdString(c.id));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(textOf("install-here-chosen-subtitle"),
              "сейчас в «Ячейка Я-1»: будет снят оттуда и установлен сюда");
    // Both taken slots are named before a slot is typed; the field still accepts one of them, and
    // the refusal comes on submitting.
    EXPECT_EQ(textOf("install-here-slot"), "Занято: VM1, VM2");
    EXPECT_EQ(find<QAbstractButton>("install-here-submit")->text().toStdString(), "Перенести сюда");

    // VM2 is held by the sensor installed above, so the error names both the slot and its
    // occupant.
    QTest::keyClicks(find<QLineEdit>("install-here-slot-field"), "VM2");
    click("install-here-submit");
    ASSERT_TRUE(waitFor([&] { return !textOf("install-here-error").empty(); }));
    EXPECT_EQ(textOf("install-here-error"),
              "Место «VM2» в «Шкаф Ш-1» занято: там стоит «Датчик Д-1». Снимите его или используйте замену");
    EXPECT_EQ(membershipOf(c)->parentDeviceId, d.id) << "a refusal moves nothing";

    // setText replaces the content, where keyClicks would add to it and give "VM2VM3". The same
    // open sheet is submitted again, so a refusal does not use it up.
    find<QLineEdit>("install-here-slot-field")->setText("VM3");
    click("install-here-submit");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);
    const auto moved = membershipOf(c);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentDeviceId, b.id);
    EXPECT_EQ(moved->slotLabel, "VM3");
}

TEST_F(PlacementSheetsTest, OnlyTheLastSearchOfInstallHereIsShown) {
    auto* sheet = InstallHereSheet::open(window.get(), reg(), b, result.callback());
    // The three texts are set without returning to the event loop in between, so the later ones
    // arrive before an answer to the first can be shown.
    sheet->searchField()->setText("Ш");
    sheet->searchField()->setText("МВ");
    sheet->searchField()->setText("МВ-1");
    ASSERT_TRUE(waitFor([&] { return sheet->candidates().size() == 1; }));
    // Waits for an empty job on the worker and then drains the UI, giving answers of the earlier
    // searches the chance to arrive; the checks after it would notice if one replaced the newest
    // list.
    onWorker([] {});
    test::drainUi();
    ASSERT_EQ(sheet->candidates().size(), 1u);
    EXPECT_EQ(sheet->candidates()[0].summary.device.id, a.id);
}

TEST_F(PlacementSheetsTest, ReplaceKeepsTheSlotAndOffersOnlyFreeDevices) {
    const Device standing = device("Стоящий", "С-1");
    const Device cabinet = device("Другой шкаф", "Ш-9");
    operations().install(a.id, b.id, "VM1");
    // Installed in another cabinet, so it is not free. Unlike the installing sheet, which offers
    // to move such a device, replacement leaves it out.
    operations().install(standing.id, cabinet.id, std::nullopt);
    const Device spare = device("Модуль ввода запасной", "МВ-2");
    // Replacing also takes the old device out, so its installation has to lie in an earlier
    // second.
    test::waitForTheNextSecond();

    auto* sheet = ReplaceSheet::open(window.get(), reg(), a, result.callback());
    ASSERT_TRUE(waitFor([&] { return !sheet->candidates().empty(); }));
    std::vector<std::string> offered;
    for (const DeviceSummary& candidate : sheet->candidates()) offered.push_back(candidate.device.id);
    EXPECT_THAT(offered, testing::Not(testing::Contains(a.id)));
    EXPECT_THAT(offered, testing::Not(testing::Contains(standing.id)));
    EXPECT_THAT(offered, testing::Contains(spare.id));

    // Chooses by id without a click. No slot is entered anywhere in this test: the spare takes
    // over the cabinet and "VM1" from the device it replaces.
    sheet->choose(spare.id);
    EXPECT_EQ(textOf("replace-where"), "В «Шкаф Ш-1», место «VM1»:");
    EXPECT_EQ(textOf("replace-out"), "снимается: Модуль ввода МВ-1");
    EXPECT_EQ(textOf("replace-in"), "ставится: Модуль ввода запасной МВ-2");
    click("replace-submit");
    ASSERT_TRUE(waitFor([&] { return result.value.has_value(); }));
    EXPECT_EQ(result.value, true);
    // The old device ends up standing nowhere; it does not swap places with the spare.
    EXPECT_EQ(membershipOf(a), std::nullopt);
    const auto replaced = membershipOf(spare);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->parentDeviceId, b.id);
    EXPECT_EQ(replaced->slotLabel, "VM1");
}

// Installed into the device or put in its place, an assembly it stands in would stand inside itself: neither
// picker offers the device's assemblies, all the way up.
TEST_F(PlacementSheetsTest, NeitherPickerOffersWhatTheDeviceStandsIn) {
    const Device top = device("Шкаф верхний", "Ш-0");
    const Device spare = device("Шкаф запасной", "Ш-7");
    // Builds a chain of two levels, the module in the cabinet and the cabinet in the upper one, so
    // that both the direct parent and the one above it are checked.
    operations().install(a.id, b.id, "VM1");
    operations().install(b.id, top.id, std::nullopt);
    test::waitForTheNextSecond();

    auto* replace = ReplaceSheet::open(window.get(), reg(), a, result.callback());
    // The word occurs in the names of all three cabinets. The two missing from the answer are
    // therefore held back because the module stands in them, and the spare one shows that the
    // search did answer.
    search(replace->findChild<QLineEdit*>("replace-search"), "Шкаф",
           [&] { return !replace->candidates().empty(); });
    std::vector<std::string> offered;
    for (const DeviceSummary& candidate : replace->candidates()) offered.push_back(candidate.device.id);
    EXPECT_THAT(offered, testing::Not(testing::Contains(top.id)));
    EXPECT_THAT(offered, testing::Not(testing::Contains(b.id)));
    EXPECT_THAT(offered, testing::Contains(spare.id));
    // Closes the first sheet with an empty value and lets the UI settle before the second opens on
    // the same window.
    replace->sheet()->finish(QVariant());
    test::drainUi();

    auto* here = InstallHereSheet::open(window.get(), reg(), a, result.callback());
    search(here->searchField(), "Шкаф", [&] { return !here->candidates().empty(); });
    offered.clear();
    // The second picker faces the opposite direction: here the module would be the assembly, and
    // putting in the cabinet that contains it would close a loop.
    for (const InstallCandidate& candidate : here->candidates())
        offered.push_back(candidate.summary.device.id);
    EXPECT_THAT(offered, testing::Not(testing::Contains(top.id)));
    EXPECT_THAT(offered, testing::Not(testing::Contains(b.id)));
    EXPECT_THAT(offered, testing::Contains(spare.id));
}

TEST_F(PlacementSheetsTest, ReplacingADeviceThatStandsNowhereIsRefusedInTheSheet) {
    const Device spare = device("Запасной", "З-1");
    auto* sheet = ReplaceSheet::open(window.get(), reg(), a, result.callback());
    ASSERT_TRUE(waitFor([&] { return !sheet->candidates().empty(); }));
    sheet->choose(spare.id);
    // Without a current membership there is no parent to name, so a question mark takes its place
    // and the slot part is left out. Submitting remains possible, and the refusal appears in the
    // sheet.
    EXPECT_EQ(textOf("replace-where"), "В «?»:");
    click("replace-submit");
    ASSERT_TRUE(waitFor([&] { return !textOf("replace-error").empty(); }));
    EXPECT_EQ(textOf("replace-error"), "«Модуль ввода МВ-1» сейчас ни в чём не установлен");
    EXPECT_FALSE(result.value);
}

TEST_F(PlacementSheetsTest, RemovalAsksFirstAndTellsWhenTheDeviceStandsNowhere) {
    // The optional separates a callback that has not run yet from one that answered false.
    std::optional<bool> removed;
    confirmRemove(window.get(), reg(), a, [&](bool done) { removed = done; });
    // With nothing to remove, a plain message appears instead of the question, and acknowledging
    // it counts as false.
    ASSERT_TRUE(waitFor([&] { return window->findChild<MessageDialog*>() != nullptr; }));
    auto* message = window->findChild<MessageDialog*>();
    ASSERT_NE(message->findChild<QLabel*>("message-text"), nullptr);
    EXPECT_EQ(message->findChild<QLabel*>("message-text")->text().toStdString(),
              "«Модуль ввода МВ-1» сейчас ни в чём не установлен");
    message->acknowledge();
    ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
    EXPECT_EQ(removed, false);

    operations().install(a.id, b.id, std::nullopt);
    // Emptied before each further call, or waitFor would be satisfied at once by the previous
    // answer.
    removed.reset();
    confirmRemove(window.get(), reg(), a, [&](bool done) { removed = done; });
    ASSERT_TRUE(waitFor([&] { return window->findChild<ConfirmDialog*>() != nullptr; }));
    auto* confirm = window->findChild<ConfirmDialog*>();
    EXPECT_EQ(confirm->findChild<QLabel*>("confirm-text")->text().toStdString(),
              "«Модуль ввода МВ-1» будет снят из «Шкаф Ш-1».\n\nСвязь не удаляется: она закрывается "
              "сегодняшней датой, и "
              "история остаётся.");
    confirm->answer(false);
    ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
    EXPECT_EQ(removed, false);
    // Declining leaves the membership open, so the same installation serves for the accepted
    // removal below.
    EXPECT_TRUE(membershipOf(a).has_value());

    // The installation must lie at least a second back.
    test::waitForTheNextSecond();
    removed.reset();
    confirmRemove(window.get(), reg(), a, [&](bool done) { removed = done; });
    // The declined dialog may still be a child of the window. Checking isDone() keeps the test
    // from pressing the button of that finished dialog.
    ASSERT_TRUE(waitFor([&] {
        return window->findChild<ConfirmDialog*>() != nullptr &&
               !window->findChild<ConfirmDialog*>()->isDone();
    }));
    window->findChild<ConfirmDialog*>()->acceptButton()->click();
    ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
    EXPECT_EQ(removed, true);
    // Taken out means that no current membership is left; as the dialog text says, the link is
    // closed with today's date and the history stays.
    EXPECT_EQ(membershipOf(a), std::nullopt);
}

TEST_F(PlacementSheetsTest, RemovalAnswersFalseWhenTheCardIsGoneOrTheFirstReadFails) {
    operations().install(a.id, b.id, std::nullopt);
    {
        // The card closes while the read of the membership waits behind other work.
        std::mutex mutex;
        // These hold the worker back: the posted job blocks until open is set, so the read started
        // by confirmRemove has to queue behind it. The flag matters because a condition variable
        // may wake without a notification, or be notified before the wait begins.
        std::condition_variable changed;
        bool open = false;
        reg().worker().post([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open; });
        });
        // A widget of its own, so that it can be deleted while the window stays for the rest of
        // the test.
        auto* card = new QWidget(window.get());
        std::optional<bool> removed;
        confirmRemove(card, reg(), a, [&](bool done) { removed = done; });
        delete card;
        {
            // The flag is changed under the mutex the waiting job uses, so the job cannot miss the
            // change between testing it and going to sleep.
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
        ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
        EXPECT_EQ(removed, false);
        EXPECT_EQ(window->findChild<ConfirmDialog*>(), nullptr) << "nothing is asked for a closed card";
    }
    // With the table renamed, the first read of the membership fails in the database itself.
    db().execute("ALTER TABLE assembly_memberships RENAME TO memberships_away");
    std::optional<bool> removed;
    confirmRemove(window.get(), reg(), a, [&](bool done) { removed = done; });
    // The outcome is kept and asserted after the table has its name back, because a failing ASSERT
    // would leave the test at once and skip the renaming.
    const bool answered = waitFor([&] { return removed.has_value(); });
    db().execute("ALTER TABLE memberships_away RENAME TO assembly_memberships");
    ASSERT_TRUE(answered);
    EXPECT_EQ(removed, false);
    // The failed read removed nothing: the membership from the start of the test is still current.
    EXPECT_TRUE(membershipOf(a).has_value());
    // A failure dialog is a top-level widget, so it is looked for among those of the application
    // and closed before the next test.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "failure-dialog") top->close();
    }
}

// ------------------------------------------------------------------------------------------------------

class CardPlacementTest : public PlacementSheetsTest {
  protected:
    // Loads the placement on the worker and gives the same data to both sections, the one for
    // where the device stands and the one for what stands in it. The window is their parent and so
    // owns them.
    void showPlacement(const Device& device, bool archived = false) {
        data = onWorker([&] { return PlacementData::load(reg(), device.id); });
        placement = new CardPlacement(actions(), window.get());
        placement->display(device, data, archived);
        placement->show();
        composition = new CardComposition(actions(archived), window.get());
        composition->display(data, archived);
        composition->show();
    }
    // Instead of opening anything, each action appends a word to opened, with the id where there
    // is one, so a test can compare the calls and their order. For an archived card installHere
    // stays unset.
    PlacementActions actions(bool archived = false) {
        PlacementActions actions;
        actions.openDevice = [this](const std::string& id) { opened.push_back("device:" + id); };
        actions.openProject = [this](const std::string& id) { opened.push_back("project:" + id); };
        actions.install = [this] { opened.push_back("install"); };
        actions.replace = [this] { opened.push_back("replace"); };
        actions.remove = [this] { opened.push_back("remove"); };
        if (!archived) actions.installHere = [this] { opened.push_back("install-here"); };
        return actions;
    }
    // Collects label texts at any depth below the named widget, since findChildren searches
    // recursively unless told otherwise.
    QStringList labelsUnder(const QString& key) {
        QStringList texts;
        for (auto* label : find(key)->findChildren<QLabel*>()) texts << label->text();
        return texts;
    }

    PlacementData data;
    CardPlacement* placement = nullptr;
    CardComposition* composition = nullptr;
    std::vector<std::string> opened;
};

TEST_F(CardPlacementTest, ADeviceStandingNowhereOffersOnlyInstallation) {
    showPlacement(a);
    EXPECT_TRUE(visible("placement-none"));
    EXPECT_FALSE(visible("placement-path"));
    EXPECT_FALSE(visible("placement-slot"));
    EXPECT_TRUE(visible("placement-install"));
    EXPECT_FALSE(visible("placement-replace"));
    EXPECT_FALSE(visible("placements-reliable"));
    EXPECT_FALSE(visible("placements-unconfirmed"));
    EXPECT_TRUE(visible("composition-none"));
    // One button belongs to the composition and the other to the placement; both write to the same
    // log, so the expected list also fixes the order of the clicks.
    click("install-here");
    click("placement-install");
    EXPECT_EQ(opened, (std::vector<std::string>{"install-here", "install"}));
}

TEST_F(CardPlacementTest, TheWayThroughOrderAndAssembliesAndEveryPeriodAreShown) {
    const Project project = operations().createProject(NewProject{"Подстанция", "", "", std::nullopt});
    // The order is created under the project, and the room assigned to it holds the cabinet with
    // the module. The path therefore runs from project to order, room and cabinet, though the
    // module itself has no project assigned.
    const Project order = operations().createProject(NewProject{"Заказ 12", "З-12", "", project.id});
    const Device room = device("Щитовая", "Щ-1");
    operations().install(b.id, room.id, std::nullopt);
    operations().assignToProject(room.id, order.id);
    operations().install(a.id, b.id, "VM1");

    showPlacement(a);
    EXPECT_FALSE(visible("placement-none"));
    QStringList steps;
    // The buttons are compared from the outermost step inward. The device itself is missing from
    // this list because it closes the path as plain text, checked below as path-self.
    for (auto* button : find("placement-path")->findChildren<QAbstractButton*>())
        steps << button->objectName();
    EXPECT_EQ(steps, (QStringList{"path-project-" + QString::fromStdString(project.id),
                                  "path-project-" + QString::fromStdString(order.id),
                                  "path-device-" + QString::fromStdString(room.id),
                                  "path-device-" + QString::fromStdString(b.id)}));
    // The step joins the prefix for an order, its name and its number: "Заказ: ", "Заказ 12" and
    // "З-12".
    EXPECT_EQ(find<QAbstractButton>("path-project-" + QString::fromStdString(order.id))->text().toStdString(),
              "Заказ: Заказ 12 · З-12");
    EXPECT_EQ(textOf("path-self"), "Модуль ввода МВ-1");
    EXPECT_EQ(textOf("placement-slot"), "Позиция в «Шкаф Ш-1»: VM1");
    EXPECT_TRUE(visible("placement-replace"));
    EXPECT_TRUE(visible("placement-remove"));
    EXPECT_FALSE(visible("placement-install"));
    click("path-device-" + QString::fromStdString(room.id));
    EXPECT_EQ(opened, std::vector<std::string>{"device:" + room.id});

    // The current one is listed under where it worked, open to this day.
    EXPECT_TRUE(visible("placements-reliable"));
    EXPECT_TRUE(labelsUnder("placement-reliable-0").contains("Шкаф Ш-1"));
    const QStringList period = labelsUnder("placement-reliable-0");
    // Checks only the ending, because the start of the period depends on the day the test runs.
    EXPECT_TRUE(std::any_of(period.begin(), period.end(), [](const QString& t) {
        return t.endsWith("по сей день");
    })) << period.join(" | ").toStdString();
    EXPECT_TRUE(period.contains("место: VM1"));
}

TEST_F(CardPlacementTest, AnArchivedCardShowsWithoutActions) {
    operations().install(a.id, b.id, std::nullopt);
    // Shows the cabinet, not the module, so that the composition has a row to keep while the
    // buttons go.
    showPlacement(b, true);
    EXPECT_FALSE(visible("placement-install"));
    EXPECT_FALSE(visible("install-here"));
    EXPECT_TRUE(visible("composition-" + QString::fromStdString(a.id)));
}

TEST_F(CardPlacementTest, AMembershipWhoseParentRowIsMissingCanStillBeTakenOut) {
    // Built by hand: the membership is current, but no parent device comes with it. Loading from
    // the database, as showPlacement does, would not give this state here.
    PlacementData orphan;
    AssemblyMembership membership;
    membership.id = "m-1";
    membership.childDeviceId = a.id;
    membership.parentDeviceId = "gone";
    orphan.currentMembership = membership;
    auto* section = new CardPlacement(actions(), window.get());
    section->display(a, orphan, false);
    section->show();
    // Removal depends on there being a membership, not on knowing its parent; installing stays
    // hidden for the same reason.
    EXPECT_TRUE(visible("placement-remove"));
    EXPECT_FALSE(visible("placement-install"));
    // The question mark stands in for the unknown parent, and the ending says that no slot was
    // given.
    EXPECT_EQ(textOf("placement-slot"), "Позиция в «?» не указана");
}

}  // namespace
}  // namespace norvane
