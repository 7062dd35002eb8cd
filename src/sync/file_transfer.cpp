#include "sync/file_transfer.h"

namespace norvane {

FileTransfer::FileTransfer(AppDatabase& db, ApiClient& api, FileStore& store, Clock clock)
    : db_(db), api_(api), store_(store), clock_(std::move(clock)) {}

}  // namespace norvane
