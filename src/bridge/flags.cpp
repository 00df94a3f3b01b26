/*
 * Storage for both flags; each starts false at program start.
 */
#include "bridge/flags.hpp"

namespace bridge {

std::atomic<bool> shutting_down{false};
std::atomic<bool> restart_requested{false};

}  // namespace bridge
