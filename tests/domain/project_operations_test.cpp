// Projects and orders, and the links of devices to them.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "domain/operations_fixture.h"
#include "domain/register_snapshot.h"

namespace norvane {
namespace {

using test::filled;
using test::refusalOf;

using test::kSecond;

// Checks creating and editing projects, the rules for orders, which are projects with a parent,
// and the links that assign devices to them. Projects and links are stored directly as starting
// data, then one operation is called and its row, audit record and outbox payload are compared.
// Edits start from editOf, which turns a stored project into a complete edit so that a test
// changes only the fields it is about. The tests also fix which of several failing checks answers
// first, and refused calls or edits without effect must leave the snapshot unchanged.
class ProjectOperationsTest : public test::OperationsTest {
  protected:
    // A project or order as synchronisation left it.
    Project addProject(const std::string& name, const std::function<void(ProjectsCompanion&)>& adjust = {}) {
        // The normalised name has to be supplied here, because a directly written row skips the
        // operation that would derive it. Tests that set a code likewise fill in codeNormalized
        // themselves.
        auto row = ProjectsCompanion::insert(newUuid(), name, normalizeName(name));
        row.createdAt = makeUtcInstant(2024, 1, 1);
        // Runs last, so a test can override any value set above, including the creation time.
        if (adjust) adjust(row);
        return db.projects().insertReturning(row);
    }
    // Reads the stored row, so tests can compare it with what an operation returned. The id must
    // exist, as the result is dereferenced unchecked.
    Project project(const std::string& id) { return *db.projects().selectOne("id = ?", params(id)); }
    ProjectDeviceLink addLink(const std::string& projectId, const std::string& deviceId,
                              std::optional<Instant> from, std::optional<Instant> to = {}) {
        // Leaving out the end gives a current link. The start may be empty too, as for a link
        // whose beginning is unknown.
        auto row = ProjectDeviceLinksCompanion::insert(newUuid(), projectId, deviceId);
        row.linkedFrom = from;
        row.linkedTo = to;
        return db.projectDeviceLinks().insertReturning(row);
    }
    ProjectEdit editOf(const Project& p) {
        // An edit holds the whole desired state, so absent values become empty strings and the
        // archive time becomes a yes or no. Passing the result back unchanged must count as no
        // change.
        return {p.name, p.code.value_or(""), p.description.value_or(""), p.parentId,
                p.archivedAt.has_value()};
    }
    std::string snapshot() { return test::registerSnapshot(db); }
};

TEST_F(ProjectOperationsTest, CreateProjectStoresTheNormalisedFormsAndQueuesThem) {
    setActor("Петров П.");

    // Each field tests another rule: a name with runs of blanks and a tab inside, a code with a
    // double space, and a description of blanks only.
    const Project created =
        ops.createProject({.name = "  Стенд \t  Север ", .code = " ПР  01 ", .description = "  "});

    // Runs of blanks inside the name shrink to one space, even in the form shown to users, while
    // its letter case is kept.
    EXPECT_EQ(created.name, "Стенд Север");
    EXPECT_EQ(created.nameNormalized, "стенд север");
    // The code is only trimmed, so its inner double space stays. Its normalised form on the next
    // line shrinks the run and lowers the case, giving "пр 01" for comparison.
    EXPECT_EQ(created.code, "ПР  01");
    EXPECT_EQ(created.codeNormalized, "пр 01");
    // A description of blanks only is stored as absent, not as an empty string.
    EXPECT_FALSE(created.description);
    EXPECT_FALSE(created.parentId);
    EXPECT_FALSE(created.archivedAt);
    EXPECT_EQ(created.createdAt, kSecond);
    EXPECT_EQ(project(created.id), created);

    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entityKind, "projects");
    EXPECT_EQ(records[0].entityId, created.id);
    EXPECT_EQ(records[0].operation, "insert");
    // The audit record leaves out the description, while the payload below includes it as null.
    EXPECT_EQ(records[0].newValues, R"({"name":"Стенд Север","code":"ПР  01","parent_id":null})");
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "create_project");
    EXPECT_EQ(
        queued[0].payload,
        filled(
            R"({"project_id":"$P","name":"Стенд Север","code":"ПР  01","description":null,"parent_id":null,)"
            R"("at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров П."})",
            {{"P", created.id}}));
    EXPECT_EQ(records[0].operationId, queued[0].operationId);
}

