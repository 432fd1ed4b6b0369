// The first-launch offer to install the background message service.
#pragma once

namespace wagbury::service_manager {

// Runs the offer where it applies (packaged builds on Windows); swallows
// every failure of its own, so start-up always continues.
void first_launch_offer();

}  // namespace wagbury::service_manager
