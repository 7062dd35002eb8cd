/*
 * Derives the documented name by dropping one trailing underscore: namespace_ gives namespace.
 */
#include "records/columns.h"

namespace norvane {

std::string ColumnSpec::fieldName() const {
    std::string name = fieldToken;
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

}  // namespace norvane