TEST_F(ProjectOperationsTest, CreateAnOrderOfAProject) {
    const Project parent = addProject("Стенд");
    // Giving a parent is all that makes a project an order; there is no separate operation or
    // outbox kind for it.
    const Project order =
        ops.createProject({.name = "Заказ 7", .description = " для цеха ", .parentId = parent.id});
    EXPECT_EQ(order.parentId, parent.id);
    EXPECT_EQ(order.description, "для цеха");
    EXPECT_EQ(
        outbox().at(0).payload,
        filled(R"({"project_id":"$O","name":"Заказ 7","code":null,"description":"для цеха","parent_id":"$P",)"
               R"("at":"2024-05-17T09:30:15.123456Z","actor_text":null})",
               {{"O", order.id}, {"P", parent.id}}));
}

TEST_F(ProjectOperationsTest, ACodeHeldByAnArchivedOrderIsQuotedWithItsHolder) {
    const Project parent = addProject("Стенд");
    // The holder of the code is both an order and archived, so neither state frees a code for
    // others.
    addProject("Заказ 7", [&](ProjectsCompanion& row) {
        row.code = std::string("Зк  12");
        // The stored code has two spaces, but its normalised form is "зк 12". That form is what
        // the new codes are compared with.
        row.codeNormalized = normalizeName("Зк  12");
        row.parentId = parent.id;
        row.archivedAt = makeUtcInstant(2024, 3, 1);
    });
    const Project other = addProject("Стенд Юг");
    const std::string before = snapshot();

    // The text quotes the code as its holder wrote it, with two spaces, and not as it was typed in
    // the refused call.
    const std::string refusal =
        "Шифр «Зк  12» уже у проекта «Заказ 7». Откройте тот проект или укажите другой шифр";
    EXPECT_EQ(refusalOf([&] { ops.createProject({.name = "Новый", .code = " зк 12 "}); }), refusal);
    ProjectEdit edit = editOf(other);
    // The tab and the capitals normalise to the same "зк 12", so an edit collides just as a
    // creation does.
    edit.code = "ЗК\t12";
    EXPECT_EQ(refusalOf([&] { ops.updateProject(other.id, edit); }), refusal);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ProjectOperationsTest, EmptyNamesAreRefusedWithTheWordingOfTheDialog) {
    const Project parent = addProject("Стенд");
    const std::string before = snapshot();
    EXPECT_EQ(refusalOf([&] { ops.createProject({.name = "  \t "}); }), "Укажите название проекта");
    // The same empty name gets another wording when a parent is given, because the user is then
    // creating an order.
    EXPECT_EQ(refusalOf([&] { ops.createProject({.name = " ", .parentId = parent.id}); }),
              "Укажите название заказа");
    // Before the project is looked up.
    EXPECT_EQ(refusalOf([&] { ops.updateProject("missing", {.name = "   "}); }),
              "Название не может быть пустым");
    // With a usable name the same unknown id gets as far as the lookup, which confirms that the
    // name is checked first.
    EXPECT_EQ(refusalOf([&] { ops.updateProject("missing", {.name = "Стенд"}); }), "Проект не найден");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ProjectOperationsTest, ParentRules) {
    const Project top = addProject("Стенд");
    const Project otherTop = addProject("Стенд Юг");
    const Project archivedTop = addProject(
        "Стенд старый", [](ProjectsCompanion& row) { row.archivedAt = makeUtcInstant(2024, 2, 1); });
    const Project order = addProject("Заказ 7", [&](ProjectsCompanion& row) { row.parentId = top.id; });
    // A project whose only order is archived still has orders.
    const Project withArchivedOrder = addProject("Стенд Запад");
    // The archived order must still block its project from becoming an order, so the check may not
    // skip archived rows.
    addProject("Заказ 9", [&](ProjectsCompanion& row) {
        row.parentId = withArchivedOrder.id;
        row.archivedAt = makeUtcInstant(2024, 2, 1);
    });
    const Project loose = addProject("Стенд Восток");

    struct Case {
        const char* name;
        std::optional<Project> edited;  // none: creation
        std::optional<std::string> parent;
        std::string refusal;
    };
    // Nesting is one level deep: a parent must exist, be active and be top-level itself, and a
    // project with orders cannot become one. The last two cases run on the same order, first
    // moving it to another project and then clearing its parent.
    const Case cases[] = {
        {"create under a missing parent", {}, "missing", "Проект не найден"},
        {"create under an archived project",
         {},
         archivedTop.id,
         "Проект «Стенд старый» в архиве: заказ в него добавлять нельзя"},
        {"create under an order",
         {},
         order.id,
         "«Заказ 7» сам является заказом: заказ в заказ не вкладывается"},
        {"create under a top-level project", {}, top.id, ""},
        {"make a project an order of an order", loose, order.id,
         "«Заказ 7» сам является заказом: заказ в заказ не вкладывается"},
        {"make a project an order of an archived project", loose, archivedTop.id,
         "Проект «Стенд старый» в архиве: заказ в него добавлять нельзя"},
        {"make a project an order of itself", loose, loose.id, "Проект не может входить сам в себя"},
        {"make a project with an archived order an order", withArchivedOrder, top.id,
         "У проекта «Стенд Запад» есть заказы: его нельзя сделать заказом другого проекта"},
        {"move an order to another top-level project", order, otherTop.id, ""},
        {"make an order top-level, with no checks", order, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the accepted cases write to the register and change
        // what the later ones start from.
        const std::string before = snapshot();
        std::string refusal;
        if (!c.edited) {
            refusal = refusalOf([&] { ops.createProject({.name = "Новый заказ", .parentId = c.parent}); });
        } else {
            // Reads the project again, because the copy in the table may be out of date: by the
            // last case the order already stands under the other project.
            ProjectEdit edit = editOf(project(c.edited->id));
            edit.parentId = c.parent;
            // For accepted edits this also checks that the returned project has the requested
            // parent, including none at all.
            refusal = refusalOf([&] { EXPECT_EQ(ops.updateProject(c.edited->id, edit).parentId, c.parent); });
        }
        EXPECT_EQ(refusal, c.refusal);
        // An empty refusal marks an accepted case, where the register is expected to change.
        if (!c.refusal.empty()) {
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_F(ProjectOperationsTest, UpdateProjectCarriesOnlyTheChangedKeys) {
    setActor("Петров П.");
    const Project project = addProject("Стенд Север", [](ProjectsCompanion& row) {
        row.code = std::string("ПР-01");
        row.codeNormalized = normalizeName("ПР-01");
    });

    // Only the letter case of its own code: the code check finds the project itself.
    ProjectEdit edit = editOf(project);
    // The raw text differs, so this is a real change, but the normalised form is still "пр-01".
    // The uniqueness check must not take the project's own row for a rival.
    edit.code = "пр-01";
    const Project updated = ops.updateProject(project.id, edit);

    EXPECT_EQ(updated.code, "пр-01");
    EXPECT_EQ(updated.codeNormalized, "пр-01");
    EXPECT_EQ(updated.name, "Стенд Север");
    EXPECT_EQ(updated.createdAt, project.createdAt);
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "update_project");
    // Only the changed code and its old value are listed. The label carries the project's name
    // even though the name was not edited, so the queued change can be described by itself.
    EXPECT_EQ(queued[0].payload,
              filled(R"({"project_id":"$P","code":"пр-01","was":{"code":"ПР-01"},"label":"Стенд Север",)"
                     R"("at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров П."})",
                     {{"P", project.id}}));
    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].operation, "update");
    EXPECT_EQ(records[0].newValues, R"({"code":"пр-01"})");
    EXPECT_EQ(records[0].oldValues, R"({"code":"ПР-01"})");
}

TEST_F(ProjectOperationsTest, UpdateProjectWithEveryFieldChanged) {
    const Project top = addProject("Стенд");
    const Project project = addProject("Стенд Север", [](ProjectsCompanion& row) {
        row.code = std::string("ПР-01");
        row.codeNormalized = normalizeName("ПР-01");
        row.description = std::string("старое");
    });

    // Every field differs from the stored one. The code of blanks means clearing it, and the flag
    // asks for archiving in the same edit.
    const Project updated = ops.updateProject(project.id, {.name = " стенд   СЕВЕР ",
                                                           .code = "  ",
                                                           .description = " новое ",
                                                           .parentId = top.id,
                                                           .archived = true});

    EXPECT_EQ(updated.name, "стенд СЕВЕР");
    // The normalised name is the same as before, since only letter case and blanks changed. The
    // name still counts as changed, because the visible text is what is compared.
    EXPECT_EQ(updated.nameNormalized, "стенд север");
    EXPECT_FALSE(updated.code);
    // Clearing the code must clear its normalised form too; otherwise the old code would still
    // look taken.
    EXPECT_FALSE(updated.codeNormalized);
    EXPECT_EQ(updated.description, "новое");
    EXPECT_EQ(updated.parentId, top.id);
    EXPECT_EQ(updated.archivedAt, kSecond);
    // Archiving appears as true and false here, while the row stores a time. The old values are
    // nested under "was" with the same keys, and the label already shows the new name.
    EXPECT_EQ(
        outbox().at(0).payload,
        filled(
            R"({"project_id":"$P","name":"стенд СЕВЕР","code":null,"description":"новое","parent_id":"$T",)"
            R"("archived":true,"was":{"name":"Стенд Север","code":"ПР-01","description":"старое",)"
            R"("parent_id":null,"archived":false},"label":"стенд СЕВЕР",)"
            R"("at":"2024-05-17T09:30:15.123456Z","actor_text":null})",
            {{"P", project.id}, {"T", top.id}}));
    EXPECT_EQ(audits().at(0).changedFields, R"(["name","code","description","parent_id","archived"])");
}

TEST_F(ProjectOperationsTest, AnEditThatChangesNothingWritesNothing) {
    const Project project =
        addProject("Стенд", [](ProjectsCompanion& row) { row.description = std::string("x"); });
    const std::string before = snapshot();
    ProjectEdit edit = editOf(project);
    // The extra blanks vanish before the comparison with the stored values, so neither field
    // counts as changed.
    edit.name = "  Стенд ";
    edit.description = " x ";
    EXPECT_EQ(ops.updateProject(project.id, edit), project);
    // An edit without effect must add neither an audit record nor an outbox row, and it returns
    // the stored project without a refusal.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ProjectOperationsTest, ArchivingKeepsAStoredArchiveTime) {
    const Instant archivedAt = makeUtcInstant(2024, 2, 1, 12, 0, 0);
    const Project archived =
        addProject("Стенд", [&](ProjectsCompanion& row) { row.archivedAt = archivedAt; });

    // An edit of an archived project saved as archived keeps its time.
    ProjectEdit edit = editOf(archived);
    edit.name = "Стенд старый";
    // The edit says only that the project is archived. The stored time from February has to be
    // kept and not replaced with the current second.
    EXPECT_EQ(ops.updateProject(archived.id, edit).archivedAt, archivedAt);

    // The edit still carries the new name, which is stored by now, so the archive flag is the only
    // difference left.
    edit.archived = false;
    EXPECT_FALSE(ops.updateProject(archived.id, edit).archivedAt);
    // The old state is given as a flag, not as the archive time that the row has just lost.
    EXPECT_EQ(Json::parse(outbox().back().payload)["was"], Json::parse(R"({"archived":true})"));
}

TEST_F(ProjectOperationsTest, AssignToProjectStartsTheLinkAtTheWholeSecond) {
    setActor("Петров П.");
    const Project project = addProject("Стенд");
    const Device pump = addDevice("Насос 3");

    const ProjectDeviceLink link = ops.assignToProject(pump.id, project.id);

    EXPECT_EQ(link.projectId, project.id);
    EXPECT_EQ(link.deviceId, pump.id);
    // The start is the whole second, and unlike the creation of a project, the audit record and
    // the payload also use it: 09:30:15.000 and not 09:30:15.123456.
    EXPECT_EQ(link.linkedFrom, kSecond);
    EXPECT_FALSE(link.linkedTo);
    EXPECT_FALSE(link.description);
    EXPECT_EQ(link.createdAt, kSecond);
    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entityKind, "project_device_links");
    EXPECT_EQ(records[0].entityId, link.id);
    EXPECT_EQ(records[0].operation, "insert");
    // The start of the link is recorded, but not its empty description, which the payload below
    // sends as null.
    EXPECT_EQ(records[0].newValues,
              filled(R"({"project_id":"$P","device_id":"$D","linked_from":"2024-05-17T09:30:15.000Z"})",
                     {{"P", project.id}, {"D", pump.id}}));
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "assign_to_project");
    EXPECT_EQ(queued[0].payload,
              filled(R"({"link_id":"$L","project_id":"$P","device_id":"$D","description":null,)"
                     R"("at":"2024-05-17T09:30:15.000Z","actor_text":"Петров П."})",
                     {{"L", link.id}, {"P", project.id}, {"D", pump.id}}));
}

