// Renders a gallery of the kit and every screen state into PNG files, in the light and the dark theme:
// norvane_shots <folder>. Runs on the offscreen platform; nothing here is shown on a screen.

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>
#include <iostream>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "ui/shell/application_setup.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/date_pickers.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/spinner.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/shell/main_window.h"
#include "ui/card/new_device_screen.h"
#include "ui/search/reference_pickers.h"
#include "ui/search/node_tree_view.h"
#include "ui/search/search_results.h"
#include "ui/search/search_screen.h"
#include "ui/shell/theme.h"
#include "update/app_info.h"
#include "shots.h"

using namespace norvane;
using namespace norvane::shots;

namespace {


// Has no parent yet; the layout it is added to gives it one, and with it an owner.
QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Widgets side by side, wrapping within the column.
QWidget* row(std::initializer_list<QWidget*> widgets) {
    auto* holder = new QWidget;
    auto* layout = new FlowLayout(holder, 12);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The holder's height follows from its width: in a narrower column the widgets wrap onto more
    // lines and the holder must grow.
    policy.setHeightForWidth(true);
    holder->setSizePolicy(policy);
    return holder;
}

// The marks of the five technical statuses on one surface of the theme, each with its label.
class StatusMarks : public QWidget {
  public:
    // Takes a pointer to a member of Theme, not a colour, so that the colour is looked up in the
    // current theme at each paint.
    explicit StatusMarks(ThemeColour surface) : surface_(surface) { setFixedSize(560, 34); }

  protected:
    // Draws the marks from left to right with x as a running position. A dot starts at x and its
    // label 16 px further on; the next mark starts 18 px after the label ends. With a label 50 px
    // wide, the first dot is at 10, its label runs from 26 to 76, and the next dot is at 94.
    void paintEvent(QPaintEvent*) override {
        const Theme& theme = ThemeController::current();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), theme.*surface_);
        painter.setFont(typeFont(TypeRole::small));
        int x = 10;
        const std::pair<const char*, const char*> statuses[] = {{"serviceable", "исправен"},
                                                                {"limited", "с ограничениями"},
                                                                {"faulty", "неисправен"},
                                                                {"under_repair", "в ремонте"},
                                                                {"unknown", "неизвестно"}};
        for (const auto& [code, label] : statuses) {
            // No pen for the dot, so that it has no outline; the label needs one again, because
            // drawText() writes in the pen's colour.
            painter.setPen(Qt::NoPen);
            painter.setBrush(technicalStatusColor(theme, code));
            painter.drawEllipse(QRectF(x, 12, 10, 10));
            painter.setPen(theme.onSurface);
            QString text = QString::fromUtf8(label);
            painter.drawText(QPointF(x + 16, 21), text);
            // Uses the measured width of the label, so the marks keep their gaps with another font
            // or text. The widget's width is fixed, however: longer labels need a larger size in
            // the constructor.
            x += 16 + QFontMetrics(painter.font()).horizontalAdvance(text) + 18;
        }
    }

  private:
    ThemeColour surface_;
};

