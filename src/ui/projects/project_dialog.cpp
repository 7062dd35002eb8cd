/*
 * Builds the form for a project or an order, loads the possible parent projects in the background
 * and saves through the register's operations. parentId_ is the shared answer to whether the form
 * describes an order: the constructor sets it, the parent choice changes it, followParent words
 * the captions by it and save sends it. The form can be used before the parents arrive, so their
 * choice is added later into a box kept free for it. A change of content that alters the height is
 * followed by fit, and closing goes through closeWith, which hands the result to the caller.
 */
#include "ui/projects/project_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "common/errors.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/field_row.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The order flag counts when editing and creatingOrder when creating: (true, true, false) gives
// "Править заказ", (false, true, true) gives "Новый заказ".
QString titleOf(bool editing, bool order, bool creatingOrder) {
    if (!editing) return creatingOrder ? QStringLiteral("Новый заказ") : QStringLiteral("Новый проект");
    return QStringLiteral("Править ") + (order ? QStringLiteral("заказ") : QStringLiteral("проект"));
}

// The description grows from one line to three, then scrolls.
void fitLines(QPlainTextEdit* edit) {
    // Before the first layout the viewport has no useful width, so 100 px or less is replaced by
    // 360 for the estimate.
    const int width = edit->viewport()->width() > 100 ? edit->viewport()->width() : 360;
    const QRect wrapped = edit->fontMetrics().boundingRect(QRect(0, 0, width - 8, 100000), Qt::TextWordWrap,
                                                           edit->toPlainText());
    // Takes the larger of the document's own line count and the measured height of the wrapped
    // text. A wrapped height of 100 at a line spacing of 20 gives 5, which is shown as 3 lines
    // with scrolling.
    const int count =
        std::max(edit->document()->lineCount(), wrapped.height() / edit->fontMetrics().lineSpacing());
    const int lines = std::clamp(count, 1, 3);
    const int line = edit->fontMetrics().lineSpacing();
    // The frame, the document's margins and the style sheet's padding of the fields (8 px above and below).
    const int frame = edit->frameWidth() * 2 + int(edit->document()->documentMargin() * 2) + 16;
    // Tests the count before clamping; the clamped value does not exceed 3 and could not tell when
    // to scroll.
    edit->setVerticalScrollBarPolicy(count > 3 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    edit->setFixedHeight(lines * line + frame);
}

}  // namespace

