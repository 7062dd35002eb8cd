#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/conflict_resolver.h"
#include "ui/sync/conflict_text.h"

namespace norvane {

// Which load an answer belongs to.
struct ConflictsLoad {
    std::uint64_t generation = 0;
};

// The page's state without widgets: the cases and their texts as last loaded, the load in flight with the
// generation that drops a superseded answer, whether an action runs, and the cases in field-by-field mode
// with the choices made so far, keyed by the outbox row's id so that they survive a reload.
class ConflictsState {
  public:
    using Choices = std::map<std::string, ConflictChoice>;

    // Starts a load; the answer of every load begun before it is dropped from then on. While it runs the
    // cases before it stay.
    ConflictsLoad load();
    // False for an answer a newer load has superseded.
    bool apply(const ConflictsLoad& load, std::vector<ConflictCase> cases, ConflictText texts);
    enum class Failure {
        // A newer load runs: nothing is said.
        dropped,
        // No cases were loaded yet: the page shows the failure with a way to try again.
        shown,
        // The page keeps its cards; the failure goes to the reporter.
        reported,
    };
    Failure fail(const ConflictsLoad& load);
    bool loading() const { return loading_; }
    bool loaded() const { return cases_.has_value(); }
    const std::vector<ConflictCase>& cases() const;
    const ConflictText& texts() const { return texts_; }
    const ConflictCase* caseOf(const std::string& rowId) const;

    bool busy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }

    bool picking(const std::string& rowId) const { return choices_.contains(rowId); }
    void startPicking(const std::string& rowId);
    void stopPicking(const std::string& rowId) { choices_.erase(rowId); }
    // none removes the field's choice.
    void choose(const std::string& rowId, const std::string& field, std::optional<ConflictChoice> choice);
    std::optional<ConflictChoice> choiceOf(const std::string& rowId, const std::string& field) const;
    Choices choicesOf(const std::string& rowId) const;
    // In field-by-field mode with a choice for every field of the case.
    bool canApply(const ConflictCase& conflict) const;

  private:
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    std::optional<std::vector<ConflictCase>> cases_;
    ConflictText texts_;
    bool busy_ = false;
    std::map<std::string, Choices> choices_;
};

}  // namespace norvane
