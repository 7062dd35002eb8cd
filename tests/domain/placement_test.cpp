// Installation, removal, move and replacement of devices in assemblies.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "domain/operations.h"
#include "domain/operations_fixture.h"
#include "domain/register_snapshot.h"

namespace norvane {
namespace {

using test::filled;
using test::kAt;
using test::refusalOf;

using test::kSecond;

// Runs install, remove, move and replace against a register filled for each test, and checks the
// returned membership together with the device event, audit records and outbox row written beside
// it. Starting memberships are stored directly as rows, so the events and the outbox hold only
// what the tested operations wrote. The clock stands at 09:30:15.123456 on 17 May 2024 until a
// test advances it: rows store the whole second, kSecond, while payloads usually carry the
// microseconds. Refusal tests take a snapshot before the call and compare it afterwards, so a
// half-finished move or replacement that left a trace would show up.
class PlacementTest : public test::OperationsTest {
  protected:
    // A current, exactly dated membership.
    AssemblyMembership place(const Device& parent, const Device& child, std::optional<std::string> slot = {},
                             Instant installedAt = makeUtcInstant(2024, 1, 10, 8, 0, 0)) {
        // Writes the row without going through ops.install, so no check runs and no event or
        // outbox row appears. That lets tests store states an installation would refuse, such as
        // loops or a placed archived device. The default start lies months before the test clock,
        // so a removal in the current second comes clearly after it.
        addMembership(parent.id, child.id, [&](AssemblyMembershipsCompanion& row) {
            row.slotLabel = slot;
            row.installedAt = installedAt;
            row.installedDatePrecision = std::string("exact");
        });
        // Reads the row back through the child, relying on a child having one open membership at a
        // time. The result is dereferenced unchecked, so the adjusted row must stay open.
        return *db.assemblyMemberships().selectOne("child_device_id = ? AND removed_at IS NULL",
                                                   params(child.id));
    }
    // Finds closed rows too, since it does not filter on removed_at; tests use it to read an old
    // membership after the operation has ended it. The id must exist, because the result is
    // dereferenced unchecked.
    AssemblyMembership membership(const std::string& id) {
        return *db.assemblyMemberships().selectOne("id = ?", params(id));
    }
    // Two equal snapshots around a refused call show that the refusal left the register as it was.
    std::string snapshot() { return test::registerSnapshot(db); }
};

TEST_F(PlacementTest, InstallWritesEventMembershipAuditAndPayload) {
    setActor("Смирнова А.");
    const Device rack = addDevice("Стойка 1");
    const Device board = addDevice("Плата 7");

    // The blanks around the label are deliberate: the row, the event details, the audit record and
    // the payload must all carry the trimmed "A1".
    const AssemblyMembership m = ops.install(board.id, rack.id, "  A1 ");

    EXPECT_EQ(m.parentDeviceId, rack.id);
    EXPECT_EQ(m.childDeviceId, board.id);
    EXPECT_EQ(m.slotLabel, "A1");
    // The row keeps the whole second 09:30:15, while the payload and the audit record below carry
    // the same moment as 09:30:15.123456.
    EXPECT_EQ(m.installedAt, kSecond);
    EXPECT_EQ(m.installedDatePrecision, "exact");
    EXPECT_TRUE(m.isVerified);
    EXPECT_FALSE(m.removedAt);
    // An open membership already has a removal precision, "unknown". The missing removal time and
    // the false removed flag are what mark it as current, not this field.
    EXPECT_EQ(m.removedDatePrecision, "unknown");
    EXPECT_FALSE(m.isRemoved);
    EXPECT_EQ(m.sourceKind, "manual");
    EXPECT_FALSE(m.removeEventId);

    const auto written = events();
    ASSERT_EQ(written.size(), 1u);
    const DeviceEvent& event = written[0];
    // The membership points at its event, so the event has to exist with this id by the time the
    // row is stored.
    EXPECT_EQ(m.installEventId, event.id);
    EXPECT_EQ(event.deviceId, board.id);
    EXPECT_EQ(event.eventType, "install");
    EXPECT_EQ(event.title, "Установка в сборку");
    EXPECT_EQ(event.detailsJson, filled(R"({"parent_device_id":"$R","slot_label":"A1"})", {{"R", rack.id}}));
    EXPECT_EQ(event.occurredAt, kSecond);
    EXPECT_EQ(event.occurredDatePrecision, "exact");
    EXPECT_EQ(event.actorText, "Смирнова А.");

    // One installation queues one outbox row, although it writes both an event and a membership.
    // The payload names both ids.
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "install");
    EXPECT_EQ(
        queued[0].payload,
        filled(R"({"membership_id":"$M","parent_device_id":"$R","child_device_id":"$B","slot_label":"A1",)"
               R"("at":"2024-05-17T09:30:15.123456Z","event_id":"$E","actor_text":"Смирнова А."})",
               {{"M", m.id}, {"R", rack.id}, {"B", board.id}, {"E", event.id}}));

