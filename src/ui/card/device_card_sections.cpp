/*
 * Turns what a card has loaded into widgets: the banner, the head, the details and the history,
 * plus two calendar pop-ups for choosing a day or a range. The builders read the state once and do
 * not follow it, so a change shows only when a section is built again. History entries go through
 * two steps: historyTileTexts decides the wording without creating a widget, then historyTile lays
 * it out. What the user picks goes out through callbacks copied into the signal handlers, because
 * the sections outlive the arguments they were built from. Sections are returned without a parent,
 * for the caller to place.
 */
#include "ui/card/device_card_sections.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "common/text.h"
#include "domain/vocabulary.h"
#include "ui/card/card_fields.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/date_pickers.h"
#include "ui/kit/layout.h"
#include "ui/kit/text.h"
#include "ui/search/reference_pickers.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/labels.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Fixed, so that the values of different rows line up: with the spacing of 8 in row(), a value
// starts 148 pixels from the left edge.
constexpr int rowLabelWidth = 140;

// A lightly tinted box: the archived banner and the history's tags.
class TintedBox : public QWidget {
  public:
    // The fill is a pointer to a member of Theme, not a colour; it names which colour to take when
    // painting.
    TintedBox(ThemeColour fill, int radius) : fill_(fill), radius_(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Looked up at each paint, so after a change of theme the next repaint uses the new colour
        // without the box being rebuilt.
        painter.setBrush(ThemeController::current().*fill_);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

  private:
    ThemeColour fill_;
    int radius_;
};

// Makes the label nearly all text here goes through. Plain text is forced because much of it is
// recorded data: by default QLabel guesses the format and would render something like <b> as
// markup instead of showing it.
QLabel* wrapped(const QString& text, bool small = false, const QString& key = {}) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (small) label->setFont(typeFont(TypeRole::small));
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(typeFont(TypeRole::rowTitle));
    // Read back after the type font is set, so bold is added to that font and its size stays.
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Puts a narrow hint label beside a value that takes the remaining width. Both are aligned to the
// top, so the label stays level with the first line when the value wraps. The key names the whole
// row, not the value.
QWidget* row(const QString& label, QWidget* value, const QString& key = {}) {
    auto* line = new QWidget;
    if (!key.isEmpty()) line->setObjectName(key);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* name = wrapped(label, true);
    name->setProperty("role", QStringLiteral("hint"));
    name->setFixedWidth(rowLabelWidth);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(value, 1, Qt::AlignTop);
    return line;
}

// Hands back two things: the box as the result and its layout through the pointer, which is
// overwritten. The box owns the layout, so callers must not delete it.
QWidget* column(QVBoxLayout** layout, int spacing = 8) {
    auto* box = new QWidget;
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return box;
}

QString dateOf(const EventDate& date) {
    return formatDate(date.occurredAt(), date.precision(), date.estimated());
}

// True for an estimated date, for a missing one and for any precision other than day or exact. A
// date known to the month is doubtful even when it is not estimated; one known to the day and not
// estimated is not.
bool isDoubtful(const EventDate& date) {
    return date.estimated() || !date.occurredAt() ||
           (date.precision() != DatePrecision::day && date.precision() != DatePrecision::exact);
}

// Treats absent and empty alike. Text made of spaces still counts as set, which is why the title
// check below asks isBlank as well.
bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }

// Shows a calendar beside the anchor and returns it while it is open. It deletes itself after
// closing, so callers that keep the pointer need a QPointer.
QCalendarWidget* popUpCalendar(QWidget* anchor, const QString& key, QDate shown) {
    auto* calendar = new QCalendarWidget(anchor);
    calendar->setWindowFlags(Qt::Popup);
    calendar->setObjectName(key);
    calendar->setAttribute(Qt::WA_DeleteOnClose);
    calendar->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    calendar->setFirstDayOfWeek(Qt::Monday);
    calendar->setGridVisible(false);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    // Days from the start of 2000 to the end of next year can be chosen: during 2030 the last one
    // is 31 December 2031.
    calendar->setDateRange(QDate(2000, 1, 1), QDate(QDate::currentDate().year() + 1, 12, 31));
    if (shown.isValid()) calendar->setSelectedDate(shown);
    showPopUpBeside(anchor, calendar);
    return calendar;
}

}  // namespace

