// The files of a device and of its journal entries, and detaching a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "data/audit_writer.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "domain/attachment_queries.h"
#include "domain/operations_fixture.h"

namespace norvane {
namespace {

using test::filled;
using test::refusalOf;

using test::kSecond;

// The helpers write rows straight into the tables and return their ids, leaving no audit or outbox
// rows. The records a test finds there after a call to ops therefore come from that call. Ids are
// random, so expected results are written with the names registered here.
class AttachmentsTest : public test::OperationsTest {
  protected:
    AttachmentQueries queries{db};
    // Short names of the rows a test made, to write the expected rows out.
    std::map<std::string, std::string> names;

    // Files share one hash value and one storage key unless adjusted, so tests tell them apart by
    // id. Without a file name there is no MIME type either. The adjust callback runs last before
    // the insert and can override what was set.
    std::string addBlob(const std::string& name, const std::optional<std::string>& fileName,
                        const std::function<void(FileBlobsCompanion&)>& adjust = {}) {
        const std::string id = newUuid();
        auto row = FileBlobsCompanion::insert(id, std::string(64, 'a'), 1024, kSecond);
        row.originalFilename = fileName;
        row.mimeType = fileName ? mimeTypeOf(*fileName) : std::nullopt;
        row.storageKey = "blobs/" + std::string(64, 'a');
        row.availabilityStatus = std::string("available");
        if (adjust) adjust(row);
        db.fileBlobs().insert(row);
        names[id] = name;
        return id;
    }
    // The title repeats the short name. The device id is not checked here, so the caller passes an
    // existing device.
    std::string addEvent(const std::string& name, const std::string& deviceId,
                         const std::string& type = "note") {
        const std::string id = newUuid();
        auto row = DeviceEventsCompanion::insert(id, deviceId, type, kSecond);
        row.title = name;
        db.deviceEvents().insert(row);
        names[id] = name;
        return id;
    }
    // A link on one target; created at the hour and minute given, on the clock's day.
    std::string addLink(const std::string& name, const std::string& blobId, int hour, int minute,
                        const std::function<void(AttachmentLinksCompanion&)>& target) {
        // The row starts without a target, and the callback must set one before the insert. It may
        // add other rows of its own on the way, as the type and place links do.
        const std::string id = newUuid();
        auto row = AttachmentLinksCompanion::insert(id, blobId, makeUtcInstant(2024, 5, 17, hour, minute));
        target(row);
        db.attachmentLinks().insert(row);
        names[id] = name;
        return id;
    }
    std::string onDevice(const std::string& name, const std::string& blobId, const std::string& deviceId,
                         int hour = 8, int minute = 0) {
        // Only the device is set. A link on an entry, made by the next helper, carries no device
        // id, so its device has to be found through the entry.
        return addLink(name, blobId, hour, minute, [&](auto& row) { row.deviceId = deviceId; });
    }
    std::string onEvent(const std::string& name, const std::string& blobId, const std::string& eventId,
                        int hour = 8, int minute = 0) {
        return addLink(name, blobId, hour, minute, [&](auto& row) { row.eventId = eventId; });
    }
    // Sets the end time directly instead of calling detachAttachment, so the link looks detached
    // without an audit record or a queued operation.
    void detachStored(const std::string& linkId) {
        db.execute("UPDATE attachment_links SET removed_at = ? WHERE id = ?", params(kSecond, linkId));
    }
    // Without the file record: only synchronisation or an old file leaves such a link.
    template <class Body>
    void withoutForeignKeys(Body&& body) {
        db.execute("PRAGMA foreign_keys = OFF");
        body();
        db.execute("PRAGMA foreign_keys = ON");
    }

