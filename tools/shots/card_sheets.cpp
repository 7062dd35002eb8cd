// The sheets and sections of the device card: the entry sheet with photos, saving, refused and after a
// partial save, the correction sheet with its date field, the install sheet's tree and target, install-here
// with a moved device, the replace confirmation, and the file tiles.

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "data/app_database.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "platform/utf8_path.h"
#include "shots.h"
#include "ui/card/card_files.h"
#include "ui/card/card_placement.h"
#include "ui/card/correction_sheet.h"
#include "ui/card/entry_sheet.h"
#include "ui/card/install_sheet.h"
#include "ui/kit/controls.h"
#include "ui/kit/file_picker.h"
#include "ui/search/node_tree_view.h"
#include "ui/card/replace_sheet.h"

namespace norvane::shots {
namespace {

// Answers file picks from a queue instead of a dialog. A shot fills paths, passes a pointer to its
// local picker to setFilePicker and resets that to nullptr at its end, so the pointer does not
// outlast the object.
class ListPicker : public FilePicker {
  public:
    // Calls done before returning, so no dialog or event loop runs in between; the parent and both
    // strings are ignored.
    void pick(QWidget*, const QString&, const QString&,
              std::function<void(std::optional<QString>)> done) override {
        std::optional<QString> next;
        // An empty queue answers with no path, since takeFirst needs at least one entry. With two
        // paths queued, the first two picks get them in order and a third gets nullopt.
        if (!paths.empty()) next = paths.takeFirst();
        done(next);
    }
    QStringList paths;
};

// Keeps the event loop running while it polls, so results posted to the interface thread can still
// arrive. After 5000 ms it returns false and does not throw.
bool wait(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 5000); }

// Holds the register's worker until release(), so that a picture shows a save still running.
class WorkerHold {
  public:
    // The posted job holds its own copy of the shared_ptr, so the mutex and the condition variable
    // stay alive even if the worker is still leaving the wait after this object is gone.
    explicit WorkerHold(Register& reg) : shared_(std::make_shared<Shared>()) {
        reg.worker().post([shared = shared_] {
            std::unique_lock lock(shared->mutex);
            // The predicate covers a release() that comes before the job starts: open is already
            // true and the wait returns at once. It also ignores spurious wakeups.
            shared->changed.wait(lock, [&] { return shared->open; });
        });
    }
    // Frees the worker when the scope ends. The hold must therefore be declared inside the life of
    // its Scene, so that the worker runs again before the register is torn down.
    ~WorkerHold() { release(); }
    void release() {
        // The flag changes under the mutex, or the notification could fall between the job's check
        // of open and its going to sleep, and be lost. Calling this twice is harmless.
        std::lock_guard lock(shared_->mutex);
        shared_->open = true;
        shared_->changed.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<Shared> shared_;
};

// A data folder of its own with a few devices, and a window to open the sheets over.
struct Scene {
    // The order of members matters. The folder is made first because the register opens inside it,
    // and destruction runs backwards: the window with its child sheets goes first, then the
    // register they refer to, then the folder with its files.
    QTemporaryDir dir;
    std::unique_ptr<OpenedRegister> opened = openRegister(pathOfUtf8(dir.path().toStdString()));
    QWidget window;
    Device cabinet, power, cell, relay, spare;