// Only a serial number gets a prefix: the code A-17 reads "Серийный № A-17" as a serial number and
// plain "A-17" as any other kind.
QString identifierLabel(const DeviceIdentifier& identifier) {
    if (identifier.kind == "serial_number")
        return QStringLiteral("Серийный № ") + qs(identifier.codeOriginal);
    return qs(identifier.codeOriginal);
}

// Either sign is enough. The end date is not compared with today, so an identifier whose validity
// ends in the future counts as retired too.
bool isRetiredIdentifier(const DeviceIdentifier& identifier) {
    return identifier.validTo.has_value() || identifier.isSuperseded;
}

QWidget* buildArchivedBanner() {
    auto* banner = new TintedBox(&Theme::secondaryContainer, 12);
    banner->setObjectName(QStringLiteral("archived-banner"));
    auto* layout = new QVBoxLayout(banner);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->addWidget(wrapped(QStringLiteral(
        "Карточка в архиве: её можно смотреть, но не менять. Чтобы вносить записи и править, верните её из "
        "архива в меню сверху.")));
    return banner;
}

// Builds the top of the card. Codes, technical status and manufacture date always have a line,
// with a wording for missing codes or an unknown date; type and place appear only when the device
// has them.
QWidget* buildHead(const DeviceDetails& details) {
    const Device& device = details.summary.device;
    QVBoxLayout* layout;
    QWidget* head = column(&layout);
    head->setObjectName(QStringLiteral("card-head"));
    auto* name = wrapped(qs(device.displayName), false, QStringLiteral("head-name"));
    name->setFont(typeFont(TypeRole::title));
    layout->addWidget(name);

    if (details.summary.identifiers.empty()) {
        layout->addWidget(wrapped(QStringLiteral("обозначений нет"), false, QStringLiteral("head-no-codes")));
    } else {
        auto* chips = new QWidget;
        chips->setObjectName(QStringLiteral("head-codes"));
        auto* flow = new FlowLayout(chips, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const DeviceIdentifier& identifier : details.summary.identifiers) {
            auto* chip = new Chip(Chip::Kind::action, identifierLabel(identifier));
            chip->setObjectName(QStringLiteral("code-chip-") + qs(identifier.id));
            // Shown, not pressed: the chip only names the code.
            chip->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Ignoring the mouse is not enough: without this the chip could still take the focus
            // by Tab and be pressed from the keyboard.
            chip->setFocusPolicy(Qt::NoFocus);
            QString mark;
            // Retired is tested before primary, so a primary identifier that has an end date gets
            // the history icon and no star. An identifier that is neither has no icon and an empty
            // mark.
            if (isRetiredIdentifier(identifier)) {
                chip->setIcon(lineIcon(LineIcon::history, &Theme::onSurfaceVariant));
                mark = QStringLiteral("history");
            } else if (identifier.isPrimary) {
                chip->setIcon(lineIcon(LineIcon::star, &Theme::primary));
                mark = QStringLiteral("star");
            }
            chip->setProperty("mark", mark);
            flow->addWidget(chip);
        }
        layout->addWidget(chips);
    }

    layout->addWidget(row(QStringLiteral("Техсостояние"),
                          wrapped(qs(technicalStatusLabel(device.technicalStatus))),
                          QStringLiteral("head-status")));
    if (details.type) {
        layout->addWidget(
            row(QStringLiteral("Тип"), wrapped(deviceTypeLabel(*details.type)), QStringLiteral("head-type")));
    }
    if (details.location) {
        layout->addWidget(row(QStringLiteral("Место"), wrapped(qs(details.location->name)),
                              QStringLiteral("head-location")));
    }
    // Narrows the stored 64-bit number to the int that formatPartialDate takes and keeps an absent
    // part absent instead of turning it into 0.
    auto part = [](const std::optional<std::int64_t>& value) {
        return value ? std::optional<int>(int(*value)) : std::nullopt;
    };
    const QString made = formatPartialDate(part(device.manufacturedYear), part(device.manufacturedMonth),
                                           part(device.manufacturedDay), device.manufacturedDateIsEstimated,
                                           QStringLiteral("дата изготовления неизвестна"));
    // Without a day the date is marked doubtful even when it is not estimated: year 2019 and month
    // 5 alone are enough for the mark, and so is a date that is wholly unknown.
    auto* date = new DateText(made, device.manufacturedDateIsEstimated || !device.manufacturedDay);
    date->setObjectName(QStringLiteral("head-made-date"));
    date->setWordWrap(true);
    layout->addWidget(row(QStringLiteral("Изготовлено"), date, QStringLiteral("head-made")));
    return head;
}