    // One line per attachment: link, target, entry (or "-"), file.
    std::vector<std::string> rows(const std::vector<Attachment>& attachments) {
        // The entry shows as "-" when the attachment carries no event, which is so for device
        // links and for results of ofEvent.
        std::vector<std::string> out;
        for (const auto& attachment : attachments) {
            out.push_back(names[attachment.link.id] + " " +
                          std::string(attachmentTargetText(attachment.target)) + " " +
                          (attachment.event ? names[attachment.event->id] : std::string("-")) + " " +
                          names[attachment.blob.id]);
        }
        return out;
    }
    AttachmentLink link(const std::string& id) {
        // The optional is dereferenced without a check, so the link must exist.
        return *db.attachmentLinks().selectOne("id = ?", params(id));
    }
    // Turns four tables into one text, row by row in rowid order. Two equal texts mean that no
    // link, file record, audit record or queued operation was added, removed or changed between
    // them.
    std::string linksAndJournal() {
        std::string out;
        for (const char* table : {"attachment_links", "file_blobs", "audit_log", "sync_outbox"}) {
            for (const auto& row : db.select(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                for (size_t i = 0; i < row.size(); ++i) out += table_detail::valueText(row.at(i)) + "|";
                out += "\n";
            }
        }
        return out;
    }
};

TEST_F(AttachmentsTest, OfDeviceListsTheDeviceAndItsEntriesByCreationTime) {
    const Device pump = addDevice("Насос 3");
    const Device valve = addDevice("Клапан");
    const std::string fault = addEvent("fault", pump.id, "fault");
    const std::string correction = addEvent("correction", pump.id, "correction");
    const std::string valveNote = addEvent("valve-note", valve.id);
    const std::string photo = addBlob("photo.jpg", "photo.jpg");
    const std::string manual = addBlob("manual.pdf", "manual.pdf");
    const std::string scan = addBlob("scan.png", "scan.png");

    // Stored as 10:00, 9:00 and 11:00 but expected as photo, manual, scan, so the order has to
    // come from the creation time and not from the order of storage.
    onDevice("L-manual", manual, pump.id, 10, 0);
    onEvent("L-photo", photo, fault, 9, 0);
    onEvent("L-scan", scan, correction, 11, 0);
    // From here on come links that must not show up for the pump: one detached, two of another
    // device, one on a type, one on a place and one without a file record. They are dated before
    // the expected ones.
    detachStored(onDevice("L-detached", scan, pump.id, 7, 0));
    onDevice("L-valve", photo, valve.id, 6, 0);
    onEvent("L-valve-note", photo, valveNote, 6, 0);
    addLink("L-type", photo, 6, 0, [&](auto& row) { row.deviceTypeId = addType("Насосы"); });
    addLink("L-place", photo, 6, 0, [&](auto& row) { row.locationId = addLocation("Цех 1"); });
    // The new id belongs to no file, so the link cannot be joined to a record and is left out of
    // the list.
    withoutForeignKeys([&] { onDevice("L-no-record", newUuid(), pump.id, 5, 0); });

    EXPECT_EQ(rows(queries.ofDevice(pump.id)), (std::vector<std::string>{
                                                   "L-photo AttachmentTarget.event fault photo.jpg",
                                                   "L-manual AttachmentTarget.device - manual.pdf",
                                                   "L-scan AttachmentTarget.event correction scan.png",
                                               }));
    // Both links were created at 6:00, so they keep the order in which they were stored.
    EXPECT_EQ(rows(queries.ofDevice(valve.id)),
              (std::vector<std::string>{
                  "L-valve AttachmentTarget.device - photo.jpg",
                  "L-valve-note AttachmentTarget.event valve-note photo.jpg",
              }));
    // A device without files and an id that does not exist both give an empty list, with no error
    // for the second.
    EXPECT_TRUE(queries.ofDevice(addDevice("Без файлов").id).empty());
    EXPECT_TRUE(queries.ofDevice("no-such-device").empty());
}

// The three links share 9:00 and have random ids, so storage order is all that can separate them.
// Device and entry links must be mixed in that order, not grouped by target.
TEST_F(AttachmentsTest, OfDeviceKeepsLinksOfTheSameSecondInTheOrderTheyWereStored) {
    const Device pump = addDevice("Насос 3");
    const std::string first = addBlob("first.jpg", "first.jpg");
    const std::string second = addBlob("second.jpg", "second.jpg");
    const std::string entry = addEvent("entry", pump.id);
    onEvent("L-1", first, entry, 9, 0);
    onDevice("L-2", second, pump.id, 9, 0);
    onEvent("L-3", second, entry, 9, 0);

    EXPECT_EQ(rows(queries.ofDevice(pump.id)), (std::vector<std::string>{
                                                   "L-1 AttachmentTarget.event entry first.jpg",
                                                   "L-2 AttachmentTarget.device - second.jpg",
                                                   "L-3 AttachmentTarget.event entry second.jpg",
                                               }));
}

TEST_F(AttachmentsTest, OfDeviceGivesTheWholeEntryOfEachFileAmongManyEntries) {
    const Device pump = addDevice("Насос 3");
    const Device valve = addDevice("Клапан");
    std::vector<std::string> entries;
    // Forty entries and only one with files, so matching files to entries by position instead of
    // by id would show at once.
    for (int i = 0; i < 40; ++i) entries.push_back(addEvent("entry-" + std::to_string(i), pump.id));
    // Fills two more columns, so an entry that was read only in part would differ from the stored
    // row below.
    db.execute("UPDATE device_events SET description = 'Течь у фланца', actor_text = 'Иванов' WHERE id = ?",
               params(entries[17]));
    const std::string valveEntry = addEvent("valve-entry", valve.id);
    const std::string photo = addBlob("photo.jpg", "photo.jpg");
    const std::string scan = addBlob("scan.png", "scan.png");
    onEvent("L-17", photo, entries[17], 9, 0);
    onEvent("L-17-again", scan, entries[17], 9, 30);
    onDevice("L-pump", scan, pump.id, 10, 0);
    // Earlier than the pump's links, so if it slipped into the pump's list it would stand first.
    onEvent("L-valve", scan, valveEntry, 8, 0);

    // A long history and few files, then a short history among more files: the links are found from
    // either side.
    const std::vector<Attachment> attachments = queries.ofDevice(pump.id);
    EXPECT_EQ(rows(attachments), (std::vector<std::string>{
                                     "L-17 AttachmentTarget.event entry-17 photo.jpg",
                                     "L-17-again AttachmentTarget.event entry-17 scan.png",
                                     "L-pump AttachmentTarget.device - scan.png",
                                 }));
    ASSERT_EQ(attachments.size(), 3u);
    const DeviceEvent stored = *db.deviceEvents().selectOne("id = ?", params(entries[17]));
    // Whole rows are compared, and the two links on one entry each carry it in full.
    EXPECT_EQ(attachments[0].event, stored);
    EXPECT_EQ(attachments[1].event, stored);
    EXPECT_EQ(attachments[0].event->description, std::optional<std::string>("Течь у фланца"));
    EXPECT_EQ(rows(queries.ofDevice(valve.id)),
              (std::vector<std::string>{"L-valve AttachmentTarget.event valve-entry scan.png"}));
}

TEST_F(AttachmentsTest, OfEventListsTheActiveFilesOfOneEntryWithoutItsRow) {
    const Device pump = addDevice("Насос 3");
    const std::string entry = addEvent("entry", pump.id);
    const std::string other = addEvent("other", pump.id);
    const std::string photo = addBlob("photo.jpg", "photo.jpg");
    const std::string scan = addBlob("scan.png", "scan.png");
    // The scan is stored first but dated an hour after the photo, so it comes second in the
    // result.
    onEvent("L-scan", scan, entry, 10, 0);
    onEvent("L-photo", photo, entry, 9, 0);
    detachStored(onEvent("L-detached", photo, entry, 8, 0));
    onEvent("L-other", photo, other, 8, 0);
    // A file on the device itself is not a file of its entry, although ofDevice would list both.
    onDevice("L-device", photo, pump.id, 8, 0);
    withoutForeignKeys([&] { onEvent("L-no-record", newUuid(), entry, 8, 0); });

    // The third word is "-" although the links do belong to an entry: the caller already has it,
    // so it is not loaded.
    EXPECT_EQ(rows(queries.ofEvent(entry)), (std::vector<std::string>{
                                                "L-photo AttachmentTarget.event - photo.jpg",
                                                "L-scan AttachmentTarget.event - scan.png",
                                            }));
    EXPECT_TRUE(queries.ofEvent(addEvent("empty", pump.id)).empty());
}

TEST_F(AttachmentsTest, ImageAndAvailability) {
    struct Case {
        std::optional<std::string> mimeType;
        std::optional<std::string> storageKey;
        std::string status;
        bool image;
        bool available;
    };
    const std::string key = "blobs/" + std::string(64, 'b');
    // An image needs a type that starts with "image/": the bare word "image" and
    // "application/image/png" both fail. Availability needs a storage key and the status
    // "available" together, so the second and third cases each lack one of them.
    const std::vector<Case> cases = {
        {"image/jpeg", key, "available", true, true},
        {"image/png", std::nullopt, "available", true, false},
        {"image/png", key, "metadata_only", true, false},
        {"application/pdf", key, "available", false, true},
        {std::nullopt, key, "available", false, true},
        {"application/image/png", key, "available", false, true},
        {"image", key, "available", false, true},
    };
    const Device pump = addDevice("Насос 3");
    for (const auto& c : cases) {
        const std::string blob = addBlob("file", "file", [&](FileBlobsCompanion& row) {
            row.mimeType = c.mimeType;
            row.storageKey = c.storageKey;
            row.availabilityStatus = c.status;
        });
        // Links pile up on the same pump from case to case, which is why the result is searched by
        // id and not taken by position.
        const std::string linkId = onDevice("L", blob, pump.id);
        const auto listed = queries.ofDevice(pump.id);
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const Attachment& a) { return a.link.id == linkId; });
        ASSERT_NE(found, listed.end());
        EXPECT_EQ(found->isImage(), c.image) << c.mimeType.value_or("none");
        EXPECT_EQ(found->isAvailable(), c.available) << c.mimeType.value_or("none") << " " << c.status;
    }
}

TEST_F(AttachmentsTest, DetachClosesTheLinkWithAuditAndPayload) {
    setActor("Петров П.");
    const Device pump = addDevice("Насос 3");
    const Device valve = addDevice("Клапан");
    const std::string entry = addEvent("entry", pump.id);
    const std::string photo = addBlob("photo", "фото «1».jpg");
    // The photo ends up with four links: this one, one on the valve, one on the pump and one
    // already detached.
    const std::string linkId = onEvent("L", photo, entry);
    onDevice("L-valve", photo, valve.id);
    onDevice("L-pump", photo, pump.id);
    detachStored(onEvent("L-old", photo, addEvent("older", pump.id)));

    // The result counts the links of the same file still active after the call. The valve and pump
    // links remain; the old detached one is not counted.
    EXPECT_EQ(ops.detachAttachment(linkId), 2);

    EXPECT_EQ(link(linkId).removedAt, kSecond);
    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entityKind, "attachment_links");
    EXPECT_EQ(records[0].entityId, linkId);
    EXPECT_EQ(records[0].operation, "update");
    EXPECT_EQ(records[0].changedFields, R"(["removed_at"])");
    // The JSON keeps the clock's microseconds, while the column holds whole seconds. That is why
    // the text has 09:30:15.123456 and the stored values are compared with kSecond.
    EXPECT_EQ(records[0].newValues, R"({"removed_at":"2024-05-17T09:30:15.123456Z"})");
    EXPECT_EQ(records[0].oldValues, R"({"removed_at":null})");
    EXPECT_EQ(records[0].actorText, "Петров П.");
    EXPECT_EQ(records[0].recordedAt, kSecond);

    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "detach_attachment");
    // The link itself has only an entry, yet the payload also names the pump, which is looked up
    // through that entry.
    EXPECT_EQ(
        queued[0].payload,
        filled(R"({"link_id":"$L","blob_id":"$B","device_id":"$D","event_id":"$E",)"
               R"("file_name":"фото «1».jpg","at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров П."})",
               {{"L", linkId}, {"B", photo}, {"D", pump.id}, {"E", entry}}));
    // The shared operation id ties the audit record to the queued operation.
    EXPECT_EQ(queued[0].operationId, records[0].operationId);
    // Detaching ends the link and leaves the file record, which other links still use.
    EXPECT_EQ(db.fileBlobs().countWhere("id = ?", params(photo)), 1);
    EXPECT_EQ(rows(queries.ofDevice(pump.id)),
              (std::vector<std::string>{"L-pump AttachmentTarget.device - photo"}));
    EXPECT_TRUE(queries.ofEvent(entry).empty());
}

