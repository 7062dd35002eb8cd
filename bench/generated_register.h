/*
 * Fills a fresh database with a synthetic register through raw SQL, then reads back the devices
 * and projects worth measuring. registerFile decides by a version stored in the file whether to
 * generate again, and runs the Generator if so. The Generator works in stages inside one
 * transaction, and each later stage draws on the id lists that earlier ones left in its fields.
 * All stages share one random engine, so adding, removing or moving a single draw changes what
 * follows it. picksOf and registerShape need no Generator: they query any open register.
 */
#pragma once

// The generated benchmark register: 100,000 devices (4,973 archived) of 301 types with 184,330 identifiers,
// 50,000 memberships (36,024 current, in 4,750 trees up to 6 levels deep, with loops and a 14-deep chain),
// about 1,000,000 events (per-device counts Pareto-distributed, 5% corrections), 50 projects with 151 orders
// and 5,000 links, and 51,000 outbox rows of which 1,000 are unconfirmed. The clock stands at
// 2026-12-15T12:00:00Z. Deterministic: the same seed gives the same register.
//
// The register is written once to the temporary folder and reused while its generator version stays.

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "raw_statement.h"

namespace norvane::bench::generated {

// Ages and dates are counted back from this fixed moment, so they do not shift with the day of the
// run.
inline constexpr std::int64_t kNow = 1797336000;  // 2026-12-15T12:00:00Z
inline constexpr int kDevices = 100000;
// A target, not an exact count: events() rounds the share of each device to a whole number.
inline constexpr int kEvents = 1000000;
// Change this with any change to what the Generator writes; otherwise registerFile goes on using
// the file made by the old code.
inline constexpr const char* kGeneratorVersion = "read-models-3";

// A field is empty when its query finds no row, as in a register without projects.
struct Picks {
    std::string largestProject;     // most active links, orders apart
    std::string largestTopProject;  // most active links, orders included
    std::string largestOrder;       // the order with the most links
    std::string largestAssembly;    // the largest subtree
    std::string widestAssembly;     // the most children
    std::vector<std::string> randomIds;
};

// Meant for one run on a database that has its tables but no rows yet. The lists and sets in its
// fields grow during the run and are not cleared after it.
class Generator {
  public:
    explicit Generator(sqlite3* db) : db_(db) {}

    void run() {
        exec(db_, "PRAGMA foreign_keys = OFF");
        // One commit for more than a million rows spares a sync for each insert. The version is
        // written inside the same transaction, so a run that breaks off leaves no file that passes
        // for finished.
        exec(db_, "BEGIN IMMEDIATE");
        // The order is fixed by the data: devices use the type lists, memberships and events the
        // device ids, and projects the roots and loop heads that memberships leaves.
        types();
        devices();
        memberships();
        events();
        projects();
        outbox();
        Statement setting(db_, "INSERT INTO app_settings (key, value) VALUES (?, ?)");
        setting.text(1, "bench.now").text(2, std::to_string(kNow)).run();
        setting.text(1, "bench.generator").text(2, kGeneratorVersion).run();
        exec(db_, "COMMIT");
        // Turning the checks on again does not examine rows already written, so the dangling
        // references stay.
        exec(db_, "PRAGMA foreign_keys = ON");
    }

  private:
    // Returns 0 to n - 1. n must be at least 1, because the distribution is undefined for an empty
    // range.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    // The argument is in percent and may be a fraction: chance(0.2) is true about once in 500
    // calls.
    bool chance(double percent) { return std::uniform_real_distribution<double>(0, 100)(random_) < percent; }
    std::string digits(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += char('0' + pick(10));
        return out;
    }

    void types() {
        static const char* const kinds[] = {"Насос",  "Клапан", "Датчик",     "Блок питания",
                                            "Модуль", "Стенд",  "Контроллер", "Преобразователь"};
        static const char* const english[] = {"Pump", "Valve", "Sensor", "Power unit", "Controller"};
        Statement type(db_, "INSERT INTO device_types (id, name) VALUES (?, ?)");
        for (int i = 0; i < 301; ++i) {
            std::string name;
            // Indexes 290 to 300 take the names at 0 to 10 again under new ids, so a type name
            // does not identify a type.
            if (i >= 290) {
                name = typeNames_[size_t(i - 290)];  // ten pairs share a name
            } else if (i == 289) {
                name = "Клапан \"Заря-2\" 'М'";
            } else if (chance(70)) {
                name = std::string(kinds[pick(8)]) + " ШУ-" + std::to_string(i);
            } else {
                name = std::string(english[pick(5)]) + " XR-" + std::to_string(i);
            }
            const std::string id = newUuid();
            type.text(1, id).text(2, name).run();
            // The two lists run in parallel: the same index gives a type's id and its name in
            // devices().
            typeIds_.push_back(id);
            typeNames_.push_back(name);
        }
    }