    // The order matters to the indexes below: the event is audited first, then the membership that
    // refers to it.
    const auto records = audits();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].entityKind, "device_events");
    EXPECT_EQ(records[1].entityKind, "assembly_memberships");
    EXPECT_EQ(records[1].entityId, m.id);
    EXPECT_EQ(records[1].operation, "insert");
    EXPECT_EQ(records[1].newValues,
              filled(R"({"parent_device_id":"$R","child_device_id":"$B","slot_label":"A1",)"
                     R"("installed_at":"2024-05-17T09:30:15.123456Z"})",
                     {{"R", rack.id}, {"B", board.id}}));
    // An insert has no earlier state, which is recorded as an empty object and not as null values
    // for each key.
    EXPECT_EQ(records[1].oldValues, "{}");
    for (const auto& record : records) {
        // Both audit records share the operation id of the outbox row, which ties the local
        // history to the queued change.
        EXPECT_EQ(record.operationId, queued[0].operationId);
        EXPECT_EQ(record.actorText, "Смирнова А.");
        EXPECT_EQ(record.recordedAt, kSecond);
    }
}

TEST_F(PlacementTest, InstallStoresNoLabelForABlankOne) {
    const Device rack = addDevice("Стойка");
    // A label of blanks only and an absent label must end up the same: no label at all, not an
    // empty string.
    for (const std::optional<std::string>& label :
         {std::optional<std::string>(" \t "), std::optional<std::string>()}) {
        // Each pass needs its own board, because the first one stays installed. The second
        // unlabelled board is accepted in the same rack, so places without a label do not compete.
        const Device board = addDevice("Плата");
        const AssemblyMembership m = ops.install(board.id, rack.id, label);
        EXPECT_FALSE(m.slotLabel);
        const auto event = *ops.findEvent(*m.installEventId);
        // The event details leave the key out when there is no label, whereas the payload checked
        // next keeps it with an explicit null. Readers of the two formats must expect different
        // shapes.
        EXPECT_EQ(event.detailsJson, filled(R"({"parent_device_id":"$R"})", {{"R", rack.id}}));
        EXPECT_NE(outbox().back().payload.find(R"("slot_label":null)"), std::string::npos);
    }
}