TEST_F(AttachmentsTest, DetachOfADeviceFileWithoutItsRecordCarriesNullFileName) {
    const Device pump = addDevice("Насос 3");
    std::string linkId;
    const std::string blobId = newUuid();
    // The link points to a file id with no record, so there is no file name to report.
    withoutForeignKeys([&] { linkId = onDevice("L", blobId, pump.id); });
    // Here the record exists but has no file name. Both cases must put null in the payload.
    const std::string unnamed = onDevice("L-unnamed", addBlob("unnamed", std::nullopt), pump.id);

    // Neither file has another active link, so both calls give 0. A missing file record does not
    // prevent detaching.
    EXPECT_EQ(ops.detachAttachment(linkId), 0);
    EXPECT_EQ(ops.detachAttachment(unnamed), 0);

    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    // The event is null because the link is on the device, and the actor is null because this test
    // sets none.
    EXPECT_EQ(queued[0].payload,
              filled(R"({"link_id":"$L","blob_id":"$B","device_id":"$D","event_id":null,)"
                     R"("file_name":null,"at":"2024-05-17T09:30:15.123456Z","actor_text":null})",
                     {{"L", linkId}, {"B", blobId}, {"D", pump.id}}));
    EXPECT_NE(queued[1].payload.find(R"("event_id":null,"file_name":null,)"), std::string::npos)
        << queued[1].payload;
}

