#include "core/base/thread.h"

#include <memory>
#include <utility>

namespace kvharbor_core {
namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The kernel keeps 15 bytes of a thread name; a longer one is refused
  // outright, so cut it rather than lose it.
  const std::string name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<Thread, int> Thread::spawn(std::string name, std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t handle;
  const int rc = pthread_create(&handle, nullptr, thread_main, start.get());
  if (rc != 0) return std::unexpected(rc);
  start.release();  // owned by the new thread now
  return Thread(handle);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

void Thread::join() {
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  pthread_detach(handle_);
  joinable_ = false;
}

}  // namespace kvharbor_core