TEST_F(PlacementTest, InstallRefusalsLeaveNothingWritten) {
    const Device rack = addDevice("Стойка 1");
    const Device other = addDevice("Стойка 2");
    const Device board = addDevice("Плата 7");
    const Device placed = addDevice("Плата 8");
    // Gives the last case a child that is already standing in another rack.
    place(other, placed);
    const Device archived = addDevice("Блок старый", [](DevicesCompanion& row) { row.archivedAt = kSecond; });

    struct Case {
        const char* name;
        std::string child;
        std::string parent;
        std::string refusal;
    };
    // The first case uses one unknown id for both sides. Were existence checked first, it would
    // answer that the device is not found, so the wording proves that the comparison of the two
    // ids comes earlier.
    const Case cases[] = {
        {"into itself, checked before existence", "missing", "missing",
         "Экземпляр нельзя установить в самого себя"},
        {"missing parent", board.id, "missing", "Экземпляр не найден"},
        {"missing child", "missing", rack.id, "Экземпляр не найден"},
        {"archived parent", board.id, archived.id,
         "«Блок старый» в архиве: сначала верните карточку из архива"},
        {"archived child", archived.id, rack.id,
         "«Блок старый» в архиве: сначала верните карточку из архива"},
        {"child installed elsewhere", placed.id, rack.id,
         "«Плата 8» уже установлен в «Стойка 2»: сначала снимите его или используйте замену"},
    };
    // One snapshot serves all cases, since each of them is refused and must leave the register
    // unchanged.
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.install(c.child, c.parent, std::nullopt); }), c.refusal);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(PlacementTest, CycleCheckRefusesAParentThatStandsBelowTheChild) {
    const Device a = addDevice("Шкаф A");
    const Device b = addDevice("Блок B");
    const Device c = addDevice("Плата C");
    // Builds a chain in which A holds B and B holds C, so A stands one step above B and two steps
    // above C.
    place(a, b);
    place(b, c);
    const std::string before = snapshot();

    // Walking up from the chosen parent B meets the child A at the first step.
    EXPECT_EQ(refusalOf([&] { ops.install(a.id, b.id, std::nullopt); }),
              "«Шкаф A» уже содержит «Блок B» выше по цепочке сборок: установка замкнула бы сборку на себя");
    // From C the walk passes B before it meets A. The message names the child and the chosen
    // parent, not the device in between.
    EXPECT_EQ(refusalOf([&] { ops.install(a.id, c.id, std::nullopt); }),
              "«Шкаф A» уже содержит «Плата C» выше по цепочке сборок: установка замкнула бы сборку на себя");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PlacementTest, CycleCheckEndsOnAStoredLoopAndOnAVeryDeepChain) {
    // A loop that only synchronised data can hold: A in B and B in A.
    const Device a = addDevice("A");
    const Device b = addDevice("B");
    // Each call puts its second argument into its first: this one puts A into B, the next puts B
    // into A. Only direct row writes make this possible here, as an installation would refuse the
    // second step.
    place(b, a);
    place(a, b);
    const Device c = addDevice("C");
    // From A the parents run B, A, B and so on without ever reaching C. The walk has to end by
    // itself, and since the child was not met the installation is accepted.
    EXPECT_EQ(ops.install(c.id, a.id, std::nullopt).parentDeviceId, a.id);

    // 150 devices, each inside the next: the walk stops after 100 steps and the installation goes ahead.
    std::vector<Device> chain;
    for (int i = 0; i < 150; ++i) chain.push_back(addDevice("Звено " + std::to_string(i)));
    // Element i + 1 becomes the parent of element i, so chain[0] is the innermost device and
    // chain[149] the outermost, joined by 149 memberships.
    for (size_t i = 0; i + 1 < chain.size(); ++i) place(chain[i + 1], chain[i]);
    const Device d = addDevice("D");
    // Starts at the innermost link, with 149 parents above it, so the limit is reached before the
    // top. D stands nowhere in the chain.
    EXPECT_EQ(ops.install(d.id, chain[0].id, std::nullopt).parentDeviceId, chain[0].id);
}

TEST_F(PlacementTest, CycleWalkLooksAHundredParentsUp) {
    // Each link stands inside the next; installing the top into the bottom closes a loop the walk must see
    // within its limit of 100 lookups, and no further.
    auto chainOf = [&](int length) {
        // The front of the returned vector is the innermost device and the back is the top, which
        // has no parent.
        std::vector<Device> chain;
        for (int i = 0; i < length; ++i) chain.push_back(addDevice("Звено " + std::to_string(i)));
        for (int i = 0; i + 1 < length; ++i) place(chain[i + 1], chain[i]);
        return chain;
    };
    // The links are numbered 0 to 100. Starting from link 0, lookup k finds link k, so the 100th
    // lookup finds link 100, which is the device being installed.
    const auto reached = chainOf(101);  // the top is met at the 100th lookup
    EXPECT_EQ(
        refusalOf([&] { ops.install(reached.back().id, reached.front().id, std::nullopt); }),
        "«Звено 100» уже содержит «Звено 0» выше по цепочке сборок: установка замкнула бы сборку на себя");
    // Here the top is link 101, one step past the last lookup, so the call is accepted. Together
    // the two lengths pin the limit from both sides: raising or lowering it by one fails one of
    // the checks.
    const auto beyond = chainOf(102);  // the top would be met at the 101st
    EXPECT_EQ(ops.install(beyond.back().id, beyond.front().id, std::nullopt).parentDeviceId,
              beyond.front().id);
}

TEST_F(PlacementTest, ALoopIsReportedBeforeAnOccupiedSlot) {
    const Device a = addDevice("Шкаф A");
    const Device b = addDevice("Блок B");
    // Both reasons for a refusal hold at once: A already holds B, and slot A1 of B is taken by the
    // next board. The expected text shows which check speaks first.
    place(a, b);
    place(b, addDevice("Плата C"), "A1");
    EXPECT_EQ(refusalOf([&] { ops.install(a.id, b.id, std::string("A1")); }),
              "«Шкаф A» уже содержит «Блок B» выше по цепочке сборок: установка замкнула бы сборку на себя");
}

