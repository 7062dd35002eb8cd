/*
 * Enforces uniqueness rules with partial unique indexes on tables that may already hold
 * duplicates. For each rule, ensure either finds or creates the index and closes the rule's
 * issues, or records an issue for every duplicate group and leaves the index out, so that a later
 * run tries again. An issue is open while its resolved_at is NULL; recording, closing, counting
 * and listing all go by that. openIssues turns the open rows into text for display, looking up the
 * records they name.
 */
#include "data/integrity_guard.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"

namespace norvane {

namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
    }
    return out;
}

IntegrityRule makeRule(std::string name, std::string title, std::string table,
                       std::vector<std::string> columns, std::string condition) {
    IntegrityRule rule{std::move(name),    std::move(title),     std::move(table),
                       std::move(columns), std::move(condition), {}};
    // Built from the members of rule, because the parameters have been moved from by now.
    rule.createSql = "CREATE UNIQUE INDEX " + rule.name + " ON " + rule.table + " (" + joined(rule.columns) +
                     ") WHERE " + rule.condition;
    return rule;
}

}  // namespace

// Groups by the index's own columns under the index's own condition, so that the groups found are
// the ones that would make its creation fail. The two statements must change together. The ids of
// a group come back as one JSON array in text.
std::string IntegrityRule::duplicatesSql() const {
    return "SELECT " + joined(columns) + ", count(*) AS n, json_group_array(id) AS ids FROM " + table +
           " WHERE " + condition + " GROUP BY " + joined(columns) + " HAVING count(*) > 1";
}

const std::vector<IntegrityRule>& IntegrityRule::all() {
    // The IS NOT NULL conditions matter to the duplicate search: GROUP BY puts NULLs into one
    // group, while a unique index treats them as distinct. Without the condition, two parts in one
    // assembly with no slot_label would be reported as sharing a slot. Names identify both the
    // index and its stored issues, so a renamed rule no longer finds either.
    static const std::vector<IntegrityRule> rules = {
        makeRule("uq_identifiers_active_code", "Один действующий код у двух экземпляров",
                 "device_identifiers", {"namespace", "code_normalized"}, std::string(sql::activeIdentifier)),
        makeRule("uq_identifiers_active_primary", "У экземпляра несколько действующих основных кодов",
                 "device_identifiers", {"device_id", "namespace"},
                 std::string(sql::activeIdentifier) + " AND is_primary = 1"),
        makeRule("uq_memberships_active_parent", "Экземпляр установлен в две сборки сразу",
                 "assembly_memberships", {"child_device_id"}, std::string(sql::currentMembership)),
        makeRule("uq_memberships_active_slot", "Одно посадочное место занято двумя экземплярами",
                 "assembly_memberships", {"parent_device_id", "slot_label"},
                 std::string(sql::currentMembership) + " AND slot_label IS NOT NULL"),
        makeRule("uq_projects_code", "Один шифр у двух проектов", "projects", {"code"}, "code IS NOT NULL"),
        makeRule("uq_project_links_active", "Устройство дважды назначено одному проекту",
                 "project_device_links", {"project_id", "device_id"}, std::string(sql::activeProjectLink)),
    };
    return rules;
}