    void devices() {
        Statement device(db_,
                         "INSERT INTO devices (id, device_type_id, display_name, display_name_normalized, "
                         "technical_status, archived_at) VALUES (?, ?, ?, ?, ?, ?)");
        Statement identifier(
            db_,
            "INSERT INTO device_identifiers (id, device_id, namespace, kind, code_original, "
            "code_normalized, is_primary, is_superseded, valid_to) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?)");
        static const char* const statuses[] = {"unknown", "serviceable", "limited", "faulty", "under_repair"};
        // The weights add up to 100, the range of the draw below, so the walk through them ends
        // before the array does.
        static const int statusWeights[] = {30, 50, 8, 7, 5};
        std::vector<std::string> activeCodes;
        for (int i = 0; i < kDevices; ++i) {
            const std::string id = newUuid();
            deviceIds_.push_back(id);
            std::optional<std::string> typeId;
            std::string typeName = "Экземпляр";
            // One draw decides: 95% of the devices get a type from the list, 1% an id that no type
            // has, and 4% none. The last two groups keep the default name.
            const double r = std::uniform_real_distribution<double>(0, 100)(random_);
            if (r < 95) {
                const int t = pick(301);
                typeId = typeIds_[size_t(t)];
                typeName = typeNames_[size_t(t)];
            } else if (r < 96) {
                typeId = newUuid();  // a type id without its row
            }
            std::string name;
            // Shares of the name forms: 45% the bare type name, 30% with a number, 10% in upper
            // case with a double space, 7% with a no-break space, 8% a name without the type.
            const double n = std::uniform_real_distribution<double>(0, 100)(random_);
            if (n < 45) {
                name = typeName;
            } else if (n < 75) {
                name = typeName + " №" + std::to_string(1 + pick(300));
            } else if (n < 85) {
                name = toUpperText(typeName) + "  " + std::to_string(pick(9)) + "А";
            } else if (n < 92) {
                name = typeName + "\u00a0" + (chance(50) ? "резерв" : "Main");
            } else {
                name = "Стенд А-" + std::to_string(1 + pick(99));
            }
            if (chance(1)) name = "ёлка " + name;
            // Weighted choice by subtraction. For s = 85: less 30 is 55, less 50 is 5, and 5 is
            // below 8, so status is 2, "limited".
            int s = pick(100);
            int status = 0;
            while (s >= statusWeights[status]) s -= statusWeights[status++];
            device.text(1, id);
            // A device without a type leaves the parameter unbound, which SQLite stores as NULL.
            // This relies on no binding being left from the row before, as does the archive date
            // below.
            if (typeId) device.text(2, *typeId);
            device.text(3, name).text(4, normalizeName(name)).text(5, statuses[status]);
            // Indexes 7, 27, 47 and so on give 5,000 candidates. The limit stops at 4,973, so the
            // last 27 of them stay active.
            if (i % 20 == 7 && archived_ < 4973) {
                device.integer(6, kNow - 86400 * (1 + pick(700)));
                ++archived_;
            }
            device.run();

            const int form = pick(4);
            std::string code = form < 2   ? digits(2) + "." + digits(5)
                               : form < 3 ? "АБ-" + digits(6)
                                          : "ZX-" + digits(5) + "-К";
            if (chance(3)) code = toLowerText(code);
            // Adds one identifier to the current device. An active code already taken in its
            // namespace grows by a "1" until it is free, so a second SN00000001 becomes
            // SN000000011; text is passed by value for that. Retired codes skip the check and may
            // repeat an active one.
            const auto add = [&](const std::string& space, const std::string& kind, std::string text,
                                 bool primary, bool retired) {
                // Active codes are unique within their namespace.
                while (!retired && !activeSet_.insert(space + "\n" + normalizeCode(text)).second) text += "1";
                const bool superseded = retired && chance(50);
                identifier.text(1, newUuid())
                    .text(2, id)
                    .text(3, space)
                    .text(4, kind)
                    .text(5, text)
                    .text(6, normalizeCode(text))
                    .integer(7, primary ? 1 : 0)
                    .integer(8, superseded ? 1 : 0);
                // A retired code is marked in one of two ways, each for about half of them:
                // superseded, or with an end date 30 to 2,029 days back.
                if (retired && !superseded) identifier.integer(9, kNow - 86400 * (30 + pick(2000)));
                identifier.run();
            };
            add("internal", "code", code + (activeCodes.size() % 7 == 0 ? "" : ""), true, false);
            activeCodes.push_back(code);
            // 35% of the devices get no further identifier. Of the rest, 69% get one and 31% two,
            // about 0.85 for each device on average. The second draw is made only if the first did
            // not settle it.
            const int more = pick(100) < 35 ? 0 : (pick(100) < 69 ? 1 : 2);
            for (int k = 0; k < more; ++k) {
                // Of the further identifiers, 40% are serials, 38% retired codes and 22% codes in
                // another namespace.
                const int kind = pick(100);
                if (kind < 40) {
                    add("internal", "serial", "SN" + digits(8), false, false);
                } else if (kind < 78) {
                    // A retired code, sometimes another device's active one.
                    add("internal", "code",
                        chance(20) ? activeCodes[size_t(pick(int(activeCodes.size())))]
                                   : digits(2) + "." + digits(5),
                        false, true);
                } else {
                    add("second", "code", "В2-" + digits(6), false, false);
                }
            }
        }
    }