TEST_F(ProjectOperationsTest, AssignToProjectRefusals) {
    const Project project = addProject("Стенд");
    const Project archivedProject = addProject(
        "Стенд старый", [](ProjectsCompanion& row) { row.archivedAt = makeUtcInstant(2024, 2, 1); });
    const Device pump = addDevice("Насос 3");
    const Device archived =
        addDevice("Насос старый", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    // This open link makes the last case a repeated assignment.
    addLink(project.id, pump.id, makeUtcInstant(2024, 3, 1));

    struct Case {
        const char* name;
        std::string device;
        std::string project;
        std::string refusal;
    };
    // Two cases break two rules at once to fix the order of checks. With both ids unknown the
    // project is reported, and with both sides archived the device is reported.
    const Case cases[] = {
        {"missing project, before the device", "missing", "missing", "Проект не найден"},
        {"missing device", "missing", project.id, "Экземпляр не найден"},
        {"archived device, before the archived project", archived.id, archivedProject.id,
         "«Насос старый» в архиве: сначала верните карточку из архива"},
        {"archived project", pump.id, archivedProject.id,
         "Проект «Стенд старый» в архиве: назначать в него нельзя"},
        {"already assigned", pump.id, project.id, "«Насос 3» уже назначен проекту «Стенд»"},
    };
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.assignToProject(c.device, c.project); }), c.refusal);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(ProjectOperationsTest, AnEndedLinkDoesNotBlockANewOne) {
    const Project project = addProject("Стенд");
    const Device pump = addDevice("Насос 3");
    // The same device and project were linked before, but that link has an end, so it must not
    // count as a current assignment.
    addLink(project.id, pump.id, makeUtcInstant(2024, 3, 1), makeUtcInstant(2024, 4, 1));
    const Project order = addProject("Заказ 7", [&](ProjectsCompanion& row) { row.parentId = project.id; });

    ops.assignToProject(pump.id, project.id);
    // A project and one of its orders at the same time.
    ops.assignToProject(pump.id, order.id);
    // Two open links remain, one to the project and one to its order. The ended link is not
    // counted, and it was neither reopened nor replaced.
    EXPECT_EQ(db.projectDeviceLinks().countWhere("linked_to IS NULL"), 2);
}

