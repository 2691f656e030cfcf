/*
 * Turns a failed std::thread start into an errno value; each new thread names itself before
 * running its body.
 */
#include "core/thread.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace kvharbor_core {

std::expected<std::thread, int> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      // The kernel limit is 16 bytes with the terminating zero.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // Runs outside the catch below: an exception escaping here calls std::terminate.
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }
}

std::string current_thread_name() {
  // Zeroed, so a failed lookup yields an empty name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace kvharbor_core
