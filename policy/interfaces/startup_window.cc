#include "policy/interfaces/startup_window.h"

namespace Core {

std::atomic<bool> startupWindowEnabled{false};

}  // namespace Core