TEST_F(AttachmentsTest, DetachOfALinkMadeAfterTheClockEndsItWhenItWasMade) {
    const Device pump = addDevice("Насос 3");
    // Created at 9:31:00, 45 seconds after the clock's whole second.
    const std::string linkId =
        onDevice("L", addBlob("photo", "photo.jpg"), pump.id, 9, 31);  // clock: 9:30:15

    EXPECT_EQ(ops.detachAttachment(linkId), 0);

    // The later of the clock and the creation time is taken, so a link never ends before it began.
    // The payload and the audit values carry this time too, but the audit record itself is dated
    // by the clock.
    EXPECT_EQ(link(linkId).removedAt, makeUtcInstant(2024, 5, 17, 9, 31));
    ASSERT_EQ(audits().size(), 1u);
    EXPECT_EQ(audits()[0].newValues, R"({"removed_at":"2024-05-17T09:31:00.000Z"})");
    EXPECT_EQ(audits()[0].recordedAt, kSecond);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_NE(outbox()[0].payload.find(R"("at":"2024-05-17T09:31:00.000Z")"), std::string::npos)
        << outbox()[0].payload;
}

TEST_F(AttachmentsTest, DetachingTwiceWritesOnceAndCountsTheSame) {
    const Device pump = addDevice("Насос 3");
    const std::string photo = addBlob("photo", "photo.jpg");
    const std::string linkId = onDevice("L", photo, pump.id);
    // A second active link on another device, so the expected count is 1 both times and a repeat
    // that lost count would show.
    onDevice("L-2", photo, addDevice("Клапан").id);

    EXPECT_EQ(ops.detachAttachment(linkId), 1);
    const std::string after = linksAndJournal();
    // A repeated write would now give 9:35:15, so the unchanged removal time proves that nothing
    // was written.
    clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(ops.detachAttachment(linkId), 1);
    EXPECT_EQ(linksAndJournal(), after);
    EXPECT_EQ(link(linkId).removedAt, kSecond);

    // Once detached, the link stays so quietly even after its device went to the archive.
    db.execute("UPDATE devices SET archived_at = ? WHERE id = ?", params(kSecond, pump.id));
    // An active link of an archived device is refused, but this one is already detached, and that
    // is decided before the archive is looked at.
    EXPECT_EQ(ops.detachAttachment(linkId), 1);
    EXPECT_EQ(linksAndJournal(), after);
}

