/*
 * Returns the two names fixed by macros at compile time.
 */
#include "platform/product_folder.h"

namespace norvane {

ProductNames runningProductNames() { return {NORVANE_COMPANY_NAME, NORVANE_PRODUCT_NAME}; }

}  // namespace norvane
