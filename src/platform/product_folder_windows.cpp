/*
 * Reads both names from the executable's version resource once, on the first call, and returns
 * copies afterwards; a missing string becomes empty.
 */
#include "platform/process.h"
#include "platform/product_folder.h"
#include "platform/version_info.h"

namespace norvane {

ProductNames runningProductNames() {
    static const ProductNames names = [] {
        const std::filesystem::path executable = runningExecutable();
        return ProductNames{versionResourceString(executable, "CompanyName").value_or(""),
                            versionResourceString(executable, "ProductName").value_or("")};
    }();
    return names;
}

}  // namespace norvane
