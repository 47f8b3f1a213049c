#include "update/update_line.hpp"

#include <exception>
#include <new>

#include "core/text.hpp"

namespace ervo::update {
std::string update_line(std::string_view message) { return "[update] " + ervo::text::one_line(message); }

Status run_contained(const std::function<Status()>& task) noexcept {
  try {
    return task();
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& error) {
    try {
      return fail(error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return fail("the update task failed");
    } catch (...) {
    }
  }
  // An allocation failure, or one while reporting another failure: the shortest message that can still be made.
  try {
    return fail("out of memory");
  } catch (...) {
    return fail({});
  }
}

}  // namespace ervo::update
