#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "domain/operations.h"
#include "support/database_fixture.h"
#include "ui/projects/project_dialog.h"

namespace norvane {
namespace {

// The style sheet reaches the fields after the dialog is first placed; the card must grow with them, or the
// fields are cut at the bottom.
TEST(ProjectDialogFitTest, EveryFieldGetsItsFullHeightOnceTheDialogShows) {
    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    Operations ops(fixture.db());
    const Project north = ops.createProject(NewProject{"Север", "С-1", "Монтаж на площадке", std::nullopt});
    QWidget window;
    window.resize(1100, 760);
    window.show();
    ProjectDialog* dialog = showEditProjectDialog(&window, reg, north, [](const std::optional<Project>&) {});
    QWidget* card = dialog->findChild<QWidget*>("project-form-card");
    ASSERT_NE(card, nullptr);
    auto cutFields = [&] {
        QStringList cut;
        for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) {
            if (field->isVisible() && field->height() < field->sizeHint().height())
                cut << field->objectName();
        }
        return cut;
    };
    // The choice of the parent comes last, from the worker; the fields settle once it is shown. A cut field
    // never grows on its own.
    auto parentShown = [&] {
        auto* choice = dialog->findChild<QComboBox*>("project-parent");
        return dialog->parentsLoaded() && choice && choice->isVisible();
    };
    ASSERT_TRUE(QTest::qWaitFor(parentShown, 10000));
    auto settled = [&] {
        return card->height() >= card->minimumSizeHint().height() && cutFields().isEmpty();
    };
    EXPECT_TRUE(QTest::qWaitFor(settled, 3000)) << cutFields().join(", ").toStdString();
    // Focus changes the frame of a field, not its size.
    QLineEdit* code = dialog->findChild<QLineEdit*>("new-project-code");
    ASSERT_NE(code, nullptr);
    const int unfocused = code->sizeHint().height();
    code->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return code->hasFocus(); }, 3000));
    EXPECT_EQ(code->sizeHint().height(), unfocused);
    EXPECT_TRUE(QTest::qWaitFor(settled, 3000)) << cutFields().join(", ").toStdString();
}

}  // namespace
}  // namespace norvane
