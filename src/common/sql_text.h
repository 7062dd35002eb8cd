#pragma once

#include <string>
#include <string_view>

namespace norvane {

// The one way a value is written into SQL text: in single quotes with every inner quote doubled.
// A NUL character is refused (UnsafeValueError): SQLite would cut the text there.
std::string sqlLiteral(std::string_view value);

}  // namespace norvane