TEST_F(PlacementTest, SlotIsOccupiedOnlyByACurrentMembershipWithTheSameTrimmedLabel) {
    struct Case {
        const char* name;
        std::optional<std::string> label;
        bool occupied;
    };
    // A slot counts as taken only if its membership is confirmed, not removed, and has the same
    // label after trimming. Letter case is significant, so "a1" is free beside "A1", and no label
    // means no slot to compete for.
    const Case cases[] = {
        {"equal to a stored label that has blanks around it", "A1", true},
        {"equal after trimming the new label", " A1\t", true},
        {"different letter case", "a1", false},
        {"label of a removed membership", "B2", false},
        {"label of an unconfirmed membership", "C3", false},
        {"label of a membership removed without date", "D4", false},
        {"no label", std::nullopt, false},
    };
    // Every pass builds a fresh rack and fresh boards, because the accepted cases leave a board
    // installed that would disturb the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Device rack = addDevice("Стойка");
        // The stored label keeps its blanks, since this row is written directly. A match with "A1"
        // therefore requires trimming the stored side as well as the new one.
        place(rack, addDevice("Плата X"), " A1 ");
        addMembership(rack.id, addDevice("Плата Y").id, [](AssemblyMembershipsCompanion& row) {
            row.slotLabel = std::string("B2");
            // This membership ended in the past with a known date, which frees B2 again.
            row.removedAt = makeUtcInstant(2024, 2, 1);
            row.removedDatePrecision = std::string("day");
        });
        addMembership(rack.id, addDevice("Плата Z").id, [](AssemblyMembershipsCompanion& row) {
            row.slotLabel = std::string("C3");
            // The row has no removal time, yet being unconfirmed is enough to keep it from holding
            // C3.
            row.isVerified = false;
        });
        addMembership(rack.id, addDevice("Плата W").id, [](AssemblyMembershipsCompanion& row) {
            row.slotLabel = std::string("D4");
            // Removed at an unknown time: removedAt stays empty and only this flag tells. A check
            // that looked at removedAt alone would treat D4 as taken.
            row.isRemoved = true;
        });
        const Device board = addDevice("Плата новая");
        const std::string before = snapshot();

        // An accepted call yields an empty string, which the else branch relies on.
        const std::string refusal = refusalOf([&] { ops.install(board.id, rack.id, c.label); });
        if (c.occupied) {
            // The text quotes the label trimmed, as «A1», even though the stored form and the
            // second case both have blanks around it.
            EXPECT_EQ(
                refusal,
                "Место «A1» в «Стойка» занято: там стоит «Плата X». Снимите его или используйте замену");
            EXPECT_EQ(snapshot(), before);
        } else {
            EXPECT_EQ(refusal, "");
        }
    }
}

TEST_F(PlacementTest, RemoveClosesTheMembershipWithEventAuditAndPayload) {
    const Device rack = addDevice("Стойка 1");
    const Device board = addDevice("Плата 7");
    const AssemblyMembership placed = place(rack, board, "A1");

    // Only the child is given; the membership to close is found as its current one.
    const AssemblyMembership closed = ops.remove(board.id);

    EXPECT_EQ(closed.id, placed.id);
    EXPECT_EQ(closed.removedAt, kSecond);
    EXPECT_EQ(closed.removedDatePrecision, "exact");
    // Closing adds the end to the existing row and leaves its start and label alone, so the
    // history of the place survives.
    EXPECT_EQ(closed.installedAt, placed.installedAt);
    EXPECT_EQ(closed.slotLabel, "A1");
    // The returned object must match the stored row in full, so callers need not read it again.
    EXPECT_EQ(closed, membership(placed.id));

    const DeviceEvent event = events().at(0);
    EXPECT_EQ(closed.removeEventId, event.id);
    EXPECT_EQ(event.eventType, "remove");
    EXPECT_EQ(event.title, "Снятие из сборки");
    // The removal event names only the parent left behind; unlike the installation event, it does
    // not mention the slot.
    EXPECT_EQ(event.detailsJson, filled(R"({"parent_device_id":"$R"})", {{"R", rack.id}}));
    EXPECT_EQ(event.occurredAt, kSecond);

    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "remove");
    EXPECT_EQ(queued[0].payload,
              filled(R"({"membership_id":"$M","child_device_id":"$B","parent_device_id":"$R",)"
                     R"("at":"2024-05-17T09:30:15.123456Z","event_id":"$E","actor_text":null})",
                     {{"M", placed.id}, {"R", rack.id}, {"B", board.id}, {"E", event.id}}));

    const auto records = audits();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].entityKind, "assembly_memberships");
    EXPECT_EQ(records[1].entityId, placed.id);
    EXPECT_EQ(records[1].operation, "update");
    // The audit record lists only the removal time, although the update also sets the removal
    // event and the date precision.
    EXPECT_EQ(records[1].changedFields, R"(["removed_at"])");
    EXPECT_EQ(records[1].newValues, R"({"removed_at":"2024-05-17T09:30:15.123456Z"})");
    // The old value is an explicit null, unlike the empty object recorded for an insert.
    EXPECT_EQ(records[1].oldValues, R"({"removed_at":null})");
    EXPECT_EQ(records[1].operationId, queued[0].operationId);
}

