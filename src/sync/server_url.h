#pragma once

#include <string>
#include <string_view>

namespace norvane {

// The address a user typed, cleaned: white space at both ends and every trailing "/" removed, letter case
// kept. Refuses (ApiException, status 0) an empty address, one that is not an absolute URL with a host, one
// with user information, a query or a fragment, and any scheme but https (http only to the loopback host
// names).
std::string checkServerUrl(std::string_view address);

}  // namespace norvane
