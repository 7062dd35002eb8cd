/*
 * Keeps the loaded conflict cases apart from the user's choices, so that replacing the cases
 * leaves the choices untouched. A caller takes a ticket from load() and hands it back to apply()
 * or fail(); only the newest ticket changes anything. Choices for a row are accepted from
 * startPicking() until stopPicking().
 */
#include "ui/sync/conflicts_state.h"

namespace norvane {

ConflictsLoad ConflictsState::load() {
    loading_ = true;
    return ConflictsLoad{++generation_};
}

bool ConflictsState::apply(const ConflictsLoad& load, std::vector<ConflictCase> cases, ConflictText texts) {
    // With loads 1 and 2 begun, ticket 1 no longer matches generation 2; loading_ stays true
    // because load 2 still runs.
    if (load.generation != generation_) return false;
    loading_ = false;
    cases_ = std::move(cases);
    texts_ = std::move(texts);
    return true;
}

ConflictsState::Failure ConflictsState::fail(const ConflictsLoad& load) {
    if (load.generation != generation_) return Failure::dropped;
    loading_ = false;
    return cases_ ? Failure::reported : Failure::shown;
}

const std::vector<ConflictCase>& ConflictsState::cases() const {
    static const std::vector<ConflictCase> none;
    return cases_ ? *cases_ : none;
}

// The pointer leads into the stored cases, so the next successful apply() invalidates it.
const ConflictCase* ConflictsState::caseOf(const std::string& rowId) const {
    for (const ConflictCase& conflict : cases()) {
        if (conflict.row.id == rowId) return &conflict;
    }
    return nullptr;
}

// try_emplace keeps the choices of a row that is already being picked.
void ConflictsState::startPicking(const std::string& rowId) { choices_.try_emplace(rowId); }

void ConflictsState::choose(const std::string& rowId, const std::string& field,
                            std::optional<ConflictChoice> choice) {
    const auto found = choices_.find(rowId);
    if (found == choices_.end()) return;
    if (choice) {
        found->second[field] = *choice;
    } else {
        found->second.erase(field);
    }
}

std::optional<ConflictChoice> ConflictsState::choiceOf(const std::string& rowId,
                                                       const std::string& field) const {
    const auto found = choices_.find(rowId);
    if (found == choices_.end()) return std::nullopt;
    const auto choice = found->second.find(field);
    if (choice == found->second.end()) return std::nullopt;
    return choice->second;
}

ConflictsState::Choices ConflictsState::choicesOf(const std::string& rowId) const {
    const auto found = choices_.find(rowId);
    return found == choices_.end() ? Choices() : found->second;
}

bool ConflictsState::canApply(const ConflictCase& conflict) const {
    const auto found = choices_.find(conflict.row.id);
    if (found == choices_.end() || conflict.fields.empty()) return false;
    for (const ConflictField& field : conflict.fields) {
        // Looks up the case's present fields only: a choice left over for a field that a reload
        // removed neither helps nor hinders.
        if (!found->second.contains(field.field)) return false;
    }
    return true;
}

}  // namespace norvane