std::int64_t IntegrityGuard::ensure() {
    // One transaction: a second run, on this connection or another, sees either none or all of this one's
    // indexes and issues, so it neither records a group twice nor creates an index that now exists.
    return db_.transaction([&] {
        for (const IntegrityRule& rule : IntegrityRule::all()) {
            // An index that exists already rules out duplicates, so the search is skipped. Only
            // the name is compared: a rule whose columns or condition change under the same name
            // keeps its old index.
            if (db_.selectFirst("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                                params(rule.name))) {
                resolve(rule);
                continue;
            }
            const auto groups = db_.select(rule.duplicatesSql());
            if (groups.empty()) {
                db_.execute(rule.createSql);
                resolve(rule);
                continue;
            }
            // The index stays absent while any group remains. Two projects with code P-7 and three
            // with P-9 give two issues, and both stay open until neither code is repeated.
            for (const ResultRow& group : groups) {
                Json key = Json::object();
                // The key holds the group's column values and not its row ids, so the same group
                // is recognised on the next run even if its members have changed.
                for (const auto& column : rule.columns) key[column] = sqlToJson(group[column]);
                std::vector<std::string> ids;
                // Ids that cannot be parsed count as an empty list; the issue is still recorded,
                // without rows.
                for (const Json& id : parseJson(group.text("ids").value_or("[]")).value_or(Json::array())) {
                    ids.push_back(id.is_string() ? id.get<std::string>() : dumpJson(id));
                }
                record(rule, ids, dumpJson(key));
            }
        }
        // Counts open issues of every rule, including those recorded by earlier runs.
        return openIssueCount();
    });
}

std::int64_t IntegrityGuard::openIssueCount() {
    const auto row = db_.selectFirst("SELECT count(*) AS n FROM integrity_issues WHERE resolved_at IS NULL");
    return row ? row->integer("n").value_or(0) : 0;
}

void IntegrityGuard::record(const IntegrityRule& rule, const std::vector<std::string>& ids,
                            const std::string& subjectKey) {
    // A group that already has an open issue keeps that row with its first ids and detection time.
    // A resolved issue does not block a new one, so a group that returns gets a fresh row.
    if (db_.selectFirst(
            "SELECT 1 FROM integrity_issues WHERE rule = ? AND subject_key = ? AND resolved_at IS NULL",
            params(rule.name, subjectKey))) {
        return;
    }
    Json details = Json::object();
    details["ids"] = ids;
    // The title is stored with the issue so that it can be shown even when no rule of that name is
    // left.
    details["title"] = rule.title;
    db_.execute(
        "INSERT INTO integrity_issues (id, rule, subject_key, details, detected_at) VALUES (?, ?, ?, ?, ?)",
        params(newUuid(), rule.name, subjectKey, dumpJson(details), clock_()));
}

void IntegrityGuard::resolve(const IntegrityRule& rule) {
    // Rows are kept after they are resolved, and the resolved_at IS NULL test preserves the time
    // of those closed earlier.
    db_.execute("UPDATE integrity_issues SET resolved_at = ? WHERE rule = ? AND resolved_at IS NULL",
                params(clock_(), rule.name));
}

std::vector<IntegrityIssueView> IntegrityGuard::openIssues() {
    std::vector<IntegrityIssueView> views;
    for (const IntegrityIssue& issue : db_.integrityIssues().select("resolved_at IS NULL")) {
        // Stays null when the issue's rule is not in the list; the issue is still shown, with its
        // rows described by id alone.
        const IntegrityRule* rule = nullptr;
        for (const auto& candidate : IntegrityRule::all()) {
            if (candidate.name == issue.rule) {
                rule = &candidate;
                break;
            }
        }
        const auto details = parseJson(issue.details);
        std::vector<std::string> rows;
        // Details that are not of the expected shape give a view without rows instead of dropping
        // the issue.
        if (details && details->is_object() && details->contains("ids") && (*details)["ids"].is_array()) {
            for (const auto& id : (*details)["ids"]) {
                const std::string text = id.is_string() ? id.get<std::string>() : dumpJson(id);
                rows.push_back(
                    describeRow(rule ? std::optional<std::string>(rule->table) : std::nullopt, text));
            }
        }
        IntegrityIssueView view;
        if (details && details->is_object() && details->contains("title") &&
            (*details)["title"].is_string()) {
            view.title = (*details)["title"].get<std::string>();
        } else {
            // With no stored title, the rule's current title is used, and failing that the stored
            // rule name.
            view.title = rule ? rule->title : issue.rule;
        }
        view.rows = std::move(rows);
        views.push_back(std::move(view));
    }
    return views;
}

// Both queries use inner joins, so a record that has since been deleted, or whose device is gone,
// yields no row and falls through to the plain id text. So does a table without a query of its
// own, such as projects, and an absent table, which equals neither name.
std::string IntegrityGuard::describeRow(const std::optional<std::string>& table, const std::string& id) {
    if (table == "device_identifiers") {
        if (const auto row = db_.selectFirst("SELECT i.code_original AS code, d.display_name AS name FROM "
                                             "device_identifiers i JOIN devices d "
                                             "ON d.id = i.device_id WHERE i.id = ?",
                                             params(id))) {
            return "код «" + row->text("code").value_or("") + "» — «" + row->text("name").value_or("") + "»";
        }
    } else if (table == "assembly_memberships") {
        if (const auto row = db_.selectFirst(
                "SELECT p.display_name AS parent, c.display_name AS child, m.slot_label AS slot FROM "
                "assembly_memberships m JOIN devices p ON p.id = m.parent_device_id JOIN devices c ON c.id = "
                "m.child_device_id WHERE m.id = ?",
                params(id))) {
            std::string text =
                "«" + row->text("child").value_or("") + "» в «" + row->text("parent").value_or("") + "»";
            if (const auto slot = row->text("slot")) text += ", место " + *slot;
            return text;
        }
    }
    return "запись " + id;
}

}  // namespace norvane
