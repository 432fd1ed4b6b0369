/*
 * Reads two settings from the environment at each call, falling back to built-in defaults when a
 * variable is unset or empty.
 */
#include "core/constants.hpp"

#include <cstdlib>

namespace wagbury::core {

std::string DEFAULT_ADMIN_USER() {
    const char* v = std::getenv("ADMIN_USERNAME");
    return (v && *v) ? std::string(v) : std::string("admin");
}

std::string SALES_SITE_BASE() {
    const char* v = std::getenv("WAGBURY_SALES_SITE");
    return (v && *v) ? std::string(v) : std::string(BUILTIN_SALES_SITE_BASE);
}

}  // namespace wagbury::core