// The base class is initialised before the members, so titleOf reads the project parameter before
// it is moved into project_. The body must use project_ and parent_, as the parameters have been
// moved from by then.
ProjectDialog::ProjectDialog(QWidget* anchor, Register& reg, std::optional<Project> project,
                             std::optional<Project> parent, const QString& initialName, OnDone onDone)
    : OverlayDialog(anchor, QStringLiteral("project-form"),
                    titleOf(project.has_value(), project && project->parentId, parent.has_value()),
                    QString()),
      reg_(&reg),
      project_(std::move(project)),
      parent_(std::move(parent)),
      onDone_(std::move(onDone)) {
    title_ = card()->findChild<QLabel*>(QStringLiteral("project-form-title"));
    // An edited row starts with its stored parent, a new order with the given project, and a new
    // top-level project with none.
    parentId_ = project_ ? project_->parentId : (parent_ ? std::optional(parent_->id) : std::nullopt);

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("project-form"));
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (!project_ && parent_) {
        auto* line = new QLabel(QStringLiteral("В проекте «") + qs(parent_->name) + QStringLiteral("»"));
        line->setObjectName(QStringLiteral("new-order-parent"));
        line->setWordWrap(true);
        line->setTextFormat(Qt::PlainText);
        layout->addWidget(line);
    }
    name_ = new QLineEdit(project_ ? qs(project_->name) : initialName);
    name_->setObjectName(QStringLiteral("new-project-name"));
    nameRow_ = new FieldRow(QString(), name_);
    layout->addWidget(nameRow_);
    nameHint_ = new ClampLabel(QString(), 2);
    nameHint_->setObjectName(QStringLiteral("new-project-name-hint"));
    nameHint_->setSmall();
    nameHint_->setColour(&Theme::onSurfaceVariant);
    layout->addWidget(nameHint_);
    code_ = new QLineEdit(project_ ? qs(project_->code.value_or("")) : QString());
    code_->setObjectName(QStringLiteral("new-project-code"));
    layout->addWidget(new FieldRow(QStringLiteral("Шифр (необязательно)"), code_));
    description_ = new QPlainTextEdit(project_ ? qs(project_->description.value_or("")) : QString());
    description_->setObjectName(QStringLiteral("new-project-description"));
    description_->setTabChangesFocus(true);
    fitLines(description_);
    // Connected after the text is set and the field sized, because fit() works on form_, which
    // gets its value further down.
    connect(description_, &QPlainTextEdit::textChanged, this, [this]() {
        fitLines(description_);
        fit();
    });
    layout->addWidget(new FieldRow(QStringLiteral("Описание (необязательно)"), description_));

    // The parent box and the archive switch exist only for an existing row. When creating, their
    // pointers stay null, which showParents and save test for.
    if (project_) {
        // The empty box holds the place between the description and the archive switch, so the
        // parent choice lands there whenever it is loaded.
        parentBox_ = new QWidget;
        parentBox_->setObjectName(QStringLiteral("project-parent-box"));
        auto* parentLayout = new QVBoxLayout(parentBox_);
        parentLayout->setContentsMargins(0, 0, 0, 0);
        parentLayout->setSpacing(4);
        layout->addWidget(parentBox_);
        archived_ = new SwitchRow(QStringLiteral("В архиве"),
                                  QStringLiteral("Оборудование в архивный проект не добавляется."));
        archived_->setObjectName(QStringLiteral("project-archived-switch"));
        archived_->setChecked(project_->archivedAt.has_value());
        layout->addWidget(archived_);
    }

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("new-project-error"));
    error_->setProperty("role", QStringLiteral("error"));
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    error_->hide();
    layout->addWidget(error_);

    form_ = form;
    addContent(form);

    cancel_ = addButton(QStringLiteral("Отмена"), QStringLiteral("new-project-cancel"), false);
    save_ = new BusyButton(project_ ? QStringLiteral("Сохранить") : QStringLiteral("Создать"),
                           QStringLiteral("Сохранение…"), card());
    save_->setObjectName(QStringLiteral("new-project-save"));
    save_->setProperty("filled", true);
    placeButton(save_);
    connect(cancel_, &QPushButton::clicked, this, &ProjectDialog::cancel);
    connect(save_, &QPushButton::clicked, this, &ProjectDialog::save);
    // Enter saves from the single-line fields. In the description it starts a new line, so no such
    // connection is made there.
    connect(name_, &QLineEdit::returnPressed, this, &ProjectDialog::save);
    connect(code_, &QLineEdit::returnPressed, this, &ProjectDialog::save);

    // Has to follow the creation of the name row and its hint, whose texts it sets, and comes
    // before the dialog is presented so that it appears with the right wording.
    followParent();
    present(nullptr);
    // Once shown, the fields carry the style sheet's sizes, which the first fit did not know yet.
    QTimer::singleShot(0, this, &ProjectDialog::fit);
    name_->setFocus(Qt::OtherFocusReason);
    loadParents();
}

// Called at construction and after a change of parent, so an edited project that is moved into
// another one is at once worded as an order. When creating, the title depends on parent_ instead.
void ProjectDialog::followParent() {
    const bool order = parentId_.has_value();
    if (title_) title_->setText(titleOf(editing(), order, parent_.has_value()));
    nameRow_->caption()->setText(QStringLiteral("Название ") +
                                 (order ? QStringLiteral("заказа") : QStringLiteral("проекта")));
    nameHint_->setText(order ? QStringLiteral("Например «Заказ 5» или номер борта.")
                             : QStringLiteral("Направление или глобальный номер заказа."));
}