TEST_F(ProjectOperationsTest, UnassignEndsTheLinkAfterItsStart) {
    struct Case {
        const char* name;
        std::optional<Instant> from;
        Instant end;
        std::string at;
    };
    // The end is the current whole second or one second after the start, whichever is later. A
    // start at 11:00:00 gives 11:00:01. A link begun in this very second is ended at 09:30:16
    // without a refusal, unlike the removal of a device just installed.
    const Case cases[] = {
        {"started earlier: ends at the current whole second", makeUtcInstant(2024, 3, 1), kSecond,
         "2024-05-17T09:30:15.000Z"},
        {"no start: ends at the current whole second", std::nullopt, kSecond, "2024-05-17T09:30:15.000Z"},
        {"started in this second", kSecond, makeUtcInstant(2024, 5, 17, 9, 30, 16),
         "2024-05-17T09:30:16.000Z"},
        {"started ahead of this clock", makeUtcInstant(2024, 5, 17, 11, 0, 0),
         makeUtcInstant(2024, 5, 17, 11, 0, 1), "2024-05-17T11:00:01.000Z"},
    };
    const Project project = addProject("Стенд");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own device, so that the links do not meet on one pair.
        const Device pump = addDevice("Насос");
        const ProjectDeviceLink link = addLink(project.id, pump.id, c.from);

        const ProjectDeviceLink ended = ops.unassignFromProject(link.id);

        EXPECT_EQ(ended.linkedTo, c.end);
        EXPECT_EQ(ended.linkedFrom, c.from);
        // Records pile up over the passes, so the last one belongs to this case.
        const AuditLogData record = audits().back();
        EXPECT_EQ(record.entityId, link.id);
        EXPECT_EQ(record.operation, "update");
        // The audit record holds the shifted end, while its own time, checked below, stays at the
        // clock's second even when the end lies ahead of it.
        EXPECT_EQ(record.newValues, R"({"linked_to":")" + c.at + R"("})");
        EXPECT_EQ(record.oldValues, R"({"linked_to":null})");
        EXPECT_EQ(record.recordedAt, kSecond);
        const SyncOutboxData queued = outbox().back();
        EXPECT_EQ(queued.kind, "unassign_from_project");
        // The payload names only the link and not its project or device, so the link id is what
        // identifies the assignment.
        EXPECT_EQ(queued.payload,
                  filled(R"({"link_id":"$L","at":"$AT","actor_text":null})", {{"L", link.id}, {"AT", c.at}}));
    }
}

TEST_F(ProjectOperationsTest, UnassignRefusals) {
    const Project project = addProject("Стенд");
    const Device pump = addDevice("Насос 3");
    // A link that already has an end tells an ended assignment from an unknown one; the two get
    // different refusals.
    const ProjectDeviceLink ended =
        addLink(project.id, pump.id, makeUtcInstant(2024, 3, 1), makeUtcInstant(2024, 4, 1));
    const std::string before = snapshot();
    EXPECT_EQ(refusalOf([&] { ops.unassignFromProject("missing"); }), "Назначение не найдено");
    EXPECT_EQ(refusalOf([&] { ops.unassignFromProject(ended.id); }), "Назначение уже снято");
    // The second refusal must also leave the stored end as it was and not move it to the current
    // time.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace norvane