// Collects the free text fields into a folding tile, in the order of the list below. Returns null
// when all of them are absent or blank, so the caller must be ready for no tile.
QWidget* buildDetails(const DeviceDetails& details) {
    const Device& device = details.summary.device;
    // Holds pointers into details, not copies, so the list must not be used after details has
    // gone. The labels below take their own copy of the text.
    std::vector<std::pair<QString, const std::optional<std::string>*>> pairs = {
        {QStringLiteral("Изготовитель"), &device.manufacturerText}};
    // field.value is a pointer to a member of Device, so a field added to freeCardFields() appears
    // here without a change to this function.
    for (const FreeCardField& field : freeCardFields())
        pairs.emplace_back(field.heading, &(device.*field.value));
    pairs.insert(pairs.end(),
                 {
                     {QStringLiteral("Настройка (из реестра)"), &device.legacySetupText},
                     {QStringLiteral("Состояние (из реестра)"), &device.legacyStateText},
                     {QStringLiteral("Программа (из реестра)"), &device.legacySoftwareText},
                     {QStringLiteral("История (из реестра)"), &device.legacyHistoryText},
                     {QStringLiteral("Дата сборки (из реестра)"), &device.legacyManufacturedText},
                 });
    QVBoxLayout* layout;
    QWidget* content = column(&layout, 4);
    bool any = false;
    for (const auto& [label, field] : pairs) {
        if (!*field || isBlank(**field)) continue;
        any = true;
        auto* name = wrapped(label, true);
        name->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(name);
        auto* text = wrapped(qs(**field));
        // Lets the user select the text with the mouse and copy it.
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(text);
        layout->addSpacing(4);
    }
    if (!any) {
        // Nothing owns the column until the Expander gets it, so it has to be deleted by hand on
        // this path.
        delete content;
        return nullptr;
    }
    auto* tile = new Expander(QStringLiteral("Подробнее"), content);
    tile->setObjectName(QStringLiteral("card-details"));
    return tile;
}