TEST_F(PlacementTest, RemoveInTheSecondOfInstallationIsRefusedAndASecondLaterAccepted) {
    const Device rack = addDevice("Стойка");
    const Device board = addDevice("Плата");
    // Uses the real installation so that the start is taken from the clock: 09:30:15.123456 is
    // stored as 09:30:15.
    ops.install(board.id, rack.id, std::nullopt);
    const std::string before = snapshot();

    clock.advance(std::chrono::microseconds(800000));  // 09:30:15.923456, the same second
    // Whole seconds are compared. 15.923456 also falls in second 15, so the end would equal the
    // start and the membership would have no length.
    EXPECT_EQ(refusalOf([&] { ops.remove(board.id); }),
              "Снятие не может совпадать с установкой или быть раньше неё: экземпляр установлен только что, "
              "повторите через секунду");
    EXPECT_EQ(snapshot(), before);

    clock.advance(std::chrono::microseconds(100000));  // 09:30:16.023456
    // The clock has moved only 0.9 seconds since the installation, yet the removal is accepted:
    // what counts is reaching second 16, not a full second having passed.
    EXPECT_EQ(ops.remove(board.id).removedAt, makeUtcInstant(2024, 5, 17, 9, 30, 16));
}

TEST_F(PlacementTest, RemoveOfAnInstallationDatedAheadOfTheClockEndsItASecondAfterItsStart) {
    const Device rack = addDevice("Стойка");
    const Device board = addDevice("Плата");
    // The start is 09:35:00, almost five minutes ahead of the clock, so the current time cannot
    // serve as the end.
    const AssemblyMembership placed = place(rack, board, std::nullopt, makeUtcInstant(2024, 5, 17, 9, 35, 0));

    const AssemblyMembership closed = ops.remove(board.id);

    // The end is the start plus one second: 09:35:00 becomes 09:35:01. This differs from a start
    // in the current second, which is refused with a request to retry.
    const Instant end = makeUtcInstant(2024, 5, 17, 9, 35, 1);
    EXPECT_EQ(closed.removedAt, end);
    const DeviceEvent event = *ops.findEvent(*closed.removeEventId);
    EXPECT_EQ(event.occurredAt, end);
    // The event occurs at the shifted end but is recorded at the real clock time, so the two
    // fields differ here.
    EXPECT_EQ(event.recordedAt, kSecond);
    // The shifted time is computed from a whole second, so it is written with .000 and not with
    // the clock's microseconds. The payload below must carry the same text.
    EXPECT_EQ(audits().back().newValues, R"({"removed_at":"2024-05-17T09:35:01.000Z"})");
    EXPECT_EQ(outbox().back().payload,
              filled(R"({"membership_id":"$M","child_device_id":"$B","parent_device_id":"$R",)"
                     R"("at":"2024-05-17T09:35:01.000Z","event_id":"$E","actor_text":null})",
                     {{"M", placed.id}, {"R", rack.id}, {"B", board.id}, {"E", event.id}}));
}

