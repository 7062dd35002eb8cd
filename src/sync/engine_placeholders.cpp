// Do-nothing bodies for the pull side, which is not built yet, so that the engine links.

#include "sync/sync_engine.h"

namespace norvane {

void SyncEngine::bind(SyncReport&) {}
void SyncEngine::pull(SyncReport&) {}
void SyncEngine::backfillKinds(SyncReport&, const std::string&, const std::vector<std::string_view>&) {}
int SyncEngine::applyHeld() { return 0; }
std::set<std::string> SyncEngine::unsettledEntityIds() { return {}; }
LoginResult SyncEngine::login(const std::string& login, const std::string& password) {
    return api_.login(login, password);
}
void SyncEngine::logout() { api_.logout(); }

}  // namespace norvane
