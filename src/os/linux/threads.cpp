#include "os/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace ervo::os {
namespace {

void* run_body(void* raw) {
  (*static_cast<std::function<void()>*>(raw))();
  return nullptr;
}

}  // namespace

void name_current_thread(const std::string& name) {
  // The kernel keeps 15 bytes and the terminating NUL; a longer name is refused, so it is cut.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

Status run_on_thread_and_wait(std::size_t stack_reservation, std::function<void()> body) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, stack_reservation);
  pthread_t thread{};
  const int created = ::pthread_create(&thread, &attributes, run_body, &body);
  ::pthread_attr_destroy(&attributes);
  if (created != 0) return fail(std::strerror(created));
  ::pthread_join(thread, nullptr);
  return {};
}

void exit_process_now(int status) { ::_exit(status); }

}  // namespace ervo::os