TEST_F(AttachmentsTest, DetachRefusalsLeaveEverythingAsItWas) {
    const Device pump = addDevice("Насос 3");
    const Device archived =
        addDevice("Насос старый", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    const std::string photo = addBlob("photo", "photo.jpg");
    const std::string archivedEntry = addEvent("archived-entry", archived.id);
    struct Case {
        std::string linkId;
        std::string refusal;
    };
    // The links are stored while this list is being built, so the snapshot below has to come after
    // it. A link whose entry does not exist leads to no device and gets the same refusal as a type
    // or place link. For an archived device the refusal is the same whether the link is on the
    // device or on its entry.
    const std::vector<Case> cases = {
        {"no-such-link", "Привязка файла не найдена"},
        {addLink("type", photo, 8, 0, [&](auto& row) { row.deviceTypeId = addType("Насосы"); }),
         "Привязки к типу и к месту здесь не открепляются"},
        {addLink("place", photo, 8, 0, [&](auto& row) { row.locationId = addLocation("Цех 1"); }),
         "Привязки к типу и к месту здесь не открепляются"},
        {onEvent("gone-entry", photo, newUuid()), "Привязки к типу и к месту здесь не открепляются"},
        {onDevice("gone-device", photo, newUuid()), "Экземпляр не найден"},
        {onDevice("archived", photo, archived.id),
         "«Насос старый» в архиве: сначала верните карточку из архива"},
        {onEvent("archived-entry", photo, archivedEntry),
         "«Насос старый» в архиве: сначала верните карточку из архива"},
    };
    onDevice("active", photo, pump.id);
    // Taken once for all cases: a refusal that wrote something would also make the later
    // comparisons fail.
    const std::string before = linksAndJournal();
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf([&] { ops.detachAttachment(c.linkId); }), c.refusal) << names[c.linkId];
        EXPECT_EQ(linksAndJournal(), before) << names[c.linkId];
    }
}

