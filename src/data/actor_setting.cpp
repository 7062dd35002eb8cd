#include "data/actor_setting.h"

#include "common/text.h"
#include "data/app_database.h"

namespace norvane {

std::optional<std::string> ActorSetting::read() const {
    auto row = db_->appSettings().selectOne("key = ?", params(key));
    if (!row) return std::nullopt;
    std::string value = trimText(row->value);
    if (value.empty()) return std::nullopt;
    return value;
}

void ActorSetting::write(std::string_view text) {
    const std::string value = trimText(text);
    // The settings screen writes it on its own; inside a caller's transaction this is a savepoint of it.
    db_->transaction([&] {
        if (value.empty()) {
            db_->appSettings().deleteWhere("key = ?", params(key));
        } else {
            db_->appSettings().insertOrUpdate(AppSettingsCompanion::insert(key, value));
        }
    });
}

}  // namespace norvane
