/*
 * Draws where a device stands and what stands inside it, as two columns of widgets fed from one
 * snapshot. PlacementData::load reads the register, and both display methods then work from that
 * plain data without asking the register again. A display call empties its column and rebuilds it
 * from the top, so what is shown follows from the arguments and the actions given at construction.
 * Clicks leave through those actions, with ids copied into the handlers because the snapshot
 * belongs to the caller and may be gone by then.
 */
#include "ui/card/card_placement.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/card/card_sheet.h"
#include "ui/kit/layout.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

QLabel* title(const QString& text) {
    auto* label = new QLabel(text);
    label->setProperty("role", QStringLiteral("title"));
    label->setFont(typeFont(TypeRole::title));
    return label;
}

QLabel* sectionHeading(const QString& text, const QString& key = {}) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

// A link step of the path: underlined, in the primary colour, tappable.
QPushButton* step(const QString& text, const QString& key, std::function<void()> open) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("link", true);
    QObject::connect(button, &QPushButton::clicked, button, [open] {
        if (open) open();
    });
    return button;
}

QPushButton* outlined(const QString& text, const QString& key) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    button->setProperty("outlined", true);
    return button;
}

}  // namespace

PlacementData PlacementData::load(Register& reg, const std::string& deviceId) {
    PlacementData data;
    AssemblyQueries assembly = reg.assembly();
    // Nearest parent first: display names the slot after front(), while addPath walks the chain
    // backwards to begin at the outermost assembly.
    data.parentChain = assembly.parentChainNow(deviceId);
    data.currentMembership = assembly.currentMembership(deviceId);
    data.reach = reg.projects().reachOf(deviceId);
    data.placements = assembly.placements(deviceId);
    data.composition = assembly.compositionNow(deviceId);
    return data;
}

QString projectLabel(const Project& project) {
    QString label = QString::fromStdString(project.name);
    // A code that is present but empty counts as none, so no separator is left dangling. Name
    // "Press" with code "12" gives "Press · 12", with an empty code just "Press".
    if (project.code && !project.code->empty())
        label += QStringLiteral(" · ") + QString::fromStdString(*project.code);
    return label;
}