// The only link of a file: the file record and the saved content stay for the other devices' sake.
TEST_F(AttachmentsTest, DetachingTheOnlyLinkKeepsTheRecordAndTheStoredContent) {
    // A real store is used here because the helper addBlob makes records with no content behind
    // them.
    FileStore store(db, dir / "data", clock.clock());
    const Device pump = addDevice("Насос 3");
    const DeviceEvent entry = ops.addEntry(pump.id, newUuid(), true, QuickEntryKind::note, std::nullopt, "");
    const auto source = dir / "picked.jpg";
    // The temporary stream is closed at the end of this statement, so the three bytes are on disk
    // before attach reads the file.
    std::ofstream(source, std::ios::binary) << "abc";
    store.attach(entry.id, "picked.jpg", source);
    const auto attached = queries.ofEvent(entry.id);
    ASSERT_EQ(attached.size(), 1u);

    // Zero means that no active link to the file is left, and even then the record and the content
    // are kept.
    EXPECT_EQ(ops.detachAttachment(attached[0].link.id), 0);

    EXPECT_TRUE(queries.ofEvent(entry.id).empty());
    const auto blob = db.fileBlobs().selectOne("id = ?", params(attached[0].blob.id));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->availabilityStatus, "available");
    EXPECT_TRUE(std::filesystem::exists(store.fileOf(*blob)));
    // The link row is still there as well, only closed: a count without a condition includes
    // detached links.
    EXPECT_EQ(db.attachmentLinks().countWhere(), 1);
}

}  // namespace
}  // namespace norvane