// Decides what a tile says. Date and description come from the effective event, with corrections
// applied; type, title, status change, draft mark and source come from the event as recorded.
// Texts left unset get no line in the tile.
HistoryTileTexts historyTileTexts(const HistoryEntry& entry) {
    HistoryTileTexts texts;
    const DeviceEvent& event = entry.event;
    const EffectiveEvent& effective = entry.effective;
    texts.type = eventTypeLabel(event.eventType);
    texts.date = dateOf(effective.date());
    texts.doubtfulDate = isDoubtful(effective.date());
    // A quick entry records its kind as its title; the heading already shows the kind.
    if (isSet(event.title) && !isBlank(*event.title) && qs(*event.title).trimmed() != texts.type)
        texts.title = qs(*event.title);
    if (isSet(effective.description())) texts.description = qs(*effective.description());
    if (auto change = statusChangeOf(event)) {
        texts.statusChange = QStringLiteral("Состояние: ") + qs(technicalStatusLabel(change->first)) +
                             QStringLiteral(" → ") + qs(technicalStatusLabel(change->second));
    }
    // Names the other device when the entry is not the card's own; an own entry gets no such tag.
    if (entry.relation == Relation::child) {
        texts.tags.push_back(QStringLiteral("событие вложенного устройства: ") +
                             qs(entry.device.displayName));
    } else if (entry.relation == Relation::parent) {
        texts.tags.push_back(QStringLiteral("событие сборки: ") + qs(entry.device.displayName));
    }
    if (event.status == "draft") texts.tags.push_back(QStringLiteral("черновик, не подтверждено"));
    // A manual entry is the ordinary case and gets no tag. A source kind not known here is shown
    // by its raw code, so the entry is not mistaken for a manual one.
    if (event.sourceKind != "manual") {
        if (event.sourceKind == "import") {
            texts.tags.push_back(QStringLiteral("из старого реестра"));
        } else if (event.sourceKind == "system") {
            texts.tags.push_back(QStringLiteral("следствие другой операции"));
        } else {
            texts.tags.push_back(qs(event.sourceKind));
        }
    }
    // A tag as well as a correction line, because the correction lines sit inside a folded block.
    if (effective.dateCorrected()) texts.tags.push_back(QStringLiteral("дата исправлена"));
    if (effective.isCorrected()) {
        // The title counts the corrections, while the lines below also include the original: two
        // corrections give "исправлено: 2" and three lines.
        texts.correctionsTitle =
            QStringLiteral("исправлено: ") + QString::number(qsizetype(effective.corrections().size()));
        // Taken from the recorded event, since the effective description may already be the
        // corrected one. A missing or empty text is said in words, so no empty quotation marks
        // appear.
        const QString original = isSet(event.description)
                                     ? QStringLiteral("«") + qs(*event.description) + QStringLiteral("»")
                                     : QStringLiteral("без текста");
        texts.correctionLines.push_back(QStringLiteral("Было записано: ") + original + QStringLiteral(", ") +
                                        dateOf(EventDate::of(event)));
        for (const DeviceEvent& correction : effective.corrections()) {
            // A correction is an event of its own, and the fields it changes are parsed out of it.
            // If it changes both, the line starts "Исправлено (текст и дата)"; if it changes the
            // date alone, "Исправлено (дата)".
            const CorrectionFields fields = CorrectionFields::parse(correction);
            QStringList parts;
            if (fields.description()) parts << QStringLiteral("текст");
            if (fields.date()) parts << QStringLiteral("дата");
            // Each separator only before a part that is there: no empty brackets, no comma at the end.
            QString line = QStringLiteral("Исправлено ");
            if (!parts.isEmpty())
                line += QStringLiteral("(") + parts.join(QStringLiteral(" и ")) + QStringLiteral(") ");
            // This is when the correction was recorded, not the date it may have put in place of
            // the old one.
            line += formatDate(correction.recordedAt, DatePrecision::exact);
            if (correction.actorText && !isBlank(*correction.actorText))
                line += QStringLiteral(", ") + qs(*correction.actorText);
            texts.correctionLines.push_back(line);
        }
    }
    return texts;
}

