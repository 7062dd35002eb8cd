#pragma once

#include <optional>
#include <string>

namespace norvane {

// A new project or order as the project dialog hands it to Operations::createProject.
struct NewProject {
    std::string name;                     // as typed; inner runs of whitespace become one space
    std::string code;                     // as typed; blank means none
    std::string description;              // as typed; blank means none
    std::optional<std::string> parentId;  // makes the new row an order of that project
};

// The edited project or order as the project dialog hands it to Operations::updateProject.
struct ProjectEdit {
    std::string name;
    std::string code;
    std::string description;
    std::optional<std::string> parentId;  // none for a top-level project
    bool archived = false;
};

}  // namespace norvane
