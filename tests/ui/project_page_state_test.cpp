/*
 * Drives ProjectPageState by hand against a register on a fixture database. A page read goes in
 * through apply, a toggle may hand back a request for a row's children, and the test reads those
 * and returns them through applyChildren. Because the test decides when an answer arrives, it can
 * put a reload between a request and its answer. It also checks how a failed read is taken before
 * and after a first success, and what an archived order reports.
 */
#include <gtest/gtest.h>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"
#include "ui/projects/project_state.h"

namespace norvane {
namespace {

// The project page's state driven as the page drives it, without widgets: the page and each row's children
// are read from a real register and handed back when the test chooses.
class ProjectPageStateTest : public ::testing::Test {
  protected:
    Operations ops() { return Operations(fixture.db()); }
    Device device(const std::string& name) {
        return ops().createDevice(name, {}, std::nullopt, std::nullopt, ManufacturedDate());
    }
    // Reads the page and applies it in one step, so a second call stands for a finished reload.
    void answer() { state.apply(readProjectPage(reg, north.id)); }
    std::vector<ProjectTreeNode> children(const ProjectChildrenLoad& load) {
        return reg.projects().children(load.deviceId);
    }
    // A header gives its title and a device row its path, so one list shows both the grouping and
    // the order.
    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const ProjectTreeRow& row : state.rows()) result.push_back(row.header ? row.title : row.path);
        return result;
    }

    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    // Members are initialised in the order they are declared, so the database is there before
    // ops() is called here.
    Project north = ops().createProject(NewProject{"Север", {}, {}, std::nullopt});
    ProjectPageState state;
};

TEST_F(ProjectPageStateTest, ChildrenAskedBeforeAReloadAreDroppedAndOpenRowsCloseWithoutARead) {
    const Device rack = device("Стойка");
    const Device unit = device("Блок");
    const Device spare = device("Запасной ПЧ");
    ops().install(unit.id, rack.id, std::nullopt);
    ops().assignToProject(rack.id, north.id);
    ops().assignToProject(spare.id, north.id);
    answer();
    // Two groups of one device: header, rack, header, spare. The rack is therefore row 1 and the
    // spare row 3.
    ASSERT_EQ(state.rows().size(), 4u);
    const std::string rackPath = state.rows()[1].path;
    EXPECT_TRUE(state.rows()[1].expandable);
    EXPECT_TRUE(state.rows()[1].unassignable);
    EXPECT_FALSE(state.rows()[3].expandable);

    // The request is held unanswered across the reload below, as when a slow read comes in late.
    const std::optional<ProjectChildrenLoad> stale = state.toggle(rackPath);
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->deviceId, rack.id);
    answer();
    EXPECT_FALSE(state.applyChildren(*stale, children(*stale))) << "a reload replaced the rows meanwhile";
    EXPECT_EQ(state.rows().size(), 4u);

    const std::string freshPath = state.rows()[1].path;
    const std::optional<ProjectChildrenLoad> load = state.toggle(freshPath);
    ASSERT_TRUE(load.has_value());
    ASSERT_TRUE(state.applyChildren(*load, children(*load)));
    // A child's path is its parent's path, a slash and the device id. The unit goes in at index 2
    // and moves the second header to 3 and the spare to 4.
    EXPECT_EQ(paths(), (std::vector<std::string>{"ПЧ и сборки", freshPath, freshPath + "/" + unit.id,
                                                 "Отдельные узлы", state.rows()[4].path}));
    EXPECT_EQ(state.rows()[2].level, 1);
    EXPECT_FALSE(state.rows()[2].unassignable) << "only what is assigned itself is withdrawn";

    // Closing and opening again uses the children already read.
    EXPECT_FALSE(state.toggle(freshPath).has_value());
    EXPECT_EQ(state.rows().size(), 4u);
    EXPECT_FALSE(state.toggle(freshPath).has_value());
    EXPECT_EQ(state.rows().size(), 5u);
    EXPECT_FALSE(state.toggle("node-0/" + newUuid()).has_value()) << "a row no longer shown reads nothing";
}

TEST_F(ProjectPageStateTest, AFirstFailureIsThePageAReloadsFailureLeavesItAndAMissingProjectIsNotFound) {
    EXPECT_TRUE(state.loading());
    EXPECT_TRUE(state.fail("Проект не загружен: диск"));
    EXPECT_FALSE(state.loading());
    EXPECT_EQ(state.failure(), "Проект не загружен: диск");
    EXPECT_TRUE(state.fail("Проект не загружен: снова")) << "a retry after a failure still shows its own";
    EXPECT_EQ(state.failure(), "Проект не загружен: снова");

    answer();
    EXPECT_TRUE(state.found());
    EXPECT_FALSE(state.failure().has_value());
    // Once a page has been applied, fail returns false and stores nothing, so the project on show
    // stays.
    EXPECT_FALSE(state.fail("Проект не загружен: позже"));
    EXPECT_FALSE(state.failure().has_value());
    EXPECT_TRUE(state.found());

    ProjectPageState nothing;
    nothing.apply(readProjectPage(reg, newUuid()));
    EXPECT_FALSE(nothing.found());
    EXPECT_FALSE(nothing.loading());
    EXPECT_TRUE(nothing.rows().empty());
}

TEST_F(ProjectPageStateTest, AnArchivedProjectOffersNoWithdrawalAndAnOrderKnowsItsParent) {
    const Device pump = device("Насос");
    const Project order = ops().createProject(NewProject{"Заказ 7", {}, {}, north.id});
    ops().assignToProject(pump.id, order.id);
    // The archive flag is set after the assignment, because an archived project takes no new
    // devices.
    ops().updateProject(order.id, ProjectEdit{order.name, "", "", order.parentId, true});
    state.apply(readProjectPage(reg, order.id));
    ASSERT_TRUE(state.found());
    EXPECT_TRUE(state.isOrder());
    EXPECT_TRUE(state.archived());
    ASSERT_TRUE(state.parent().has_value());
    EXPECT_EQ(state.parent()->id, north.id);
    ASSERT_EQ(state.rows().size(), 2u);
    EXPECT_FALSE(state.rows()[1].unassignable);
    ASSERT_TRUE(state.linkOf(pump.id).has_value());
    EXPECT_EQ(state.linkOf(pump.id)->projectId, order.id);
}

}  // namespace
}  // namespace norvane