namespace {

// Lays out one entry. An empty correct means the entry may not be corrected here, and the tile
// then has no button.
QWidget* historyTile(const HistoryEntry& entry, const std::function<void(const HistoryEntry&)>& correct) {
    const HistoryTileTexts texts = historyTileTexts(entry);
    const QString id = qs(entry.event.id);
    QVBoxLayout* layout;
    QWidget* tile = column(&layout, 3);
    tile->setObjectName(QStringLiteral("history-") + id);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* type = heading(texts.type);
    // The heading takes the spare width, which pushes the date to the right edge.
    top->addWidget(type, 1);
    auto* date = new DateText(texts.date, texts.doubtfulDate);
    date->setObjectName(QStringLiteral("history-date-") + id);
    date->setFont(typeFont(TypeRole::small));
    top->addWidget(date, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addLayout(top);
    if (texts.title) layout->addWidget(wrapped(*texts.title));
    if (texts.description) layout->addWidget(wrapped(*texts.description, true));
    if (texts.statusChange)
        layout->addWidget(wrapped(*texts.statusChange, true, QStringLiteral("status-change-") + id));
    if (texts.correctionsTitle) {
        QVBoxLayout* lines;
        QWidget* content = column(&lines, 2);
        for (const QString& line : texts.correctionLines) lines->addWidget(wrapped(line, true));
        auto* notes = new Expander(*texts.correctionsTitle, content);
        notes->setObjectName(QStringLiteral("corrections-") + id);
        notes->header()->setFont(typeFont(TypeRole::small));
        layout->addWidget(notes);
    }
    if (!texts.tags.empty()) {
        auto* tags = new QWidget;
        auto* flow = new FlowLayout(tags, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const QString& text : texts.tags) {
            auto* tag = new TintedBox(&Theme::surfaceContainerHighest, 6);
            tag->setProperty("tag", text);
            auto* inner = new QHBoxLayout(tag);
            inner->setContentsMargins(6, 2, 6, 2);
            inner->addWidget(wrapped(text, true));
            flow->addWidget(tag);
        }
        layout->addWidget(tags);
    }
    if (correct) {
        auto* button = new QPushButton(QStringLiteral("Исправить"));
        button->setObjectName(QStringLiteral("correct-") + id);
        makeTextButton(button, QStringLiteral("2px 6px"));
        // The handler keeps its own copies of the entry and the callback, since the list the entry
        // came from may be replaced while the tile is still on screen. With the button as context,
        // the connection ends when the button does.
        QObject::connect(button, &QPushButton::clicked, button, [correct, entry]() { correct(entry); });
        layout->addWidget(button, 0, Qt::AlignLeft);
    }
    return tile;
}

// The chips of the relations whose entries are shown: own, of the children, of the parents.
QHBoxLayout* relationChips(const DeviceCardState& state, const HistoryActions& actions) {
    auto* relations = new QHBoxLayout;
    relations->setSpacing(8);
    const std::pair<Relation, QString> chips[] = {{Relation::own, QStringLiteral("свои")},
                                                  {Relation::child, QStringLiteral("дочерние")},
                                                  {Relation::parent, QStringLiteral("родительские")}};
    for (const auto& [relation, text] : chips) {
        auto* chip = new Chip(Chip::Kind::filter, text);
        // The name takes relationText from its tenth character on, so changing the start of those
        // texts changes the object names.
        chip->setObjectName(
            QStringLiteral("relation-") +
            QString::fromUtf8(relationText(relation).data(), qsizetype(relationText(relation).size()))
                .mid(9));
        chip->setCheckable(true);
        // Set before the signal is connected. The other way round, drawing a chip as checked would
        // emit toggled and report a choice the user never made.
        chip->setChecked(state.relations().count(relation) > 0);
        // A plain copy, because a structured binding cannot be captured by a lambda before C++20.
        const Relation which = relation;
        auto toggle = actions.toggleRelation;
        QObject::connect(chip, &Chip::toggled, chip, [toggle, which](bool on) { toggle(which, on); });
        relations->addWidget(chip);
    }
    relations->addStretch(1);
    return relations;
}

// The filter bar: the event type chips, the range with "Сбросить", and how many undated entries it hides.
void addHistoryFilterBar(QVBoxLayout* layout, const DeviceCardState& state, const HistoryActions& actions) {
    const HistoryFilter& filter = state.filter();
    const std::vector<std::string> types = state.typeChips();
    // With no types to offer, the box is left out, so no empty gap appears above the range.
    if (!types.empty()) {
        auto* typeBox = new QWidget;
        typeBox->setObjectName(QStringLiteral("hf-types"));
        auto* flow = new FlowLayout(typeBox, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const std::string& code : types) {
            auto* chip = new Chip(Chip::Kind::filter, eventTypeLabel(code));
            chip->setObjectName(QStringLiteral("hf-type-") + qs(code));
            chip->setCheckable(true);
            // As with the relation chips, the state is set before connecting, so building the bar
            // does not call toggleType.
            chip->setChecked(filter.types().count(code) > 0);
            auto toggle = actions.toggleType;
            QObject::connect(chip, &Chip::toggled, chip, [toggle, code](bool on) { toggle(code, on); });
            flow->addWidget(chip);
        }
        layout->addWidget(typeBox);
    }
    auto* rangeLine = new QHBoxLayout;
    rangeLine->setSpacing(8);
    auto* range = new QPushButton(lineIcon(LineIcon::calendar, &Theme::primary), state.rangeLabel());
    range->setObjectName(QStringLiteral("hf-range"));
    auto pick = actions.pickRange;
    // The button is handed over along with the click, so the picker can open beside it.
    QObject::connect(range, &QPushButton::clicked, range, [pick, range]() { pick(range); });
    rangeLine->addWidget(range);
    // The reset button is there only while a filter is set; after clearing, it goes with the next
    // rebuild of the section.
    if (!filter.isEmpty()) {
        auto* clear = new QPushButton(QStringLiteral("Сбросить"));
        clear->setObjectName(QStringLiteral("hf-clear"));
        makeTextButton(clear);
        auto reset = actions.clearFilter;
        QObject::connect(clear, &QPushButton::clicked, clear, [reset]() { reset(); });
        rangeLine->addWidget(clear);
    }
    rangeLine->addStretch(1);
    layout->addLayout(rangeLine);
    // Tells the user why entries are missing under a range: an entry without a date cannot be
    // placed inside or outside it.
    if (state.history().undatedHidden > 0) {
        auto* note = wrapped(QStringLiteral("Скрыто записей без даты: ") +
                                 QString::number(state.history().undatedHidden) +
                                 QStringLiteral(" — их нельзя отнести к периоду."),
                             true, QStringLiteral("hf-undated"));
        note->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(note);
    }
}

// The line saying the history failed to load, with "Повторить".
QWidget* historyFailure(const DeviceCardState& state, const HistoryActions& actions) {
    // The message takes the spare width and wraps, so a long error text does not push the retry
    // button out of the line.
    auto* failed = new QWidget;
    auto* line = new QHBoxLayout(failed);
    line->setContentsMargins(0, 0, 0, 0);
    auto* message = wrapped(QStringLiteral("История не загружена: ") + state.historyError(), false,
                            QStringLiteral("history-error"));
    message->setProperty("role", QStringLiteral("error"));
    line->addWidget(message, 1);
    auto* retry = new QPushButton(QStringLiteral("Повторить"));
    retry->setObjectName(QStringLiteral("history-retry"));
    auto again = actions.retry;
    QObject::connect(retry, &QPushButton::clicked, retry, [again]() { again(); });
    line->addWidget(retry);
    return failed;
}

}  // namespace

// Builds the history from top to bottom: relation chips, filter bar, a load failure if there is
// one, the entries, and a note when the list is cut short. The chips and the filter are present
// even when nothing matches, so the user can always widen the choice again.
QWidget* buildHistory(const DeviceCardState& state, bool editable, const HistoryActions& actions) {
    QVBoxLayout* layout;
    QWidget* section = column(&layout, 10);
    section->setObjectName(QStringLiteral("card-history"));
    layout->addWidget(heading(QStringLiteral("История")));

    layout->addLayout(relationChips(state, actions));
    addHistoryFilterBar(layout, state, actions);
    // Added above the list, not in its place: entries the state still holds are drawn below the
    // failure.
    if (!state.historyError().isEmpty()) layout->addWidget(historyFailure(state, actions));

    const std::vector<HistoryEntry>& entries = state.history().entries;
    if (entries.empty()) {
        auto* empty = wrapped(state.emptyHistoryText(), false, QStringLiteral("history-empty"));
        empty->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(empty);
    }
    for (const HistoryEntry& entry : entries) {
        // A button needs all three: an editable card, a callback to call and an entry of this
        // device itself. Entries of child and parent devices are shown without one.
        const bool correctable = editable && actions.correct && entry.relation == Relation::own;
        layout->addWidget(historyTile(entry, correctable ? actions.correct : nullptr));
    }
    // The cast avoids comparing a signed count with an unsigned size. With 50 entries held and 120
    // matching, the note reads "Показаны первые 50 записей из 120"; with equal numbers there is no
    // note.
    if (state.history().matching > std::int64_t(entries.size())) {
        const QLocale locale;
        auto* more = wrapped(QStringLiteral("Показаны первые %1 записей из %2")
                                 .arg(locale.toString(qint64(entries.size())),
                                      locale.toString(qint64(state.history().matching))),
                             true, QStringLiteral("history-more"));
        more->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(more);
    }
    return section;
}

// Calls picked at most once, with the chosen day. Closing the pop-up without choosing calls
// nothing. An invalid shown date opens the calendar on today.
void openDayPicker(QWidget* anchor, const QString& key, QDate shown, std::function<void(QDate)> picked) {
    QCalendarWidget* calendar = popUpCalendar(anchor, key, shown.isValid() ? shown : QDate::currentDate());
    QPointer<QCalendarWidget> guard(calendar);
    // One choice can emit both clicked and activated, for instance on a double click. The flag is
    // shared by the two copies of the handler, so the second signal is ignored.
    auto once = std::make_shared<bool>(false);
    auto take = [guard, once, picked](const QDate& date) {
        if (*once) return;
        *once = true;
        // Closed first, so the pop-up is out of the way if picked opens something or rebuilds the
        // section. Deletion on close is deferred to the event loop, so the handler and its
        // captures are still valid for the call.
        if (guard) guard->close();
        picked(date);
    };
    QObject::connect(calendar, &QCalendarWidget::clicked, calendar, take);
    QObject::connect(calendar, &QCalendarWidget::activated, calendar, take);
}

// Takes a range in two clicks and then calls picked with the earlier day first. Closing after one
// click reports nothing, so the existing range stays as it was.
void openRangePicker(QWidget* anchor, const QString& key, QDate first, QDate last,
                     std::function<void(QDate, QDate)> picked) {
    // Opens on the first day only when both ends are valid; a range with one end missing opens on
    // today and gets no marking.
    QCalendarWidget* calendar =
        popUpCalendar(anchor, key, first.isValid() && last.isValid() ? first : QDate::currentDate());
    // The filter's range, when it has both ends, is marked until the first click starts a new one.
    const bool ranged = first.isValid() && last.isValid() && first <= last;
    if (ranged) {
        QTextCharFormat marked;
        marked.setBackground(ThemeController::current().primaryContainer);
        marked.setForeground(ThemeController::current().onPrimaryContainer);
        // Both ends are included: a range from 3 to 5 March marks three days.
        for (QDate day = first; day <= last; day = day.addDays(1)) calendar->setDateTextFormat(day, marked);
    }
    QPointer<QCalendarWidget> guard(calendar);
    // Shared between clicks: an invalid date means the next click is the first one, a valid date
    // is the day already chosen.
    auto start = std::make_shared<QDate>();
    QObject::connect(calendar, &QCalendarWidget::clicked, calendar,
                     [guard, start, picked, ranged](const QDate& date) {
                         if (!start->isValid()) {
                             *start = date;
                             // A null date clears the formats of all days at once, so the old
                             // range disappears as soon as a new one is begun.
                             if (ranged && guard) guard->setDateTextFormat(QDate(), QTextCharFormat());
                             return;
                         }
                         // The clicks may come in either order: the 20th and then the 5th gives
                         // the 5th to the 20th. Clicking the same day twice gives a range of one
                         // day.
                         const QDate from = std::min(*start, date);
                         const QDate to = std::max(*start, date);
                         *start = QDate();
                         // As in the day picker, the pop-up closes before the callback runs, and
                         // its deferred deletion keeps the captured callback alive until then.
                         if (guard) guard->close();
                         picked(from, to);
                     });
}

}  // namespace norvane
