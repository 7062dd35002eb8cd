#pragma once

// The storage behind a register, for the floors below the screens that work on it themselves (the sync
// floor's resolver, pending work and conflict names). No screen includes this header; the build checks it.

namespace norvane {

class AppDatabase;
class Register;

AppDatabase& storageOf(const Register& reg);

}  // namespace norvane
