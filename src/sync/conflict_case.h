#pragma once

// An outbox operation the server answered as a conflict, read from its stored row: the payload and the
// server's answer decoded, how the user can decide it and the disputed fields. The stored payload and
// response are outside input: reading them never fails, a malformed row only gives a case with less in it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "data/schema.h"

namespace norvane {

// The index order is the one the resolver and the screen's texts use.
enum class ConflictSupport {
    cardFields = 0,   // a device edit: a choice per field
    entryStatus = 1,  // a journal entry's status change: one choice
    correction = 2,   // a correction: all fields one way
    other = 3,        // only a retry, or a withdrawal of a project operation
};

enum class ConflictChoice {
    server = 0,  // take the server's value
    mine = 1,    // keep this client's value
};

// One disputed field; the three maps hold one value per column.
struct ConflictField {
    std::string field;  // the key of the choice: a column, "manufactured", or a corrected field's name
    std::vector<std::string> columns;
    Json server = Json::object();  // the value now on the server
    Json mine = Json::object();    // the value this client wanted
    Json base = Json::object();    // the value this client saw before its change
};

struct ConflictCase {
    SyncOutboxData row;
    Json payload = Json::object();   // an object; empty when the stored payload is not one
    Json response = Json::object();  // an object; empty when there is none or it is not one
    ConflictSupport support = ConflictSupport::other;
    std::vector<ConflictField> fields;  // empty for `other`

    static ConflictCase parse(const SyncOutboxData& row);

    // A choice per field is offered only for a device edit with two fields or more.
    bool canPickFields() const;
    // The four project operations can be undone locally.
    bool canWithdraw() const;
    // The device the operation names: device_id, else parent_device_id, else child_device_id.
    std::optional<std::string> deviceId() const;
    // The response's `details` when it is an object, else an empty object.
    Json details() const;
    std::string message() const;
    // The server's version of the device in `details`, when it is a whole number.
    std::optional<std::int64_t> serverVersion() const;
};

}  // namespace norvane
