/*
 * Keeps what the user asked for apart from what is shown. A gesture stores the wish, sets loading
 * and returns a request, which the caller has to run; apply() or fail() then ends the loading. No
 * read happens here.
 */
#include "ui/projects/projects_state.h"

#include <utility>

#include "ui/kit/text.h"

namespace norvane {

ProjectsRequest ProjectsState::setText(const QString& text) {
    query_ = text.toStdString();
    return rerun();
}

ProjectsRequest ProjectsState::setArchived(bool archived) {
    archived_ = archived;
    return rerun();
}

ProjectsRequest ProjectsState::rerun() {
    loading_ = true;
    return {query_, archived_};
}

void ProjectsState::apply(std::vector<ProjectGroup> groups) {
    rows_.clear();
    for (ProjectGroup& group : groups) {
        // Each project is followed at once by its orders: a project with two orders gives levels
        // 0, 1, 1.
        rows_.push_back({std::move(group.summary), 0});
        for (ProjectSummary& order : group.orders) rows_.push_back({std::move(order), 1});
    }
    loading_ = false;
    answered_ = true;
    shownQuery_ = query_;
    shownArchived_ = archived_;
    failure_.reset();
}

bool ProjectsState::fail(const QString& message) {
    loading_ = false;
    if (answered_) return false;
    failure_ = message;
    return true;
}

QString ProjectsState::emptyText() const {
    // The search text wins over the archive switch when both narrowed the list.
    if (!shownQuery_.empty())
        return QStringLiteral("Ничего по запросу «") + qs(shownQuery_) + QStringLiteral("» нет.");
    if (shownArchived_) return QStringLiteral("Архивных проектов нет.");
    return QStringLiteral("Проектов пока нет. Создайте первый: направление или глобальный номер заказа.");
}

}  // namespace norvane