TEST_F(PlacementTest, RemoveRefusals) {
    const Device loose = addDevice("Плата без места");
    const Device rack = addDevice("Стойка");
    const Device archived =
        addDevice("Плата в архиве", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    // The archived board is really installed, so its refusal must come from the archive state and
    // not from a missing membership.
    place(rack, archived);
    const std::string before = snapshot();

    EXPECT_EQ(refusalOf([&] { ops.remove("missing"); }), "Экземпляр не найден");
    // The same situation in a move gets a longer text that points to installation; here the
    // sentence ends without advice.
    EXPECT_EQ(refusalOf([&] { ops.remove(loose.id); }), "«Плата без места» сейчас ни в чём не установлен");
    EXPECT_EQ(refusalOf([&] { ops.remove(archived.id); }),
              "«Плата в архиве» в архиве: сначала верните карточку из архива");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PlacementTest, MoveWritesARemovalAndAnInstallationWithAnOperationIdEach) {
    setActor("Орлов");
    const Device from = addDevice("Стойка 1");
    const Device to = addDevice("Стойка 2");
    const Device board = addDevice("Плата 7");
    const AssemblyMembership old = place(from, board, "A1");

    const AssemblyMembership moved = ops.move(board.id, to.id, " B2 ");

    const AssemblyMembership closed = membership(old.id);
    EXPECT_EQ(closed.removedAt, kSecond);
    // The new membership begins exactly when the old one ends, leaving neither a gap nor an
    // overlap in the history.
    EXPECT_EQ(moved.installedAt, closed.removedAt);
    EXPECT_EQ(moved.parentDeviceId, to.id);
    EXPECT_EQ(moved.slotLabel, "B2");

    const auto written = events();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].id, closed.removeEventId);
    // Each event names the other side of the move: the removal says where the device goes, and the
    // installation below says where it came from.
    EXPECT_EQ(written[0].detailsJson, filled(R"({"parent_device_id":"$F","move_to_device_id":"$T"})",
                                             {{"F", from.id}, {"T", to.id}}));
    EXPECT_EQ(written[1].id, moved.installEventId);
    EXPECT_EQ(written[1].detailsJson,
              filled(R"({"parent_device_id":"$T","slot_label":"B2","from_parent_device_id":"$F"})",
                     {{"F", from.id}, {"T", to.id}}));

    const auto queued = outbox();
    // A move has no kind of its own in the outbox. It is queued as a removal followed by an
    // installation, in that order, since the device must leave its old place before it takes the
    // new one.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].kind, "remove");
    EXPECT_EQ(queued[0].payload,
              filled(R"({"membership_id":"$O","child_device_id":"$B","parent_device_id":"$F",)"
                     R"("at":"2024-05-17T09:30:15.123456Z","event_id":"$E1","actor_text":"Орлов"})",
                     {{"O", old.id}, {"B", board.id}, {"F", from.id}, {"E1", written[0].id}}));
    EXPECT_EQ(queued[1].kind, "install");
    EXPECT_EQ(
        queued[1].payload,
        filled(R"({"membership_id":"$N","parent_device_id":"$T","child_device_id":"$B","slot_label":"B2",)"
               R"("at":"2024-05-17T09:30:15.123456Z","event_id":"$E2","actor_text":"Орлов"})",
               {{"N", moved.id}, {"B", board.id}, {"T", to.id}, {"E2", written[1].id}}));
    // The halves are separate operations for the queue, although a refusal of either one leaves
    // nothing of both.
    EXPECT_NE(queued[0].operationId, queued[1].operationId);

    // Event and membership records of each half carry the id of that half's outbox row.
    const auto records = audits();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].entityId, written[0].id);
    EXPECT_EQ(records[1].entityId, old.id);
    EXPECT_EQ(records[2].entityId, written[1].id);
    EXPECT_EQ(records[3].entityId, moved.id);
    EXPECT_EQ(records[0].operationId, queued[0].operationId);
    EXPECT_EQ(records[1].operationId, queued[0].operationId);
    EXPECT_EQ(records[2].operationId, queued[1].operationId);
    EXPECT_EQ(records[3].operationId, queued[1].operationId);
}

