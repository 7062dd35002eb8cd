#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "domain/operations.h"
#include "support/database_fixture.h"
#include "ui/project_dialog.h"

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
    // Settles within a few turns of the event loop; a cut field never grows on its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->parentsLoaded() && cutFields().isEmpty(); }, 3000))
        << cutFields().join(", ").toStdString();
    EXPECT_GE(card->height(), card->minimumSizeHint().height());
}

}  // namespace
}  // namespace norvane