// Builds one page with a sample of each kit widget listed below, in two columns. The samples are
// set to fixed states by hand, so the page needs no database or services. It is returned without a
// parent: the caller shows it, grabs it and deletes it, and its children go with it.
QWidget* gallery() {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(32, 24, 32, 32);
    columns->setSpacing(40);
    QVBoxLayout* column[2] = {new QVBoxLayout, new QVBoxLayout};
    // The equal stretch of 1 makes the two columns share the width evenly.
    for (QVBoxLayout* layout : column) {
        layout->setSpacing(8);
        columns->addLayout(layout, 1);
    }
    int line = 0;
    // Adds a titled block to the left column (side 0) or the right one (side 1). The gap of 16 px
    // goes above a block when the column already holds something, so the first block starts at the
    // top margin.
    auto add = [&](const QString& title, QWidget* content, int side) {
        if (column[side]->count() > 0) column[side]->addSpacing(16);
        column[side]->addWidget(heading(title));
        column[side]->addWidget(content);
    };

    auto* filled = new QPushButton(QStringLiteral("Сохранить"));
    filled->setProperty("filled", true);
    // The busy state is set by hand and nothing ends it, so the button is still busy when the page
    // is grabbed.
    auto* busy = new BusyButton(QStringLiteral("Сохранить"), QStringLiteral("Сохранение…"));
    busy->setProperty("filled", true);
    busy->setBusy(true);
    auto* disabled = new QPushButton(QStringLiteral("Недоступно"));
    disabled->setEnabled(false);
    add(QStringLiteral("Кнопки"), row({filled, new QPushButton(QStringLiteral("Отмена")), busy, disabled}),
        0);

    // Three forms of the mark side by side: a two-digit count, a bare dot and a three-digit count.
    auto* badgeCount = new BadgeButton(QStringLiteral("Ждут отправки"));
    badgeCount->setCount(12);
    auto* badgeDot = new BadgeButton(QStringLiteral("Конфликты"));
    badgeDot->setDot(true);
    auto* badgeMany = new BadgeButton(QStringLiteral("Файлы"));
    badgeMany->setCount(240);
    add(QStringLiteral("Кнопки со знаком"), row({badgeCount, badgeDot, badgeMany}), 1);
    line += 2;

    // Shows the chip kinds action, filter, input and menu together, with a filter both checked and
    // unchecked, and a menu both with a choice made and without one.
    auto* filterOn = new Chip(Chip::Kind::filter, QStringLiteral("Исправные"));
    filterOn->setChecked(true);
    auto* menu = new Chip(Chip::Kind::menu, QStringLiteral("Положение"));
    menu->setChoices({QStringLiteral("Любое положение"), QStringLiteral("Установлены в сборку")});
    menu->setChosen(1);
    add(QStringLiteral("Чипы"),
        row({new Chip(Chip::Kind::action, QStringLiteral("Новая запись")), filterOn,
             new Chip(Chip::Kind::filter, QStringLiteral("В ремонте")),
             new Chip(Chip::Kind::input, QStringLiteral("Ячейка 7Т.123")), menu,
             new Chip(Chip::Kind::menu, QStringLiteral("Проект"))}),
        0);
    // Built by hand and not with row(), since the chips stand 8 px apart here and not 12. There
    // are enough of them to need more than one line in a column, which is what this block is there
    // to show.
    auto* flowHolder = new QWidget;
    auto* flow = new FlowLayout(flowHolder, 8);
    for (const char* text : {"Шкаф управления", "Ячейка", "Блок питания", "Датчик давления", "Контроллер",
                             "Кабельная сборка", "Модуль ввода"}) {
        // The literals are UTF-8 bytes in const char*, hence fromUtf8.
        flow->addWidget(new Chip(Chip::Kind::input, QString::fromUtf8(text)));
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    flowHolder->setSizePolicy(flowPolicy);
    add(QStringLiteral("Перенос по ширине"), flowHolder, 1);
    line += 2;

    auto* switches = new QWidget;
    auto* switchLayout = new QVBoxLayout(switches);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    auto* archive = new SwitchRow(QStringLiteral("Показывать архив"),
                                  QStringLiteral("Карточки, убранные в архив, видны в поиске"));
    archive->setChecked(true);
    switchLayout->addWidget(archive);
    switchLayout->addWidget(
        new SwitchRow(QStringLiteral("Синхронизировать автоматически"), QStringLiteral("Каждые две минуты")));
    add(QStringLiteral("Переключатели"), switches, 0);
    auto* segments = new QWidget;
    auto* segmentLayout = new QVBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    // One control has a part selected and the one below it is left untouched, so the page shows
    // the filled and the empty state.
    auto* precision =
        new SegmentedChoice({QStringLiteral("Год"), QStringLiteral("Месяц"), QStringLiteral("День")}, true);
    precision->setSelected(1);
    segmentLayout->addWidget(precision, 0, Qt::AlignLeft);
    segmentLayout->addWidget(
        new SegmentedChoice({QStringLiteral("Свои"), QStringLiteral("Вложенные"), QStringLiteral("Родители")},
                            true),
        0, Qt::AlignLeft);
    add(QStringLiteral("Выбор из частей (можно оставить пустым)"), segments, 1);
    line += 2;

    auto* date = new DateField(QStringLiteral("Дата события"));
    date->setDate(QDate(2021, 3, 15));
    auto* range = new DateRangeField(QStringLiteral("Период"));
    range->setRange(QDate(2024, 2, 1), QDate(2024, 2, 10));
    auto* search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Код, название или серийный номер"));
    search->setMinimumWidth(260);
    add(QStringLiteral("Поля и даты"),
        row({search, date, range, new DateField(QStringLiteral("Дата не выбрана"))}), 0);
    // The value is an id, and it refers to the single type handed over just before it. The
    // location picker beside it is given neither a list nor a value.
    auto* types = new TypePicker;
    DeviceType cell;
    cell.id = "t1";
    cell.name = "Ячейка";
    cell.designNumber = "7Т.123";
    cell.revision = "2";
    types->setTypes({cell});
    types->setValue("t1");
    auto* places = new LocationPicker;
    add(QStringLiteral("Справочники"), row({types, places}), 1);
    line += 2;

    auto* dates = new QWidget;
    auto* dateLayout = new QVBoxLayout(dates);
    dateLayout->setContentsMargins(0, 0, 0, 0);
    // The first date has a year and a month but no day and is marked as estimated; the second is
    // complete and exact. The flag passed to DateText matches the estimate in both lines, so one
    // is highlighted and the other plain.
    dateLayout->addWidget(new DateText(formatPartialDate(2015, 7, std::nullopt, true, QString()), true));
    dateLayout->addWidget(new DateText(formatPartialDate(2019, 4, 22, false, QString()), false));
    // An interval that starts on 12 May 2020, known to the day, and has no end.
    dateLayout->addWidget(
        new QLabel(formatInterval(Interval(makeUtcInstant(2020, 5, 12), std::nullopt, DatePrecision::day,
                                           DatePrecision::unknown, true, false))));
    add(QStringLiteral("Даты (сомнительная выделена)"), dates, 0);
    auto* details =
        new QLabel(QStringLiteral("Заводской номер: 0042-17\nМесто: Склад №2\nПроект: Реконструкция"));
    details->setProperty("role", QStringLiteral("hint"));
    auto* expander = new Expander(QStringLiteral("Подробности"), details, true);
    add(QStringLiteral("Раскрывающийся блок"), expander, 1);
    line += 2;

    auto* progress = new QWidget;
    auto* progressLayout = new QVBoxLayout(progress);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->addWidget(row({new Spinner(24, 2.5), new QLabel(QStringLiteral("Загрузка…"))}));
    // Two strips one under the other: this one stands at 0.6, the other is never given a value.
    auto* strip = new ProgressStrip;
    strip->setValue(0.6);
    progressLayout->addWidget(strip);
    progressLayout->addWidget(new ProgressStrip);
    add(QStringLiteral("Индикаторы"), progress, 0);

    auto* fields = new QWidget;
    auto* fieldLayout = new QVBoxLayout(fields);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    auto* codeField = new QLineEdit(QStringLiteral("10.0007"));
    codeField->setObjectName(QStringLiteral("shot-code"));
    // The row with an error and the plain one below it differ in height, so the two can be
    // compared in one picture.
    auto* codeRow = new FieldRow(QStringLiteral("Код"), codeField);
    codeRow->setError(QStringLiteral("Такой код уже есть у экземпляра «Шкаф управления ШУ-1»"));
    fieldLayout->addWidget(codeRow);
    auto* nameField = new QLineEdit;
    nameField->setPlaceholderText(QStringLiteral("Например, Блок питания"));
    fieldLayout->addWidget(new FieldRow(QStringLiteral("Наименование"), nameField));
    add(QStringLiteral("Поле с подписью и ошибкой"), fields, 1);

    auto* clamps = new QWidget;
    auto* clampLayout = new QVBoxLayout(clamps);
    clampLayout->setContentsMargins(0, 0, 0, 0);
    // The same text is cut at two lines and at one. The fixed width of 220 px forces the cut,
    // which would otherwise depend on the width of the column.
    const QString longName = QStringLiteral("Кабельная сборка КС-40 длинная, с разъёмами с обеих сторон");
    auto* twoLines = new ClampLabel(longName, 2);
    twoLines->setFixedWidth(220);
    clampLayout->addWidget(twoLines);
    auto* oneLine = new ClampLabel(longName, 1);
    oneLine->setSmall();
    oneLine->setColour(&Theme::onSurfaceVariant);
    oneLine->setFixedWidth(220);
    clampLayout->addWidget(oneLine);
    add(QStringLiteral("Обрезка текста"), clamps, 0);

    auto* marks = new QWidget;
    auto* markLayout = new QVBoxLayout(marks);
    markLayout->setContentsMargins(0, 0, 0, 0);
    markLayout->setSpacing(0);
    // The same marks on three backgrounds of the theme, one strip under the other with no gap, so
    // that weak contrast on one of them stands out.
    for (ThemeColour surface : {&Theme::pageBackground, &Theme::surface, &Theme::surfaceContainerLow})
        markLayout->addWidget(new StatusMarks(surface));
    add(QStringLiteral("Метки состояния на странице, поверхности и вложенной строке"), marks, 1);

    auto* states = new QWidget;
    auto* stateLayout = new QHBoxLayout(states);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    // Left as constructed, which is the loading state of the three; the other two are moved on by
    // showFailure() and showEmpty().
    auto* loading = new StateSwitch(new QLabel);
    auto* failed = new StateSwitch(new QLabel);
    failed->showFailure(QStringLiteral("Не удалось загрузить: диск недоступен"));
    auto* empty = new StateSwitch(new QLabel);
    empty->showEmpty(QStringLiteral("Ничего не найдено"));
    for (StateSwitch* state : {loading, failed, empty}) {
        state->setFixedSize(180, 150);
        stateLayout->addWidget(state);
    }
    stateLayout->addStretch();
    add(QStringLiteral("Загрузка, отказ, пусто"), states, 0);
    (void)line;
    // The columns differ in height; the stretch at the end takes up the rest, so that the blocks
    // stay together at the top.
    for (QVBoxLayout* layout : column) layout->addStretch();
    // Belongs to no layout and is placed over the page; having the page as its parent, it is
    // deleted with it.
    new FloatingActionButton(QStringLiteral("+"), QStringLiteral("Новый экземпляр"), page);
    return page;
}


// Takes the search pictures at one width, on a profile filled by populate(). The steps build on
// one another: filter by placement, open the compositions, take the sheets (at 1280 only), reset
// the filters, search for two codes and open the new-device screen. A step moved or left out
// changes the pictures after it.
void shootSearch(int width) {
    qputenv("NORVANE_PROFILE", "shots");
    StartupHooks hooks;
    hooks.onWorker = [](Services& services) { populate(*services.opened->db); };
    hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    MainWindow window(hooks);
    window.resize(width, 760);
    window.show();
    waitFor(window.root());
    settle(window);
    // The active chip: only devices that stand in no assembly, so that the composition opens in place.
    if (auto* chip = waitForChild<Chip>(&window, QStringLiteral("filter-placement"))) {
        chip->click();
        // trigger() acts like a choice in the menu but does not close it, so the menu is closed on
        // the next line. Index 1 is the second entry, and the order of the menu's entries matters
        // here.
        chip->menu()->actions().at(1)->trigger();
        chip->menu()->close();
    }
    settle(window);
    // Opens every composition of the top-level rows, as a click on each toggle would.
    if (auto* screen = window.findChild<SearchScreen*>()) {
        // The cast is not checked: it relies on the results list having a SearchResultsModel as
        // its model.
        auto* model = static_cast<SearchResultsModel*>(screen->results()->model());
        // The keys are gathered before the first click, because opening a composition adds rows
        // and shifts the indexes. It also means that toggles which appear inside an opened
        // composition are not clicked.
        QStringList toggles;
        for (int row = 0; row < model->rowCount(); ++row) {
            QString key = model->index(row).data(SearchResultsModel::expandKeyRole).toString();
            if (!key.isEmpty()) toggles << key;
        }
        for (const QString& key : toggles) {
            // Asked for again before each click, since the rows opened so far have moved the ones
            // below them. An empty rectangle offers no point to click and is skipped.
            const QRect rect = screen->results()->rectOf(key);
            if (!rect.isEmpty()) QTest::mouseClick(screen->results()->viewport(), Qt::LeftButton, {}, rect.center());
            // Gives the list time to add the rows before the next rectangle is read.
            QTest::qWait(60);
        }
    }
    settle(window);
    save(&window, QStringLiteral("search-%1").arg(width));
    // The two sheets are pictured at the wide size alone; the narrow run goes straight on to the
    // reset.
    if (width == 1280) {
        if (auto* chip = waitForChild<Chip>(&window, QStringLiteral("filter-location"))) chip->click();
        QTest::qWait(300);
        if (auto* tree = window.findChild<NodeTreeView*>()) {
            // Opens the first project node and stops there. Other nodes, and rows with no toggle
            // key, are passed over because their key lacks the prefix.
            for (int row = 0; row < tree->model()->rowCount(); ++row) {
                const QString key = tree->model()->index(row).data(NodeTreeModel::toggleKeyRole).toString();
                if (!key.startsWith(QStringLiteral("node-toggle-project-"))) continue;
                QTest::mouseClick(tree->list()->viewport(), Qt::LeftButton, {}, tree->list()->rectOf(key).center());
                break;
            }
        }
        QTest::qWait(300);
        save(&window, QStringLiteral("location-sheet"));
        // Closes the sheet before the next chip is clicked, so that the second picture shows one
        // sheet and not two.
        QTest::keyClick(window.findChild<QWidget*>(QStringLiteral("bottom-sheet")), Qt::Key_Escape);
        if (auto* chip = waitForChild<Chip>(&window, QStringLiteral("filter-type"))) chip->click();
        QTest::qWait(300);
        save(&window, QStringLiteral("type-sheet"));
        QTest::keyClick(window.findChild<QWidget*>(QStringLiteral("bottom-sheet")), Qt::Key_Escape);
    }
    // Drops the placement filter chosen above, so that the searches by code below are not narrowed
    // by it.
    if (auto* reset = waitForChild<Chip>(&window, QStringLiteral("filter-reset"))) reset->click();
    settle(window);
    // Matches the retired code of the relay.
    if (auto* search = waitForChild<QLineEdit>(&window, QStringLiteral("search"))) search->setText("0202");
    settle(window);
    save(&window, QStringLiteral("search-retired-%1").arg(width));
    // 10.0007 is the code populate() gave to the control cabinet. It is still in the search field
    // when the new-device screen is opened.
    if (auto* search = waitForChild<QLineEdit>(&window, QStringLiteral("search"))) search->setText("10.0007");
    settle(window);
    if (auto* create = waitForChild<QToolButton>(&window, QStringLiteral("open-new-device"))) create->click();
    QTest::qWait(300);
    save(&window, QStringLiteral("new-device-%1").arg(width));
    window.pages()->back();
    // The variable belongs to the whole process; left set, it would send the next windows to this
    // profile.
    qunsetenv("NORVANE_PROFILE");
}

// Takes the two pictures of a search without results: one with no text entered, one with a code
// that finds nothing. No worker hook is set, so nothing fills this profile, and it must stay a
// separate one from those that populate() has filled.
void shootEmpty() {
    qputenv("NORVANE_PROFILE", "shots-empty");
    StartupHooks hooks;
    hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    MainWindow window(hooks);
    window.show();
    waitFor(window.root());
    settle(window);
    save(&window, QStringLiteral("search-empty"));
    if (auto* search = waitForChild<QLineEdit>(&window, QStringLiteral("search"))) search->setText("12.0239");
    settle(window);
    save(&window, QStringLiteral("search-no-match"));
    qunsetenv("NORVANE_PROFILE");
}

// Takes the whole set of pictures for the theme that main() has put in force. Each block has its
// own window or page, gone before the next block starts, so that no dialog or filter is carried
// over. The profile variable is set just around the windows that need it.
void shootTheme(const QString& dataHome) {
    // The opening screen: start-up held on its worker until the picture is taken.
    {
        // Shared between this thread and the hook, and atomic because the two run at the same
        // time. The hook keeps start-up waiting while it is true, checking every 5 ms, so the
        // opening screen cannot disappear before it is saved.
        auto held = std::make_shared<std::atomic<bool>>(true);
        StartupHooks hooks;
        hooks.onWorker = [held](Services&) {
            while (*held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        MainWindow window(hooks);
        window.show();
        save(&window, QStringLiteral("opening"));
        *held = false;
        // Start-up is let go and awaited here, so that the window is not destroyed while its
        // worker is still held.
        waitFor(window.root());
    }
    // Uses the profile opened when the variable is unset, which populate() does not touch here.
    // Both widths show the home screen; the overlays are added at 1280 alone.
    for (int width : {1280, 880}) {
        StartupHooks hooks;
        hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
        MainWindow window(hooks);
        window.resize(width, 720);
        window.show();
        waitFor(window.root());
        settle(window);
        save(&window, QStringLiteral("home-%1").arg(width));
        if (width == 1280) {
            auto* form = new QWidget;
            auto* formLayout = new QVBoxLayout(form);
            formLayout->setContentsMargins(0, 0, 0, 0);
            auto* text = new QLineEdit;
            text->setPlaceholderText(QStringLiteral("Что сделано"));
            formLayout->addWidget(text);
            auto* kinds = new QWidget;
            auto* kindLayout = new FlowLayout(kinds, 8);
            for (const char* kind : {"Запись", "Неисправность", "Ремонт", "Проверка"}) {
                auto* chip = new Chip(Chip::Kind::filter, QString::fromUtf8(kind));
                // True for one label out of the four, so a single chip of the form is checked.
                chip->setChecked(QString::fromUtf8(kind) == QStringLiteral("Ремонт"));
                kindLayout->addWidget(chip);
            }
            formLayout->addWidget(kinds);
            // This variable hides the function save() up to the end of the block, which is why the
            // pictures below call ::save. The qualified name still finds norvane::shots::save
            // through the using-directive at global scope.
            auto* save = new BusyButton(QStringLiteral("Сохранить"));
            save->setProperty("filled", true);
            formLayout->addWidget(save, 0, Qt::AlignRight);
            auto* sheet = new BottomSheet(window.root(), QStringLiteral("Новая запись в журнале"), form);
            sheet->open();
            ::save(&window, QStringLiteral("sheet"));
            // Finished with an empty result so that the sheet is not under the dialog in the next
            // picture.
            sheet->finish(QVariant());
            // The call returns with the dialog open, which lets the picture be taken and the
            // answer be given from here. The callback does nothing, since no one waits for the
            // answer.
            ConfirmDialog::ask(window.root(), QStringLiteral("Выйти без сохранения?"),
                               QStringLiteral("Введённые код и наименование пропадут."),
                               QStringLiteral("Выйти"), QStringLiteral("Остаться"), [](bool) {});
            ::save(&window, QStringLiteral("confirm-dialog"));
            // Answers the dialog from code to remove it before the message dialog is shown.
            if (auto* dialog = window.findChild<ConfirmDialog*>()) dialog->answer(false);
            MessageDialog::show(
                window.root(), QStringLiteral("Снять нельзя"),
                QStringLiteral("Экземпляр установлен в сборку «Шкаф управления ШУ-1». Сначала "
                               "снимите его со сборки."));
            ::save(&window, QStringLiteral("message-dialog"));
            if (auto* dialog = window.findChild<MessageDialog*>()) dialog->acknowledge();
            // Comes last in this window: nothing here dismisses the bar, and it goes when the
            // window does.
            SnackBar::show(&window, QStringLiteral("Запись сохранена в журнале"), QStringLiteral("Открыть"),
                           {}, 60000);
            ::save(&window, QStringLiteral("snack-bar"));
        }
    }
    // The wide run comes first and fills the profile; the narrow one finds the same devices there.
    shootSearch(1280);
    shootSearch(880);
    shootEmpty();
    {
        // A profile name with a path in it, used to bring up the failure screen of start-up.
        // waitFor() returns for that state too, because it waits just for the end of opening.
        qputenv("NORVANE_PROFILE", "../чужой");
        MainWindow window;
        window.show();
        waitFor(window.root());
        save(&window, QStringLiteral("startup-failure"));
        qunsetenv("NORVANE_PROFILE");
    }
    {
        MainWindow window;
        window.show();
        waitFor(window.root());
        FailureReporter::report(QStringLiteral("Не удалось сохранить: диск заполнен"));
        // Lets the dialog come up before the top-level widgets are listed.
        QApplication::processEvents();
        // The failure dialog is a window of its own and would not be in a grab of the main window,
        // so it is looked up by its object name and grabbed itself. Hidden widgets of that name
        // are passed over, and the dialog is closed so that it does not stay on for later
        // pictures.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("failure-dialog") && widget->isVisible()) {
                save(widget, QStringLiteral("failure-dialog"));
                widget->close();
            }
        }
    }
    {
        // The page has no parent, so it is deleted by hand after the grab. Its size is fixed here
        // and must be raised if blocks added to gallery() no longer fit.
        QWidget* page = gallery();
        page->resize(1280, 1180);
        page->show();
        save(page, QStringLiteral("kit"));
        delete page;
    }
    // The functions registered by other files run last, once in each theme. They set and unset the
    // profile variable themselves.
    for (const auto& shoot : registered()) shoot();
    (void)dataHome;
}

}  // namespace