TEST_F(PlacementTest, MoveWithinTheSameParentToAnotherSlot) {
    const Device rack = addDevice("Стойка");
    const Device board = addDevice("Плата");
    place(rack, board, "A1");

    // Staying in the same parent still counts as a move when the label differs, and it is written
    // in full as a removal and an installation.
    EXPECT_EQ(ops.move(board.id, rack.id, "A2").slotLabel, "A2");
    EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(PlacementTest, MoveOfAnInstallationDatedAheadStartsTheNewOneWhenTheOldEnds) {
    const Device from = addDevice("Стойка 1");
    const Device to = addDevice("Стойка 2");
    const Device board = addDevice("Плата");
    // The old start, 10:00:00, is ahead of the clock, so its end becomes 10:00:01 and not the
    // current second.
    const AssemblyMembership old = place(from, board, std::nullopt, makeUtcInstant(2024, 5, 17, 10, 0, 0));

    const AssemblyMembership moved = ops.move(board.id, to.id, std::nullopt);

    const Instant end = makeUtcInstant(2024, 5, 17, 10, 0, 1);
    EXPECT_EQ(membership(old.id).removedAt, end);
    // The installation takes the shifted end of the old membership. Using the clock's 09:30:15
    // would place the new stay before the old one.
    EXPECT_EQ(moved.installedAt, end);
    // Both queued halves must carry the shifted time, not only the removal.
    for (const auto& row : outbox()) {
        EXPECT_NE(row.payload.find(R"("at":"2024-05-17T10:00:01.000Z")"), std::string::npos) << row.payload;
    }
}

TEST_F(PlacementTest, MoveRefusedAtAnyStepLeavesNothingOfItsRemoval) {
    const Device rack = addDevice("Стойка 1");
    const Device full = addDevice("Стойка 2");
    const Device board = addDevice("Плата 7");
    const Device inner = addDevice("Модуль");
    const Device loose = addDevice("Плата без места");
    const Device archived =
        addDevice("Плата в архиве", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    place(rack, board, "A1");
    // Puts the module inside the board that will be moved, which sets up the loop case.
    place(board, inner);
    place(full, addDevice("Плата 9"), "B2");
    place(rack, archived, "A3");

    struct Case {
        const char* name;
        std::string child;
        std::string parent;
        std::optional<std::string> label;
        std::string refusal;
    };
    // The first case passes " A1 " for a board standing at "A1", so the comparison uses the
    // trimmed label. The loop, occupied slot and missing device cases concern the new place, while
    // the archived child already fails the removal half.
    const Case cases[] = {
        {"same parent, same label", board.id, rack.id, " A1 ", "«Плата 7» уже стоит здесь на этом месте"},
        {"not installed", loose.id, rack.id, std::nullopt,
         "«Плата без места» сейчас ни в чём не установлен: используйте «Установить»"},
        {"missing child", "missing", rack.id, std::nullopt, "Экземпляр не найден"},
        {"archived child, from the removal", archived.id, full.id, std::nullopt,
         "«Плата в архиве» в архиве: сначала верните карточку из архива"},
        {"into a device that stands inside it", board.id, inner.id, std::nullopt,
         "«Плата 7» уже содержит «Модуль» выше по цепочке сборок: установка замкнула бы сборку на себя"},
        {"into an occupied slot", board.id, full.id, "B2",
         "Место «B2» в «Стойка 2» занято: там стоит «Плата 9». Снимите его или используйте замену"},
        {"into a missing device", board.id, "missing", std::nullopt, "Экземпляр не найден"},
    };
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.move(c.child, c.parent, c.label); }), c.refusal);
        // The board must still stand in its old rack after a failure at the new place. This also
        // lets the next case start from the same state.
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(PlacementTest, MoveWithoutALabelToTheSameUnlabelledPlaceIsRefused) {
    const Device rack = addDevice("Стойка");
    const Device board = addDevice("Плата");
    place(rack, board);
    // The stored label is absent and the given one is blank. Both mean no label, so nothing would
    // change and the move is refused.
    EXPECT_EQ(refusalOf([&] { ops.move(board.id, rack.id, "   "); }),
              "«Плата» уже стоит здесь на этом месте");
}

