// Starting named threads without exceptions: a thread that cannot be
// started is an error value carrying the system's error number.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace kvharbor_core {

// Starts `body` on a new thread named `name` (the kernel keeps the first 15
// bytes). Returns the thread, or the errno of the failed start.
std::expected<std::thread, int> spawn_thread(std::string name, std::function<void()> body);

// The calling thread's name.
std::string current_thread_name();

}  // namespace kvharbor_core