// Runs for creation too; the parents are then stored, but showParents adds nothing because there
// is no box. The work reads copies of the ids, not the dialog's fields.
void ProjectDialog::loadParents() {
    Register* reg = reg_;
    std::optional<std::string> editedId = project_ ? std::optional(project_->id) : std::nullopt;
    std::optional<std::string> current = parentId_;
    struct Choices {
        std::vector<Project> parents;
        bool hasOrders = false;
    };
    runAsync(
        this, *reg_,
        [reg, editedId, current]() {
            ProjectQueries queries = reg->projects();
            Choices out;
            out.parents = queries.topProjects(editedId);
            // Archived orders count too: the domain refuses to make such a project an order.
            out.hasOrders = editedId && queries.hasAnyOrder(*editedId);
            // A current parent that is not among the offered projects is added by its id. Without
            // it the choice would show the top-level item while parentId_ still named a parent. If
            // the id is not found either, the list stays as it is.
            if (current && std::none_of(out.parents.begin(), out.parents.end(),
                                        [&](const Project& p) { return p.id == *current; })) {
                if (auto stored = queries.byId(*current)) out.parents.push_back(std::move(*stored));
            }
            return out;
        },
        [this](Choices choices) {
            parents_ = std::move(choices.parents);
            hasOrders_ = choices.hasOrders;
            parentsLoaded_ = true;
            showParents();
        },
        // The choice stays away; the reporter says why. The fields still save.
        AsyncFailure{});
}

// Adds widgets without clearing the box first, so it has to run once per dialog; the single
// loadParents call in the constructor keeps to that. A project with orders gets a note in place of
// the choice.
void ProjectDialog::showParents() {
    if (!parentBox_) return;
    auto* layout = static_cast<QVBoxLayout*>(parentBox_->layout());
    if (hasOrders_) {
        auto* note = new QLabel(
            QStringLiteral("В проекте есть заказы, поэтому он сам не может войти в другой проект."));
        note->setObjectName(QStringLiteral("project-parent-locked"));
        note->setProperty("role", QStringLiteral("hint"));
        note->setWordWrap(true);
        layout->addWidget(note);
    } else {
        parentChoice_ = new QComboBox;
        parentChoice_->setObjectName(QStringLiteral("project-parent"));
        // The top-level item carries an invalid QVariant, which the handler below turns into "no
        // parent".
        parentChoice_->addItem(QStringLiteral("— (проект верхнего уровня)"), QVariant());
        for (const Project& choice : parents_) {
            QString text = qs(choice.name);
            if (choice.code) text += QStringLiteral(" · ") + qs(*choice.code);
            parentChoice_->addItem(text, qs(choice.id));
            parentChoice_->setItemData(parentChoice_->count() - 1, text, Qt::ToolTipRole);
        }
        // The width follows a length of 20 characters rather than the longest project name, so a
        // long name cannot stretch the form. The tooltips carry the full text.
        parentChoice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        parentChoice_->setMinimumContentsLength(20);
        // Index 0 is the top-level item and stands when no parent matches. With parents A and B at
        // indexes 1 and 2, a parentId_ equal to B's id selects 2.
        int shown = 0;
        for (int i = 1; i < parentChoice_->count(); ++i) {
            if (parentId_ && parentChoice_->itemData(i).toString() == qs(*parentId_)) shown = i;
        }
        parentChoice_->setCurrentIndex(shown);
        // activated comes from a choice by the user and not from setCurrentIndex, so selecting the
        // initial item does not change parentId_.
        connect(parentChoice_, &QComboBox::activated, this, [this](int index) {
            const QVariant value = parentChoice_->itemData(index);
            parentId_ = value.isValid() ? std::optional(value.toString().toStdString()) : std::nullopt;
            followParent();
        });
        layout->addWidget(new FieldRow(QStringLiteral("Входит в проект"), parentChoice_));
        auto* hint = new QLabel(QStringLiteral("Пусто — это проект верхнего уровня."));
        hint->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(hint);
    }
    fit();
}