    void memberships() {
        Statement membership(
            db_,
            "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, slot_label, "
            "installed_at, installed_date_precision, removed_at, removed_date_precision, "
            "is_verified, is_removed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        static const char* const precisions[] = {"exact", "day", "month", "year", "unknown"};
        static const int precisionWeights[] = {50, 20, 10, 10, 10};
        struct Row {
            std::string parent, child;
            int state;  // 0 current, 1 ended, 2 removed undated, 3 unconfirmed
        };
        // Rows are collected first and written after a shuffle, so their order in the table does
        // not follow the trees.
        std::vector<Row> rows;
        // Current trees: children are taken in order from a shuffled pool, so every device stands once.
        std::vector<int> pool(kDevices);
        for (int i = 0; i < kDevices; ++i) pool[size_t(i)] = i;
        std::shuffle(pool.begin(), pool.end(), random_);
        size_t next = 0;
        // Each call hands out the next device of the shuffled pool and never the same one twice.
        // There is no check for the end: trees, loops and chain together take fewer than 41,000 of
        // the 100,000.
        const auto take = [&] { return deviceIds_[size_t(pool[next++])]; };
        int current = 0;
        // Grows one tree from a new root, hanging each new device under a random node already in
        // it. The number beside an id is its depth, 0 for the root. size is an upper limit, since
        // a pass that draws a full-depth parent adds nothing.
        const auto grow = [&](int size) {
            std::vector<std::pair<std::string, int>> nodes{{take(), 0}};
            roots_.push_back(nodes.front().first);
            for (int k = 1; k < size && current < 36024 - 40; ++k) {
                const auto& parent = nodes[size_t(pick(int(nodes.size())))];
                // A node at depth 5 gets no children, so a tree has at most six levels, the root
                // included.
                if (parent.second >= 5) continue;
                const std::string child = take();
                rows.push_back({parent.first, child, 0});
                // parent refers into nodes, so it must not be used after this line: push_back may
                // move the elements. The depth is read before that happens.
                nodes.push_back({child, parent.second + 1});
                ++current;
            }
        };
        // The first tree may reach 604 devices and the next 13 between 200 and 499. Small trees of
        // 2 to 13 then follow until the limit on memberships or on roots is met.
        for (int big = 0; big < 14; ++big) grow(big == 0 ? 604 : 200 + pick(300));
        while (current < 36024 - 40 && int(roots_.size()) < 4750) grow(2 + pick(12));
        // Two 2-loops, a 3-cycle and a 14-deep chain.
        for (int loop = 0; loop < 2; ++loop) {
            // In a loop each device is also a child, so no root leads to it. One of its devices is
            // therefore kept in loopHeads_, for projects() to link to.
            const std::string a = take(), b = take();
            rows.push_back({a, b, 0});
            rows.push_back({b, a, 0});
            loopHeads_.push_back(a);
        }
        {
            const std::string a = take(), b = take(), c = take();
            rows.push_back({a, b, 0});
            rows.push_back({b, c, 0});
            rows.push_back({c, a, 0});
            loopHeads_.push_back(a);
        }
        std::vector<std::string> chain;
        // Fourteen devices make 13 memberships, each device under the one before, which is deeper
        // than grow() can go.
        for (int k = 0; k < 14; ++k) {
            chain.push_back(take());
            if (k > 0) rows.push_back({chain[size_t(k - 1)], chain[size_t(k)], 0});
        }
        loopHeads_.push_back(chain[0]);
        // The chain is entered at its top and also halfway down, where a device has both ancestors
        // and descendants. loopHeads_ now holds five ids.
        loopHeads_.push_back(chain[7]);
        // The history: ended, removed without a date, unconfirmed.
        for (const auto& [state, count] : {std::pair{1, 9817}, std::pair{2, 2041}, std::pair{3, 2118}}) {
            for (int k = 0; k < count; ++k)
                rows.push_back(
                    {deviceIds_[size_t(pick(kDevices))], deviceIds_[size_t(pick(kDevices))], state});
        }
        std::shuffle(rows.begin(), rows.end(), random_);
        int slot = 0;
        for (const auto& row : rows) {
            // The same choice by subtraction as for the status: p = 75 less 50 is 25, less 20 is
            // 5, below 10, so "month".
            int p = pick(100);
            int precision = 0;
            while (p >= precisionWeights[precision]) p -= precisionWeights[precision++];
            // Installed 400 to 3,399 days back. A removal comes at most 300 days later, so it
            // still lies at least 100 days before the clock.
            const std::int64_t installed = kNow - 86400LL * (400 + pick(3000));
            membership.text(1, newUuid()).text(2, row.parent).text(3, row.child);
            static const char* const labels[] = {"A", "", "слот ", "X"};
            // The number advances only when a label is written, so no two labels share one. The
            // empty prefix gives a label that is a number alone.
            if (chance(60)) membership.text(4, std::string(labels[pick(4)]) + std::to_string(++slot));
            // Index 4 is "unknown", and such a row stores no installation date.
            if (precision < 4) membership.integer(5, installed);
            membership.text(6, precisions[precision]);
            if (row.state == 1) {
                membership.integer(7, installed + 86400 * (1 + pick(300))).text(8, "day");
            } else {
                membership.text(8, "unknown");
            }
            // A current row is thus verified, not removed and without a removal date, the three
            // conditions that picksOf tests. State 2 has the removed mark but no date, so testing
            // the date alone would take it for current.
            membership.integer(9, row.state == 3 ? 0 : 1).integer(10, row.state == 2 ? 1 : 0);
            membership.run();
        }
    }

    void events() {
        struct Event {
            int device;
            std::uint8_t type;
            std::uint8_t precision;
            bool correction;
            std::int64_t occurred;  // 0: undated
            std::int64_t recorded;
        };
        std::vector<double> weights(kDevices);
        double total = 0;
        for (auto& weight : weights) {
            // Pareto weights by the inverse of the distribution function, with exponent 1.6.
            // Keeping the draw below 0.999 limits the largest weight to about 75 times the
            // smallest, which is 1.
            weight = std::pow(1.0 - std::uniform_real_distribution<double>(0, 0.999)(random_), -1.0 / 1.6);
            total += weight;
        }
        std::vector<Event> events;
        events.reserve(kEvents + 100);
        // These add up to 95, the range of the draw for the type. Corrections have a draw of their
        // own and replace the type when the row is written.
        static const int typeWeights[] = {30, 15, 11, 10, 10, 9, 6, 2, 2};
        for (int d = 0; d < kDevices; ++d) {
            const int count = int(std::lround(weights[size_t(d)] / total * kEvents));
            // The last activity of a device lies 200 days back on average, most devices nearer and
            // a few far beyond. Its history starts 30 to 1,529 days before that.
            const std::int64_t end =
                kNow - std::int64_t(std::exponential_distribution<double>(1.0 / 200)(random_) * 86400);
            const std::int64_t start = end - 86400LL * (30 + pick(1500));
            // The date of the device's latest dated event in drawing order, which is not order of
            // time; 0 while there is none.
            std::int64_t previous = 0;
            for (int k = 0; k < count; ++k) {
                Event e{d, 0, 0, false, 0, 0};
                int t = pick(95);
                while (t >= typeWeights[e.type]) t -= typeWeights[e.type++];
                e.correction = chance(5);
                const int p = pick(100);
                // 60% exact, 20% to the day, 5% each to the month and the year, 10% unknown.
                e.precision = p < 60 ? 0 : p < 80 ? 1 : p < 85 ? 2 : p < 90 ? 3 : 4;
                // A correction keeps a date in only 30% of the cases. That draw is made for
                // corrections alone, so other events use up no random number here.
                if (e.precision < 4 && (!e.correction || chance(30))) {
                    e.occurred = start + std::int64_t(pick(int(std::max<std::int64_t>(1, end - start))));
                    // About one dated event in 500 falls before 1970 and so has a negative
                    // timestamp.
                    if (chance(0.2)) e.occurred = -86400LL * (1 + pick(3000));
                    // Repeats the date before it, so some events of a device tie on occurred_at.
                    if (previous != 0 && chance(3)) e.occurred = previous;
                    previous = e.occurred;
                } else {
                    // An event that lost its date must lose its precision too, since the insert
                    // below writes a date for any precision under 4.
                    e.precision = 4;
                }
                // Recorded up to three days after the event. An undated event has 0 here and one
                // from before 1970 a negative value, so both count from the start of the history
                // instead.
                e.recorded = std::max<std::int64_t>(e.occurred, start) + pick(86400 * 3);
                if (previous != 0 && chance(1.5)) e.recorded = previous + 60;
                events.push_back(e);
            }
        }
        // Rows go in by time of recording, which scatters the events of one device over the table.
        // The stable sort keeps equal times in the order they were drawn.
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.recorded < b.recorded; });
        static const char* const types[] = {"note",   "test",          "fault",
                                            "repair", "status_change", "install",
                                            "remove", "move",          "configuration_change"};
        static const char* const precisions[] = {"exact", "day", "month", "year", "unknown"};
        Statement insert(
            db_,
            "INSERT INTO device_events (id, device_id, event_type, occurred_at, "
            "occurred_date_precision, recorded_at, status) VALUES (?, ?, ?, ?, ?, ?, 'confirmed')");
        for (const auto& e : events) {
            insert.text(1, newUuid())
                .text(2, deviceIds_[size_t(e.device)])
                .text(3, e.correction ? "correction" : types[e.type]);
            if (e.precision < 4) insert.integer(4, e.occurred);
            insert.text(5, precisions[e.precision]).integer(6, e.recorded).run();
        }
    }