CardPlacement::CardPlacement(PlacementActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("card-placement"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
}

// May be called again with fresh data. For an archived device the buttons alone are left out; the
// path, the slot and the periods are still shown.
void CardPlacement::display(const Device& device, const PlacementData& data, bool archived) {
    clearLayout(layout_);
    layout_->addWidget(title(QStringLiteral("Где стоит")));
    // This looks at the chain alone, so a membership whose parent row is missing gets this line
    // and, further down, a slot line as well.
    if (data.parentChain.empty()) {
        auto* none = new QLabel(QStringLiteral("не установлен ни в одну сборку"));
        none->setObjectName(QStringLiteral("placement-none"));
        layout_->addWidget(none);
    }
    addPath(device, data);

    // A membership whose parent row is missing still stands: it can be replaced or taken out.
    const bool standsSomewhere = !data.parentChain.empty() || data.currentMembership.has_value();
    if (standsSomewhere) {
        // front() is the assembly the device sits in directly, and "?" takes its place when only
        // the membership is known. With an empty chain and slot label "A1" the line names "?" as
        // the assembly and ends in ": A1".
        const std::string parentName =
            data.parentChain.empty() ? std::string("?") : data.parentChain.front().displayName;
        QString slotText = QStringLiteral("Позиция в ") + inQuotes(parentName);
        // Both optionals are tested, since a chain can come without a membership and a membership
        // without a label; either case reads as a position not given.
        if (data.currentMembership && data.currentMembership->slotLabel) {
            slotText += QStringLiteral(": ") + QString::fromStdString(*data.currentMembership->slotLabel);
        } else {
            slotText += QStringLiteral(" не указана");
        }
        auto* slot = smallText(slotText);
        slot->setObjectName(QStringLiteral("placement-slot"));
        layout_->addWidget(slot);
    }
    if (!archived) addButtons(standsSomewhere);

    // These point into data.placements, which is not copied; that holds because data stays
    // unchanged until the last addPeriods below has returned.
    std::vector<const PlacementPeriod*> reliable;
    std::vector<const PlacementPeriod*> unconfirmed;
    // Each period goes into exactly one of the two lists and keeps its order there: reliable R1,
    // doubtful D1, reliable R2 become {R1, R2} and {D1}. A list left empty gets no heading.
    for (const PlacementPeriod& period : data.placements) {
        (period.interval.isReliable() ? reliable : unconfirmed).push_back(&period);
    }
    if (!reliable.empty()) {
        layout_->addWidget(
            sectionHeading(QStringLiteral("Где работал"), QStringLiteral("placements-reliable")));
        addPeriods(reliable, false, QStringLiteral("placement-reliable-"));
    }
    if (!unconfirmed.empty()) {
        layout_->addWidget(sectionHeading(QStringLiteral("Возможно, работал (не подтверждено)"),
                                          QStringLiteral("placements-unconfirmed")));
        addPeriods(unconfirmed, true, QStringLiteral("placement-unconfirmed-"));
    }
}

// The path from the projects the device is reached through, down the assemblies it stands in, to itself;
// nothing when it stands nowhere.
void CardPlacement::addPath(const Device& device, const PlacementData& data) {
    // Created without a parent, since whether it is needed is known only after the steps are
    // counted; the end of the method either puts it into the layout or deletes it.
    auto* path = new QWidget;
    path->setObjectName(QStringLiteral("placement-path"));
    auto* flow = new FlowLayout(path, 4);
    // Counts the steps and not the separators, which go before each step but the first. One
    // project, two assemblies and the device make four steps with three separators between them.
    int items = 0;
    auto add = [&](QWidget* item) {
        if (items++ > 0) flow->addWidget(new QLabel(QStringLiteral("›")));
        flow->addWidget(item);
    };
    const auto openProject = actions_.openProject;
    const auto openDevice = actions_.openDevice;
    // A reach with a parent project gives two steps, the parent as the project and then its own
    // project as an order; without a parent it gives one, labelled as a project. Several reaches
    // follow one another in the same row.
    for (const ProjectReach& reach : data.reach) {
        if (reach.parent) {
            const std::string id = reach.parent->id;
            add(step(QStringLiteral("Проект: ") + projectLabel(*reach.parent),
                     QStringLiteral("path-project-") + QString::fromStdString(id),
                     [openProject, id] { openProject(id); }));
        }
        const std::string id = reach.project.id;
        add(step((reach.parent ? QStringLiteral("Заказ") : QStringLiteral("Проект")) + ": " +
                     projectLabel(reach.project),
                 QStringLiteral("path-project-") + QString::fromStdString(id),
                 [openProject, id] { openProject(id); }));
    }
    // The chain runs from the nearest parent outwards and is read from its end: {box, rack} gives
    // rack › box, so the path narrows down to the device.
    for (auto it = data.parentChain.rbegin(); it != data.parentChain.rend(); ++it) {
        const std::string id = it->id;
        add(step(QString::fromStdString(it->displayName),
                 QStringLiteral("path-device-") + QString::fromStdString(id),
                 [openDevice, id] { openDevice(id); }));
    }
    // Tested before the device's own label is added, or the path would show even for a device with
    // no project and no assembly above it.
    if (items > 0) {
        auto* own = new ElidedLabel(QString::fromStdString(device.displayName));
        own->setObjectName(QStringLiteral("path-self"));
        QFont bold = own->font();
        bold.setWeight(QFont::DemiBold);
        own->setFont(bold);
        add(own);
        layout_->addWidget(path);
    } else {
        // Nothing owns path on this branch; deleting it takes the flow layout along.
        delete path;
    }
}

// "Установить…" for a device that stands nowhere, else "Заменить" and "Снять из сборки".
void CardPlacement::addButtons(bool standsSomewhere) {
    // The handlers look at their action when clicked, so an action left unset gives a button that
    // does nothing instead of a call to an empty function.
    auto* buttons = new QHBoxLayout;
    if (!standsSomewhere) {
        auto* install = outlined(QStringLiteral("Установить…"), QStringLiteral("placement-install"));
        install->setIcon(lineIcon(LineIcon::signIn, &Theme::primary));
        connect(install, &QPushButton::clicked, this, [this] {
            if (actions_.install) actions_.install();
        });
        buttons->addWidget(install);
    } else {
        auto* replace = outlined(QStringLiteral("Заменить"), QStringLiteral("placement-replace"));
        replace->setIcon(lineIcon(LineIcon::swap, &Theme::primary));
        connect(replace, &QPushButton::clicked, this, [this] {
            if (actions_.replace) actions_.replace();
        });
        buttons->addWidget(replace);
        auto* remove = outlined(QStringLiteral("Снять из сборки"), QStringLiteral("placement-remove"));
        remove->setIcon(lineIcon(LineIcon::signOut, &Theme::primary));
        connect(remove, &QPushButton::clicked, this, [this] {
            if (actions_.remove) actions_.remove();
        });
        buttons->addWidget(remove);
    }
    buttons->addStretch();
    layout_->addLayout(buttons);
}

// One row per period: the assembly, the interval (with why it is doubtful) and the slot.
void CardPlacement::addPeriods(const std::vector<const PlacementPeriod*>& periods, bool doubtful,
                               const QString& prefix) {
    // The number restarts with each call, and the prefix keeps the two groups apart: the first
    // rows are placement-reliable-0 and placement-unconfirmed-0.
    int index = 0;
    for (const PlacementPeriod* period : periods) {
        auto* row = new QWidget;
        row->setObjectName(prefix + QString::number(index++));
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 2, 0, 2);
        rowLayout->setSpacing(2);
        rowLayout->addWidget(new ElidedLabel(QString::fromStdString(period->parent.displayName)));
        QString when = formatInterval(period->interval);
        if (doubtful) {
            when += QStringLiteral(" · ") +
                    QString::fromStdString(period->interval.unreliableReason().value_or("период неточный"));
        }
        auto* date = new DateText(when, doubtful);
        date->setObjectName(QStringLiteral("interval"));
        date->setFont(typeFont(TypeRole::small));
        rowLayout->addWidget(date);
        if (period->membership.slotLabel) {
            rowLayout->addWidget(
                smallText(QStringLiteral("место: ") + QString::fromStdString(*period->membership.slotLabel)));
        }
        layout_->addWidget(row);
    }
}

