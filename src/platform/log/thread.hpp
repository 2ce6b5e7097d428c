// Threads of the logger's own, which must never be picked to handle a signal
// meant for the process.
#pragma once

#include <functional>

namespace platform::log {

// Runs `body` on a new detached thread that starts with every signal blocked.
void StartQuietThread(std::function<void()> body);

}  // namespace platform::log