    void projects() {
        Statement project(db_,
                          "INSERT INTO projects (id, name, name_normalized, code, archived_at, created_at, "
                          "parent_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
        // Adds a project, or an order if a parent is given, and returns its id. The code comes
        // from the number of rows so far, so codes run from 1000 without repeats. projectRows_
        // gets both kinds, and the links below draw from it.
        const auto add = [&](const std::string& name, const std::optional<std::string>& parent,
                             bool archived) {
            const std::string id = newUuid();
            project.text(1, id)
                .text(2, name)
                .text(3, normalizeName(name))
                .text(4, "ШФ-" + std::to_string(1000 + projectRows_.size()));
            if (archived) project.integer(5, kNow - 86400 * 100);
            project.integer(6, kNow - 86400 * 900);
            if (parent) project.text(7, *parent);
            project.run();
            projectRows_.push_back(id);
            return id;
        };
        std::vector<std::string> tops;
        // Indexes 9, 19, 29, 39 and 49 are archived, five of the 50.
        for (int i = 0; i < 50; ++i)
            tops.push_back(
                add(i == 3 ? "Проект \"Север\" 'А'" : "Проект " + std::to_string(i + 1), {}, i % 10 == 9));
        std::vector<std::string> orders;
        for (int i = 0; i < 148; ++i)
            orders.push_back(add("Заказ " + std::to_string(i + 1), tops[size_t(pick(50))], chance(12)));
        // A fresh id as parent matches no project, so these two orders have a parent that cannot
        // be found. The third order below stands under another order, one level deeper than the
        // rest.
        add("Одинокий заказ 1", newUuid(), false);
        add("Одинокий заказ 2", newUuid(), false);
        add("Заказ заказа", orders.front(), false);

        // Links: rows drawn by Zipf weights, devices mostly assembly roots.
        std::vector<double> weights;
        // The first weight is 1 and the tenth about 0.126, so a few rows collect a large part of
        // the links.
        for (size_t i = 0; i < projectRows_.size(); ++i)
            weights.push_back(1.0 / std::pow(double(i + 1), 0.9));
        // Spreads the heavy weights over projects and orders alike; unshuffled, they would all
        // fall on the top projects at the front of the list.
        std::shuffle(weights.begin(), weights.end(), random_);
        std::discrete_distribution<int> row(weights.begin(), weights.end());
        Statement link(
            db_,
            "INSERT INTO project_device_links (id, project_id, device_id, linked_to, created_at) VALUES "
            "(?, ?, ?, ?, ?)");
        std::vector<std::string> linked;
        std::set<std::string> activeLinks;
        for (int i = 0; i < 5000; ++i) {
            std::string device;
            // The first five links go to the loop heads, so the loops and the long chain are sure
            // to be reached from a project.
            if (i < int(loopHeads_.size())) {
                device = loopHeads_[size_t(i)];
            } else if (i % 8 == 0 && !linked.empty()) {
                device = linked[size_t(pick(int(linked.size())))];  // a device in several projects
            } else {
                device = chance(85) ? roots_[size_t(pick(int(roots_.size())))]
                                    : deviceIds_[size_t(pick(kDevices))];
            }
            linked.push_back(device);
            const std::string projectId = projectRows_[size_t(row(random_))];
            link.text(1, newUuid()).text(2, projectId).text(3, device);
            // One active link per project and device.
            if (chance(15) || !activeLinks.insert(projectId + "\n" + device).second)
                link.integer(4, kNow - 86400 * (1 + pick(300)));
            // Created 301 to 1,200 days back and ended at most 300 days back, so a link never ends
            // before it was created. A pair that is already active gets an ended link instead of a
            // second active one.
            link.integer(5, kNow - 86400LL * (301 + pick(900))).run();
        }
    }

    void outbox() {
        Statement row(
            db_,
            "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, entity_ids) "
            "VALUES (?, ?, 'update_device', ?, ?, ?, ?)");
        static const char* const open[] = {"pending", "sending", "conflict", "failed_retryable",
                                           "failed_permanent"};
        static const int openWeights[] = {70, 5, 10, 10, 5};
        for (int i = 0; i < 51000; ++i) {
            const std::string device = deviceIds_[size_t(pick(kDevices))];
            std::string status = "confirmed";
            // One row in 51 is open, which makes 1,000 of the 51,000, spread evenly over the
            // table.
            if (i % 51 == 0) {
                // For p = 78: less 70 is 8, less 5 is 3, below 10, so s is 2, "conflict".
                int p = pick(100), s = 0;
                while (p >= openWeights[s]) p -= openWeights[s++];
                status = open[s];
            }
            // Rows are ten minutes apart, starting 400 days before the clock, so the last lies
            // about 46 days before it.
            row.text(1, newUuid())
                .text(2, newUuid())
                .text(3, "{\"device_id\":\"" + device + "\",\"changes\":{\"notes\":\"x\"}}")
                .integer(4, kNow - 86400LL * 400 + i * 600)
                .text(5, status)
                .text(6, "[\"" + device + "\"]")
                .run();
        }
    }

    sqlite3* db_;
    // The standard fixes the numbers this engine gives for a seed, but not how the distributions
    // and the shuffle use them, so another standard library may build another register.
    std::mt19937_64 random_{20261215};
    std::vector<std::string> typeIds_, typeNames_, deviceIds_, roots_, loopHeads_, projectRows_;
    // Namespace and normalized code of the active identifiers, joined by a line break, for the
    // check in devices().
    std::set<std::string> activeSet_;
    int archived_ = 0;
};

// The register file, generated when it is missing or of another generator version.
inline std::filesystem::path registerFile() {
    // The name has no process id, so all benchmarks share the file. One that changes data should
    // work on a copy.
    const auto file = std::filesystem::temp_directory_path() / "norvane-bench-read-models.sqlite";
    bool current = false;
    if (std::filesystem::exists(file)) {
        // This database closes at the end of the block, before the file may be removed and created
        // anew.
        AppDatabase db(file);
        const auto row = db.selectFirst("SELECT value FROM app_settings WHERE key = 'bench.generator'");
        current = row && row->text("value") == kGeneratorVersion;
    }
    if (!current) {
        std::filesystem::remove(file);
        std::fprintf(stderr, "generating the register in %s\n", file.c_str());
        AppDatabase db(file);
        // The Generator only inserts, so the tables have to exist by the time it runs.
        db.open();
        Generator(db.connection().rawHandle()).run();
    }
    return file;
}

inline Picks picksOf(AppDatabase& db) {
    Picks picks;
    // Reads the column named id, so each query must give its result that name.
    const auto text = [&](const std::string& sql) {
        const auto row = db.selectFirst(sql);
        return row ? row->text("id").value_or("") : std::string();
    };
    picks.largestProject = text(
        "SELECT project_id AS id FROM project_device_links WHERE linked_to IS NULL GROUP BY project_id "
        "ORDER BY count(*) DESC LIMIT 1");
    // A project counts as an order if it has a parent. Ended links count here too, unlike in the
    // queries around it.
    picks.largestOrder = text(
        "SELECT l.project_id AS id FROM project_device_links l JOIN projects p ON p.id = l.project_id WHERE "
        "p.parent_id IS NOT NULL GROUP BY l.project_id ORDER BY count(*) DESC LIMIT 1");
    // The links of an order count for its parent, those of a top project for itself. This climbs
    // one level only: links of an order under another order count for that order.
    picks.largestTopProject = text(
        "SELECT coalesce(p.parent_id, p.id) AS id FROM project_device_links l JOIN projects p ON p.id = "
        "l.project_id WHERE l.linked_to IS NULL GROUP BY coalesce(p.parent_id, p.id) ORDER BY count(*) DESC "
        "LIMIT 1");
    picks.widestAssembly = text(
        "SELECT parent_device_id AS id FROM assembly_memberships WHERE is_verified = 1 AND removed_at IS "
        "NULL AND is_removed = 0 GROUP BY parent_device_id ORDER BY count(*) DESC LIMIT 1");
    // Walks down from each parent that is not itself a current child and counts the devices
    // reached, the root included. UNION drops pairs already found, so the walk ends even in a
    // loop, where UNION ALL would run on for ever.
    picks.largestAssembly = text(
        "WITH RECURSIVE down(root, id) AS (SELECT m.parent_device_id, m.parent_device_id FROM "
        "assembly_memberships "
        "m WHERE m.parent_device_id NOT IN (SELECT child_device_id FROM assembly_memberships WHERE "
        "is_verified = "
        "1 AND removed_at IS NULL AND is_removed = 0) UNION SELECT down.root, m.child_device_id FROM down "
        "JOIN "
        "assembly_memberships m ON m.parent_device_id = down.id AND m.is_verified = 1 AND m.removed_at IS "
        "NULL "
        "AND m.is_removed = 0) SELECT root AS id FROM down GROUP BY root ORDER BY count(*) DESC LIMIT 1");
    // The random() of SQLite does not follow the seed above, so these ids differ from call to
    // call.
    for (const auto& row : db.select("SELECT id FROM devices ORDER BY random() LIMIT 100"))
        picks.randomIds.push_back(row.text("id").value_or(""));
    return picks;
}

// The shape of a register as the figures name it: the rows of its tables.
inline std::string registerShape(AppDatabase& db) {
    std::string shape;
    for (const auto& [table, count] : db.counts()) {
        // Empty tables are left out, so the text reads like "100000 devices, 5000
        // project_device_links".
        if (count == 0) continue;
        shape += (shape.empty() ? "" : ", ") + std::to_string(count) + " " + table;
    }
    const auto unconfirmed =
        db.selectFirst("SELECT count(*) AS n FROM sync_outbox WHERE status <> 'confirmed'");
    shape += " (" + std::to_string(unconfirmed ? unconfirmed->integer("n").value_or(0) : 0) + " unconfirmed)";
    return shape;
}

}  // namespace norvane::bench::generated