TEST_F(PlacementTest, ReplaceTakesOverTheSlotInOneOperation) {
    setActor("Орлов");
    const Device rack = addDevice("Стойка 1");
    const Device oldBoard = addDevice("Плата старая");
    const Device newBoard = addDevice("Плата новая");
    const AssemblyMembership old = place(rack, oldBoard, "A1");

    // The closed membership comes first in the returned pair and the new one second. Only the two
    // devices are passed in, the new one first, so the order of arguments is the reverse of that
    // of the results.
    const auto [closed, fresh] = ops.replace(newBoard.id, oldBoard.id);

    EXPECT_EQ(closed.id, old.id);
    EXPECT_EQ(closed.removedAt, kSecond);
    // The parent and the slot are taken from the membership being closed; the caller does not give
    // them.
    EXPECT_EQ(fresh.parentDeviceId, rack.id);
    EXPECT_EQ(fresh.childDeviceId, newBoard.id);
    EXPECT_EQ(fresh.slotLabel, "A1");
    EXPECT_EQ(fresh.installedAt, kSecond);

    // Both events end with this same fragment, so either of them alone tells which device replaced
    // which.
    const std::string replacement = filled(R"("replacement":{"old_device_id":"$O","new_device_id":"$N"})",
                                           {{"O", oldBoard.id}, {"N", newBoard.id}});
    const auto written = events();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].detailsJson,
              filled(R"({"parent_device_id":"$R",)", {{"R", rack.id}}) + replacement + "}");
    EXPECT_EQ(written[1].detailsJson,
              filled(R"({"parent_device_id":"$R","slot_label":"A1",)", {{"R", rack.id}}) + replacement + "}");

    const auto queued = outbox();
    // Unlike a move, a replacement is queued as a single row that carries both membership ids and
    // both event ids.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "replace");
    // The key child_device_id repeats the old device, not the new one, and the name of the new
    // device is sent along as well.
    EXPECT_EQ(queued[0].payload,
              filled(R"({"old_membership_id":"$MOLD","new_membership_id":"$MNEW","parent_device_id":"$RACK",)"
                     R"("old_child_device_id":"$OLD","new_child_device_id":"$NEW","child_device_id":"$OLD",)"
                     R"("slot_label":"A1","at":"2024-05-17T09:30:15.123456Z","remove_event_id":"$EVREM",)"
                     R"("install_event_id":"$EVINS","new_child_name":"Плата новая","actor_text":"Орлов"})",
                     {{"MOLD", old.id},
                      {"MNEW", fresh.id},
                      {"RACK", rack.id},
                      {"OLD", oldBoard.id},
                      {"NEW", newBoard.id},
                      {"EVREM", written[0].id},
                      {"EVINS", written[1].id}}));
    const auto records = audits();
    ASSERT_EQ(records.size(), 4u);
    // Two events and two memberships are audited under one operation id, whereas a move splits its
    // four records between two.
    for (const auto& record : records) EXPECT_EQ(record.operationId, queued[0].operationId);
}

TEST_F(PlacementTest, ReplaceRefusedHalfWayLeavesNothingOfItsRemoval) {
    const Device rack = addDevice("Стойка 1");
    const Device other = addDevice("Стойка 2");
    const Device oldBoard = addDevice("Плата старая");
    const Device elsewhere = addDevice("Плата чужая");
    const Device archived =
        addDevice("Плата в архиве", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    const Device loose = addDevice("Плата без места");
    const Device spare = addDevice("Плата запасная");
    place(rack, oldBoard, "A1");
    place(other, elsewhere);
    // The rack stands inside the spare, so the spare cannot go into the rack.
    place(spare, rack);

    struct Case {
        const char* name;
        std::string newChild;
        std::string oldChild;
        std::string refusal;
    };
    // The third case installs the spare, which also holds the rack, but stops earlier because the
    // old device has no place. In the last case the old board does have one, and walking up from
    // its rack meets the spare.
    const Case cases[] = {
        {"by itself", oldBoard.id, oldBoard.id, "Нельзя заменить экземпляр на самого себя"},
        {"missing new child", "missing", oldBoard.id, "Экземпляр не найден"},
        {"old child not installed", spare.id, loose.id, "«Плата без места» сейчас ни в чём не установлен"},
        {"new child installed elsewhere", elsewhere.id, oldBoard.id,
         "«Плата чужая» уже установлен в «Стойка 2»: сначала снимите его или используйте замену"},
        {"new child archived", archived.id, oldBoard.id,
         "«Плата в архиве» в архиве: сначала верните карточку из архива"},
        {"new child holds the assembly", spare.id, oldBoard.id,
         "«Плата запасная» уже содержит «Стойка 1» выше по цепочке сборок: установка замкнула бы сборку на "
         "себя"},
    };
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.replace(c.newChild, c.oldChild); }), c.refusal);
        // The old board must still be in its slot, even when the refusal concerns the new device.
        EXPECT_EQ(snapshot(), before);
    }
}

}  // namespace
}  // namespace norvane
