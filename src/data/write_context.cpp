/*
 * Builds the context with a fresh operation id and the actor's text; startNextOperation replaces
 * the id alone.
 */
#include "data/write_context.h"

#include "data/actor_setting.h"
#include "data/identifiers.h"

namespace norvane {

WriteContext::WriteContext(AppDatabase& db, Instant at)
    : db_(&db), at_(at), operationId_(newUuid()), actorText_(ActorSetting(db).read()) {}

void WriteContext::startNextOperation() { operationId_ = newUuid(); }

}  // namespace norvane
