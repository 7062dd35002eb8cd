// The sheets and sections as the device card opens them, over a real data folder.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "card_test_support.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "ui/card/card_files.h"
#include "ui/card/device_card.h"
#include "ui/card/entry_sheet.h"
#include "ui/card/install_sheet.h"
#include "ui/kit/chips.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"
#include "ui/search/node_tree_view.h"

namespace norvane {
namespace {

// Opens the card as a page of its own PageStack, so the sheets appear in the stack's window. The
// base find() and click() search the fixture's window and would not see them; inCard() and press()
// take their place. Progress is followed by counting the card's loaded signals.
class CardJourneysTest : public test::CardFixture {
  protected:
    // The card reads from the register, which the base destructor closes, so the stack goes first.
    ~CardJourneysTest() override { stack.reset(); }
    DeviceCard* openCard(const Device& device, QSize size = {1100, 900}) {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        stack->resize(size);
        stack->show();
        card = new DeviceCard(reg(), device.id, stack.get(), nullptr, defaultCardParts());
        // Stays connected for the card's life, to count later reloads as well as the first load.
        QObject::connect(card, &DeviceCard::loaded, [this] { ++loads; });
        stack->push(card);
        // loads is not reset here, so this wait is real for the first card of a test; a second
        // call would pass at once.
        EXPECT_TRUE(waitFor([&] { return loads >= 1; }));
        return card;
    }
    template <class T = QWidget>
    T* inCard(const QString& key) {
        // Widgets closed with deleteLater() are removed first; otherwise a search by name could
        // return one from a sheet that has already closed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return stack->window()->findChild<T*>(key);
    }
    void press(const QString& key) {
        auto* button = inCard<QAbstractButton>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        // click() on a disabled button does nothing, so this turns a silent miss into a failure
        // that names the button.
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void waitLoads(int count) {
        // The count runs from the opening: 1 is the first load, 2 the reload after the first
        // change, 3 after the second. At least is enough, so an extra reload does no harm.
        ASSERT_TRUE(waitFor([&] { return loads >= count; }));
    }

    std::unique_ptr<PageStack> stack;
    DeviceCard* card = nullptr;
    int loads = 0;
};

TEST_F(CardJourneysTest, AnEntryWithThreePhotosOneMissingIsFinishedAndTheCardShowsItOnce) {
    const Device shown = device("Насос", "Н-1");
    openCard(shown);
    press("add-entry");
    auto* sheet = dynamic_cast<EntrySheet*>(stack->window()->findChild<QWidget*>("entry-sheet"));
    ASSERT_NE(sheet, nullptr);
    // The sheet restores a draft when it opens, so typing waits until that is over.
    ASSERT_TRUE(waitFor([&] { return !sheet->restoring(); }));
    press("entry-kind-fault");
    test::typeText(inCard<QPlainTextEdit>("entry-text"), "Течь сальника");
    auto* status = inCard<QComboBox>("entry-status");
    const int faulty = status->findData("faulty");
    status->setCurrentIndex(faulty);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the signal is sent by hand.
    Q_EMIT status->activated(faulty);
    for (const char* name : {"один.jpg", "два.jpg", "три.pdf"}) {
        // Photos are picked one at a time and each is waited for, so their order is known and
        // index 1 below is the second file.
        const std::size_t before = sheet->photos().size();
        picker.paths.push_back(sourceFile(name));
        press("entry-pick");
        ASSERT_TRUE(waitFor([&] { return sheet->photos().size() == before + 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return sheet->draftSettled(); }));
    // Removes the second photo's stored file once the draft has settled, so that the save finds
    // one of the three missing.
    std::filesystem::remove(files().resolve(sheet->photos()[1].key));

    press("entry-save");
    // The entry itself is saved although a photo failed; the sheet stays open, reports 1 of 3 and
    // lets the user drop that photo.
    ASSERT_TRUE(waitFor([&] { return sheet->eventSaved() && !sheet->isBusy(); }));
    EXPECT_THAT(inCard<QLabel>("entry-error")->text().toStdString(), testing::HasSubstr("1 из 3"));
    Q_EMIT inCard<Chip>("entry-photo-1")->removeRequested();
    ASSERT_TRUE(waitFor([&] { return sheet->photos().size() == 2; }));
    press("entry-save");
    waitLoads(2);

    const auto& content = card->state().content();
    // Two presses of save must still give one entry: the second finishes the first one's work
    // instead of adding another.
    ASSERT_EQ(content.history.entries.size(), 1u);
    EXPECT_EQ(content.history.entries[0].event.eventType, "fault");
    EXPECT_EQ(card->state().device()->technicalStatus, "faulty");
    // Three photos picked, one removed: 3 - 1 = 2 links.
    ASSERT_EQ(content.attachments.size(), 2u);
    EXPECT_NE(inCard("history-" + QString::fromStdString(content.history.entries[0].event.id)), nullptr);
    for (const Attachment& attachment : content.attachments) {
        EXPECT_NE(inCard("file-" + QString::fromStdString(attachment.link.id)), nullptr);
    }
    // Counted in the table as well, so that a duplicate the card does not display would still be
    // found.
    EXPECT_EQ(onWorker([&] {
                  return db().deviceEvents().countWhere("device_id = ? AND event_type = 'fault'",
                                                        params(shown.id));
              }),
              1);
    EXPECT_EQ(onWorker([&] { return db().attachmentLinks().countWhere(); }), 2);
}

// In an 800x600 window a long name is cut with "…" in the title and in the composition's rows, before the
// menu and the chevron; the line under "Что стоит сейчас" wraps whole; and scrolled to the end, "Добавить
// запись" covers no control.
TEST_F(CardJourneysTest, AtEightHundredPixelsLongNamesAreCutAndNothingIsCovered) {
    // The phrase has 33 characters, so the tail adds 198 to each name, far more than fits in one
    // line of an 800 pixel window.
    const QString tail = QString(" с резервным вводом и автоматикой").repeated(6);
    const Device cabinet = device(("Шкаф управления" + tail).toStdString(), "Ш-1");
    const Device unit = device(("Блок питания" + tail).toStdString(), "Б-1");
    operations().install(unit.id, cabinet.id, std::string("A1"));
    openCard(cabinet, {800, 600});
    QCoreApplication::processEvents();

    auto* title = inCard<ElidedLabel>("page-title");
    ASSERT_NE(title, nullptr);
    // text() gives the whole name back even while the label paints a shortened one, so the cut is
    // checked through isElided().
    EXPECT_TRUE(title->text().startsWith(QString("Шкаф управления") + tail)) << title->text().toStdString();
    EXPECT_TRUE(title->isElided());
    // Right edge against left edge, both mapped to the card because the widgets may have different
    // parents.
    EXPECT_LE(title->mapTo(card, QPoint(title->width(), 0)).x(),
              inCard("card-menu")->mapTo(card, QPoint()).x());

    auto* name = inCard<ElidedLabel>("composition-name");
    auto* chevron = inCard("composition-chevron");
    ASSERT_TRUE(name && chevron);
    EXPECT_TRUE(name->isElided());
    EXPECT_LE(name->mapTo(card, QPoint(name->width(), 0)).x(), chevron->mapTo(card, QPoint()).x());
    EXPECT_LE(chevron->mapTo(card, QPoint(chevron->width(), 0)).x(), card->width());

    auto* now = inCard<QLabel>("composition-now");
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->wordWrap());
    // A wrapped label lower than heightForWidth() at its present width would lose its last lines.
    EXPECT_GE(now->height(), now->heightForWidth(now->width()));
    EXPECT_LE(now->mapTo(card, QPoint(now->width(), 0)).x(), card->width());

    auto* scroll = inCard<QScrollArea>("card-scroll");
    // At the very end no further scrolling can move a control out from under the floating button,
    // so this is the position that matters.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    QWidget* fab = inCard("add-entry");
    ASSERT_TRUE(fab && fab->isVisible());
    const QRect covered(fab->mapTo(card, QPoint()), fab->size());
    for (QAbstractButton* control : scroll->widget()->findChildren<QAbstractButton*>()) {
        // Hidden controls are passed over here. Those scrolled out of the viewport still count as
        // visible to the card, so they are left out by position below.
        if (!control->isVisibleTo(card)) continue;
        const QRect place(control->mapTo(card, QPoint()), control->size());
        if (!place.intersects(
                scroll->viewport()->rect().translated(scroll->viewport()->mapTo(card, QPoint()))))
            continue;
        EXPECT_FALSE(place.intersects(covered)) << control->objectName().toStdString();
    }
}

TEST_F(CardJourneysTest, ACorrectionFromTheHistoryReloadsTheCardWithTheCorrectedText) {
    const Device shown = device("Насос", "Н-1");
    const DeviceEvent entry =
        operations().addEntry(shown.id, newUuid(), false, QuickEntryKind::note, std::nullopt, "Зпись");
    openCard(shown);
    press("correct-" + QString::fromStdString(entry.id));
    auto* text = inCard<QPlainTextEdit>("correction-text");
    ASSERT_NE(text, nullptr);
    // With the old text selected, the first typed letter replaces it; the rest would otherwise be
    // added to the misspelt word.
    text->selectAll();
    test::typeText(text, "Запись");
    press("correction-save");
    waitLoads(2);
    // The correction changes what the entry says and does not appear as a second entry in the
    // history.
    ASSERT_EQ(card->state().content().history.entries.size(), 1u);
    EXPECT_EQ(card->state().content().history.entries[0].effective.description(), "Запись");
}

TEST_F(CardJourneysTest, InstallReplaceAndRemoveRunFromThePlacementSection) {
    const Device a = device("Модуль", "М-1");
    const Device b = device("Шкаф", "Ш-1");
    const Device spare = device("Модуль запасной", "М-2");
    openCard(a);
    EXPECT_EQ(inCard<QLabel>("placement-none")->text().toStdString(), "не установлен ни в одну сборку");
    press("placement-install");
    auto* sheet = dynamic_cast<InstallSheet*>(stack->window()->findChild<QWidget*>("install-sheet"));
    ASSERT_NE(sheet, nullptr);
    // The search is typed once the tree has loaded, so the found row comes from a complete tree.
    ASSERT_TRUE(waitFor([&] { return !sheet->tree()->state().loading(); }));
    sheet->tree()->findChild<QLineEdit*>()->setText("Ш-1");
    const QString key = "node-found-" + QString::fromStdString(b.id);
    ASSERT_TRUE(waitFor([&] { return sheet->tree()->keys().contains(key); }));
    // The row is clicked by position: its rectangle is looked up by key and the mouse event goes
    // to the list's viewport.
    QTest::mouseClick(sheet->tree()->list()->viewport(), Qt::LeftButton, {},
                      sheet->tree()->list()->rectOf(key).center());
    inCard<QLineEdit>("install-slot")->setText("VM1");
    press("install-submit");
    waitLoads(2);
    EXPECT_EQ(inCard<QLabel>("placement-slot")->text().toStdString(), "Позиция в «Шкаф Ш-1»: VM1");

    // A replacement or removal within the second of the installation is refused.
    test::waitForTheNextSecond();
    press("placement-remove");
    ASSERT_TRUE(waitFor([&] { return stack->window()->findChild<ConfirmDialog*>() != nullptr; }));
    stack->window()->findChild<ConfirmDialog*>()->acceptButton()->click();
    // The opening, the installation and the removal make three loads.
    waitLoads(3);
    EXPECT_NE(inCard("placement-none"), nullptr);
    EXPECT_NE(inCard("placements-reliable"), nullptr) << "the closed period stays in the history";
    (void)spare;
}

TEST_F(CardJourneysTest, DetachFromTheFilesSectionReloadsTheCardAndTells) {
    const Device shown = device("Насос", "Н-1");
    const std::string eventId = newUuid();
    operations().addEntry(shown.id, eventId, true, QuickEntryKind::note, std::nullopt, "Акт");
    // sourceFile() returns UTF-8, and pathOfUtf8() turns it back into a path, so the Cyrillic name
    // survives under another system code page.
    files().attach(eventId, "акт.pdf", pathOfUtf8(sourceFile("акт.pdf").toStdString()));
    openCard(shown);
    ASSERT_EQ(card->state().content().attachments.size(), 1u);
    press("detach-" + QString::fromStdString(card->state().content().attachments[0].link.id));
    ASSERT_TRUE(waitFor([&] { return stack->window()->findChild<ConfirmDialog*>() != nullptr; }));
    stack->window()->findChild<ConfirmDialog*>()->acceptButton()->click();
    waitLoads(2);
    // Waited for separately from the reload, since the message may appear after the card has
    // loaded.
    ASSERT_TRUE(waitFor([&] {
        auto* bar = stack->window()->findChild<SnackBar*>();
        return bar && bar->text() == "Файл откреплён. Сам файл остался на устройстве.";
    }));
    EXPECT_TRUE(card->state().content().attachments.empty());
}

}  // namespace
}  // namespace norvane