CardComposition::CardComposition(PlacementActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("card-composition"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
}

// archived takes away the install button alone; rows can still be tapped to open their devices.
// The text for an empty composition does not end the method, so the button can follow it too.
void CardComposition::display(const PlacementData& data, bool archived) {
    clearLayout(layout_);
    layout_->addWidget(title(QStringLiteral("Что стоит сейчас")));
    QLabel* now =
        smallText(QStringLiteral("Это «сейчас»: достаточно, что связь подтверждена и не закрыта. Что стояло "
                                 "в прошлом — в разделе «Состав на дату»."));
    now->setObjectName(QStringLiteral("composition-now"));
    layout_->addWidget(now);
    if (data.composition.empty()) {
        auto* none = new QLabel(QStringLiteral("внутри ничего не числится"));
        none->setObjectName(QStringLiteral("composition-none"));
        layout_->addWidget(none);
    }
    for (const CompositionEntry& entry : data.composition) {
        auto* row = new TapRow;
        row->setObjectName(QStringLiteral("composition-") + QString::fromStdString(entry.device.id));
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(8, 6, 8, 6);
        rowLayout->setSpacing(2);
        auto* line = new QHBoxLayout;
        // The slot and the name are cut with "…" before the chevron, never under it.
        if (entry.membership.slotLabel) {
            auto* slot = new ElidedLabel(QString::fromStdString(*entry.membership.slotLabel) + "  ");
            slot->setObjectName(QStringLiteral("composition-slot"));
            line->addWidget(slot);
        }
        auto* name = new ElidedLabel(QString::fromStdString(entry.device.displayName));
        name->setObjectName(QStringLiteral("composition-name"));
        name->setProperty("role", QStringLiteral("link"));
        line->addWidget(name, 1);
        auto* chevron = new QLabel;
        chevron->setObjectName(QStringLiteral("composition-chevron"));
        chevron->setPixmap(
            linePixmap(LineIcon::chevronRight, ThemeController::current().onSurfaceVariant, 18));
        line->addWidget(chevron);
        rowLayout->addLayout(line);
        if (entry.note) {
            auto* note = new DateText(QString::fromStdString(*entry.note), true);
            note->setFont(typeFont(TypeRole::small));
            rowLayout->addWidget(note);
        }
        const std::string id = entry.device.id;
        connect(row, &TapRow::tapped, this, [this, id] {
            if (actions_.openDevice) actions_.openDevice(id);
        });
        layout_->addWidget(row);
    }
    // The action is tested before the button exists and is not replaced afterwards, so the handler
    // can call it without a test.
    if (!archived && actions_.installHere) {
        auto* installHere =
            outlined(QStringLiteral("Установить устройство сюда"), QStringLiteral("install-here"));
        installHere->setIcon(lineIcon(LineIcon::plus, &Theme::primary));
        connect(installHere, &QPushButton::clicked, this, [this] { actions_.installHere(); });
        layout_->addWidget(installHere, 0, Qt::AlignLeft);
    }
}

}  // namespace norvane
