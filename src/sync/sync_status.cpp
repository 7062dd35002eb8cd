#include "sync/sync_status.h"