    Scene() {
        Operations operations = opened->reg->operations();
        auto make = [&](const char* name, const char* code) {
            return operations.createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
        };
        cabinet = make("Шкаф управления ШУ-1", "10.0007");
        power = make("Блок питания БП-24", "10.0011");
        cell = make("Ячейка ввода 7Т", "10.0012");
        relay = make("Реле защиты РЗ-10", "11.0202");
        spare = make("Блок питания БП-24 (резерв)", "10.0031");
        // Gives the shots one case of each kind: the power unit stands in the cabinet at VM1, the
        // relay in the cell at "Яч. 2", and the spare is installed nowhere, free to serve as a
        // replacement.
        operations.install(power.id, cabinet.id, std::string("VM1"));
        operations.install(relay.id, cell.id, std::string("Яч. 2"));
        Project project = operations.createProject({"Реконструкция подстанции", "РП-7", "", std::nullopt});
        operations.assignToProject(cabinet.id, project.id);
        window.resize(900, 820);
        window.show();
        // Runs the event loop briefly so the window is really shown before a sheet opens over it.
        QTest::qWait(30);
    }
    Register& reg() { return *opened->reg; }
    // Writes a file into the scene's temporary folder and returns its full path. A picture is a
    // real image whose format follows the name's extension, so it can be decoded; anything else is
    // only a PDF header followed by its name.
    QString file(const QString& name, bool picture = false) {
        const QString path = dir.filePath(name);
        if (picture) {
            QImage image(640, 420, QImage::Format_RGB32);
            image.fill(QColor(0x4a, 0x7a, 0x9c));
            image.save(path);
        } else {
            // The path goes through pathOfUtf8 because the names are Cyrillic. The temporary
            // stream closes at the end of the statement, so the file is complete before its path
            // is handed out.
            std::ofstream(pathOfUtf8(path.toStdString()), std::ios::binary) << "%PDF-1.4 " << name.toStdString();
        }
        return path;
    }
    // Waits 60 ms for pending layout and painting, then saves the whole window, which includes the
    // sheets opened over it.
    void shoot(const QString& name) {
        QTest::qWait(60);
        save(&window, name);
    }
};

}  // namespace

// A repair with its status chosen and two photos, as typed before any save.
NORVANE_SHOTS {
    Scene scene;
    ListPicker picker;
    setFilePicker(&picker);
    auto* sheet = EntrySheet::open(&scene.window, scene.reg(), scene.power, {});
    wait([&] { return !sheet->restoring(); });
    scene.window.findChild<QAbstractButton*>("entry-kind-repair")->click();
    scene.window.findChild<QPlainTextEdit*>("entry-text")
        ->insertPlainText(QStringLiteral("Заменён предохранитель F2, проверено под нагрузкой"));
    sheet->state().chooseStatus("serviceable");
    picker.paths = {scene.file("щиток после ремонта.jpg", true), scene.file("акт ремонта.pdf")};
    for (int i = 0; i < 2; ++i) {
        scene.window.findChild<QAbstractButton*>("entry-pick")->click();
        // Waits for each photo to be taken in before the next click, so the photos keep the order
        // of picker.paths: one after the first pass, two after the second.
        wait([&] { return sheet->photos().size() == std::size_t(i + 1); });
    }
    wait([&] { return sheet->draftSettled(); });
    scene.shoot(QStringLiteral("card-entry-photos"));

    // The save running: its button reads its busy text, and nothing else may start.
    {
        WorkerHold hold(scene.reg());
        scene.window.findChild<QAbstractButton*>("entry-save")->click();
        wait([&] { return sheet->isBusy(); });
        scene.shoot(QStringLiteral("card-entry-saving"));
    }
    setFilePicker(nullptr);
}

// A save refused: its reason in the error colour, the form as it was.
NORVANE_SHOTS {
    Scene scene;
    auto* sheet = EntrySheet::open(&scene.window, scene.reg(), scene.power, {});
    wait([&] { return !sheet->restoring(); });
    scene.window.findChild<QAbstractButton*>("entry-kind-test")->click();
    scene.window.findChild<QAbstractButton*>("entry-save")->click();
    wait([&] { return !sheet->isBusy() && sheet->state().error().has_value(); });
    scene.shoot(QStringLiteral("card-entry-error"));
}

// An entry saved while one of its photos is lost. Three files are picked and, once the draft has
// settled, the stored content of the second is deleted, so the event itself can be saved but not
// everything with it. The wait asks for both eventSaved() and an idle sheet, as the event is saved
// before the sheet has finished.
NORVANE_SHOTS {
    Scene scene;
    ListPicker picker;
    setFilePicker(&picker);
    auto* sheet = EntrySheet::open(&scene.window, scene.reg(), scene.power, {});
    wait([&] { return !sheet->restoring(); });
    scene.window.findChild<QAbstractButton*>("entry-kind-fault")->click();
    scene.window.findChild<QPlainTextEdit*>("entry-text")
        ->insertPlainText(QStringLiteral("Не включается после грозы, сгорел предохранитель F2"));
    picker.paths = {scene.file("щиток.jpg", true), scene.file("табличка.png", true),
                    scene.file("акт осмотра.pdf")};
    for (int i = 0; i < 3; ++i) {
        scene.window.findChild<QAbstractButton*>("entry-pick")->click();
        // The order matters here: photos()[1], whose content is removed below, has to be the
        // second path, "табличка.png".
        wait([&] { return sheet->photos().size() == std::size_t(i + 1); });
    }
    wait([&] { return sheet->draftSettled(); });
    std::filesystem::remove(scene.opened->fileStore->resolve(sheet->photos()[1].key));
    scene.window.findChild<QAbstractButton*>("entry-save")->click();
    wait([&] { return sheet->eventSaved() && !sheet->isBusy(); });
    scene.shoot(QStringLiteral("card-entry-partial"));
    setFilePicker(nullptr);
}

// The entry is written straight through Operations, and its effective form is built from its own
// description and date, as for an event not corrected before. Turning the switch on brings up the
// date field for the picture.
NORVANE_SHOTS {
    Scene scene;
    Operations operations = scene.reg().operations();
    const DeviceEvent event = operations.addEntry(scene.power.id, newUuid(), false, QuickEntryKind::repair,
                                                  std::nullopt, "Заменён вентилятор охлаждения");
    CorrectionSheet::open(&scene.window, scene.reg(),
                          EffectiveEvent(event, event.description, EventDate::of(event), {}), {});
    auto* toggle = waitForChild<SwitchRow>(&scene.window, QStringLiteral("correction-date-switch"));
    toggle->setChecked(true);
    scene.shoot(QStringLiteral("card-correction-date"));
}

// Two pictures of one sheet: the tree once loaded, then a target found by search. The wait asks
// for searching() as well as rows, because the loaded tree may have rows before any search. The
// row is looked up by the cell's id, and the click goes to the viewport, where the list's row
// rectangles are measured.
NORVANE_SHOTS {
    Scene scene;
    auto* sheet = InstallSheet::open(&scene.window, scene.reg(), scene.spare, {});
    wait([&] { return !sheet->tree()->state().loading(); });
    scene.shoot(QStringLiteral("card-install-tree"));
    auto* field = sheet->tree()->findChild<QLineEdit*>();
    field->setText(QStringLiteral("Ячейка"));
    wait([&] { return sheet->tree()->state().searching() && !sheet->tree()->state().rows().empty(); });
    const QRect row = sheet->tree()->list()->rectOf("node-found-" + QString::fromStdString(scene.cell.id));
    QTest::mouseClick(sheet->tree()->list()->viewport(), Qt::LeftButton, {}, row.center());
    QTest::keyClicks(scene.window.findChild<QLineEdit*>("install-slot"), "VM3");
    scene.shoot(QStringLiteral("card-install-target"));
}

// The cabinet already holds the power unit at VM1, so the wait for occupied() can be met. The
// relay is chosen because it stands in the cell, which makes the second picture a move and not a
// first installation.
NORVANE_SHOTS {
    Scene scene;
    auto* sheet = InstallHereSheet::open(&scene.window, scene.reg(), scene.cabinet, {});
    wait([&] { return !sheet->candidates().empty() && !sheet->occupied().empty(); });
    scene.shoot(QStringLiteral("card-install-here-list"));
    sheet->choose(scene.relay.id);
    scene.shoot(QStringLiteral("card-install-here-move"));
}

// A name of 2,000 characters in the lists and in the chosen device's lines, at 900 and at 800x600 pixels.
NORVANE_SHOTS {
    Scene scene;
    Operations operations = scene.reg().operations();
    std::string name = "Шкаф релейной защиты и автоматики с длинным заводским наименованием";
    while (name.size() < 4000) name += " и продолжением наименования";
    const Device standing =
        operations.createDevice(name, "12.0001", std::nullopt, std::nullopt, ManufacturedDate());
    const Device free = operations.createDevice(name + " (резерв)", "12.0002", std::nullopt, std::nullopt,
                                                ManufacturedDate());
    operations.install(standing.id, scene.cell.id, std::string("Яч. 5"));
    for (QSize size : {QSize(900, 820), QSize(800, 600)}) {
        scene.window.resize(size);
        // Keeps the two passes from overwriting each other's pictures: the 900 pixel pass has no
        // suffix, the 800 pixel one adds "-800".
        const QString suffix = size.width() == 800 ? QStringLiteral("-800") : QString();
        auto* here = InstallHereSheet::open(&scene.window, scene.reg(), scene.cabinet, {});
        wait([&] { return here->candidates().size() > 3 && !here->occupied().empty(); });
        scene.shoot(QStringLiteral("card-install-here-long-list") + suffix);
        // This device stands in the cell at "Яч. 5", so the long name appears in the lines about a
        // move.
        here->choose(standing.id);
        scene.shoot(QStringLiteral("card-install-here-long-move") + suffix);
        here->sheet()->finish(QVariant());
        // Lets the finished sheet close before the next one opens over the same window.
        QTest::qWait(30);
        auto* replace = ReplaceSheet::open(&scene.window, scene.reg(), scene.power, {});
        // Two devices are installed nowhere, the scene's spare and the long-named one, so more
        // than one candidate is expected.
        wait([&] { return replace->candidates().size() > 1; });
        scene.shoot(QStringLiteral("card-replace-list") + suffix);
        replace->choose(free.id);
        scene.shoot(QStringLiteral("card-replace-long-confirm") + suffix);
        replace->sheet()->finish(QVariant());
        QTest::qWait(30);
    }
}

// The unit being replaced stands in the cabinet and the spare stands nowhere. The candidates must
// have loaded before choose() is called with the spare's id.
NORVANE_SHOTS {
    Scene scene;
    auto* sheet = ReplaceSheet::open(&scene.window, scene.reg(), scene.power, {});
    wait([&] { return !sheet->candidates().empty(); });
    sheet->choose(scene.spare.id);
    scene.shoot(QStringLiteral("card-replace-confirm"));
}

// Two files are attached to an event with real content in the store; the third is only database
// rows linked to the device, so there is nothing to open locally. The function given to
// CardFileWork never calls its callback, which keeps a started download unfinished for as long as
// the pictures need.
NORVANE_SHOTS {
    Scene scene;
    Operations operations = scene.reg().operations();
    FileStore& files = *scene.opened->fileStore;
    const std::string eventId = newUuid();
    operations.addEntry(scene.power.id, eventId, true, QuickEntryKind::fault, std::nullopt, "Снимки");
    files.attach(eventId, "щиток.jpg", pathOfUtf8(scene.file("щиток.jpg", true).toStdString()));
    files.attach(eventId, "акт осмотра.pdf", pathOfUtf8(scene.file("акт осмотра.pdf").toStdString()));
    AppDatabase& db = *scene.opened->db;
    const std::string blobId = newUuid();
    auto blob = FileBlobsCompanion::insert(blobId, std::string(64, 'a'), 1200, systemNow());
    blob.originalFilename = std::string("паспорт изделия.pdf");
    blob.mimeType = std::string("application/pdf");
    db.fileBlobs().insert(blob);
    auto link = AttachmentLinksCompanion::insert(newUuid(), blobId, systemNow());
    link.deviceId = scene.power.id;
    db.attachmentLinks().insert(link);

    CardFileWork work(scene.reg(), [](const std::string&, std::function<void(std::exception_ptr)>) {}, {});
    auto* section = new CardFiles(work, &scene.window);
    section->setGeometry(24, 24, 640, 320);
    std::vector<Attachment> attachments = scene.reg().attachments().ofDevice(scene.power.id);
    section->display(attachments, false);
    section->show();
    QTest::qWait(300);
    section->display(attachments, false);
    scene.shoot(QStringLiteral("card-files"));
    // A download on its way: the tile spins in place of "Скачать".
    for (const Attachment& attachment : attachments) {
        // Only the passport has no content here, so it alone starts a download.
        if (!attachment.isAvailable()) section->download(attachment);
    }
    scene.shoot(QStringLiteral("card-files-downloading"));
    // The picture's content is gone from the store: it shows as not here and offers the download.
    std::set<std::string> lost;
    for (const Attachment& attachment : attachments) {
        // Collects blob ids, not attachment ids. The stored file is left untouched: display() is
        // merely told that the content of "щиток.jpg", the one picture among the three, is gone.
        if (attachment.isImage()) lost.insert(attachment.blob.id);
    }
    section->display(attachments, false, lost);
    scene.shoot(QStringLiteral("card-files-missing"));

    auto* placement = new CardPlacement({}, &scene.window);
    placement->setGeometry(24, 360, 640, 300);
    placement->display(scene.power, PlacementData::load(scene.reg(), scene.power.id), false);
    placement->show();
    section->hide();
    placement->move(24, 24);
    scene.shoot(QStringLiteral("card-placement"));
}

}  // namespace norvane::shots