// Order matters here: the platform before the application, the application before the theme, and
// the data folder before the first window. Pictures that could not be written are reported on
// std::cerr alone, and the exit code stays 0.
int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when it is constructed. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    setUpApplication(application);
    ThemeController theme(application);
    // The folder comes from the first argument, or is build/shots under the current directory. It
    // must exist before the first picture, because QPixmap::save() does not create folders.
    folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/shots");
    QDir().mkpath(folder);
    // A data folder of its own, so that the pictures never touch a real profile.
    QString dataHome = QDir(folder).absoluteFilePath(QStringLiteral("data-home"));
    // Clears what an interrupted run may have left. populate() skips a database that is not empty,
    // so old data would otherwise end up in the new pictures.
    QDir(dataHome).removeRecursively();
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
    // As the application does at its start, so that every picture of the home bar shows the version.
    AppInfo::load();
    // The theme in force and themeName change together, since save() puts the name at the end of
    // each file name; out of step, one theme would overwrite the files of the other. The data
    // folder is not cleared in between, so the dark pass works on the registers that the light
    // pass filled.
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        theme.force(mode);
        themeName = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
        shootTheme(dataHome);
    }
    // The profiles served the pictures alone; just the PNG files are left in the folder by this
    // run.
    QDir(dataHome).removeRecursively();
    std::cout << "pictures in " << folder.toStdString() << "\n";
    return 0;
}