void ProjectDialog::fit() {
    // The layouts keep the sizes their fields had before the style sheet reached them, until each field
    // says its size changed.
    for (QWidget* child : form_->findChildren<QWidget*>()) child->updateGeometry();
    form_->updateGeometry();
    // Drops the card layout's cached sizes after the fields and the form have announced theirs, so
    // refit works with fresh ones.
    card()->layout()->invalidate();
    refit();
}

// The busy flag is needed besides the button's state, since Enter in the name or code field also
// leads here and those fields stay enabled. The values are read before the work starts and are
// passed on as typed; an empty code goes out as an empty string.
void ProjectDialog::save() {
    if (busy_) return;
    busy_ = true;
    error_->hide();
    save_->setBusy(true);
    cancel_->setEnabled(false);
    fit();
    Register* reg = reg_;
    const std::string name = name_->text().toStdString();
    const std::string code = code_->text().toStdString();
    const std::string description = description_->toPlainText().toStdString();
    const std::optional<std::string> parentId = parentId_;
    const std::optional<std::string> editedId = project_ ? std::optional(project_->id) : std::nullopt;
    // False when creating, where there is no switch; the creation branch does not use it.
    const bool archived = archived_ && archived_->isChecked();
    // Shared by success and failure, so the dialog is usable again whichever way the save ends.
    auto idle = [this]() {
        busy_ = false;
        save_->setBusy(false);
        cancel_->setEnabled(true);
    };
    runAsync(
        this, *reg_,
        [reg, name, code, description, parentId, editedId, archived]() {
            if (editedId) {
                return reg->operations().updateProject(
                    *editedId, ProjectEdit{name, code, description, parentId, archived});
            }
            return reg->operations().createProject(NewProject{name, code, description, parentId});
        },
        [this, idle](Project saved) {
            idle();
            closeWith(saved);
        },
        AsyncFailure{idle, [this](std::exception_ptr failure) {
                         try {
                             std::rethrow_exception(failure);
                         } catch (const OperationRefused& refusal) {
                             error_->setText(qs(refusal.message()));
                             error_->show();
                             fit();
                             return true;
                         } catch (...) {
                             return false;
                         }
                     }});
}

// Ignored while a save runs, so the dialog stays to receive its result. dismiss takes the same
// path and is held back in the same way.
void ProjectDialog::cancel() {
    if (busy_) return;
    closeWith(std::nullopt);
}

void ProjectDialog::dismiss() { cancel(); }

// closeOnce lets the first close through and stops later ones. The callback is moved into a local
// before it is called, so it stays alive even if the dialog is destroyed while it runs.
void ProjectDialog::closeWith(const std::optional<Project>& saved) {
    if (!closeOnce()) return;
    auto onDone = std::move(onDone_);
    if (onDone) onDone(saved);
}

// With a parent the new row starts as an order of that project; without one it starts as a
// top-level project.
ProjectDialog* showNewProjectDialog(QWidget* anchor, Register& reg, const QString& initialName,
                                    const std::optional<Project>& parent, ProjectDialog::OnDone onDone) {
    return new ProjectDialog(anchor, reg, std::nullopt, parent, initialName, std::move(onDone));
}

// Passes no separate parent, because an edited row brings its own parentId.
ProjectDialog* showEditProjectDialog(QWidget* anchor, Register& reg, const Project& project,
                                     ProjectDialog::OnDone onDone) {
    return new ProjectDialog(anchor, reg, project, std::nullopt, QString(), std::move(onDone));
}

}  // namespace norvane
