#pragma once

// The names the texts of conflict cases put in place of ids: every location, device type and device
// (archived ones included), as the local database holds them now. Blocking; runs on the register's worker.

#include <map>
#include <string>

namespace norvane {

class AppDatabase;
class Register;

struct ConflictNames {
    std::map<std::string, std::string> locations;  // id → name
    std::map<std::string, std::string> types;      // id → name
    std::map<std::string, std::string> devices;    // id → display name

    static ConflictNames load(AppDatabase& db);
    static ConflictNames load(const Register& reg);
};

}  // namespace norvane
