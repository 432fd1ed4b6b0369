#include "service_manager/first_launch.hpp"

#include "core/paths.hpp"
#include "platform/platform.hpp"

namespace wagbury::service_manager {

void first_launch_offer() {
    // The background service is a scheduled task of Windows; elsewhere the
    // worker is started by other means and there is nothing to offer.
    if (!platform::is_windows() || !core::is_packaged()) return;
}

}  // namespace wagbury::service_manager
