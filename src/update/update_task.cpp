#include "update/update_task.hpp"

#include <string>

#include "core/stdio_lines.hpp"
#include "framework/runtime.hpp"
#include "update/check/check.hpp"
#include "update/download_and_install.hpp"
#include "update/updater.hpp"

namespace ervo::update {
namespace {

// Obtain updater, check, download and install; the first error ends the task. Runtime worker thread.
Status run_update(const framework::AppHandle& app) {
  auto updater = obtain_updater(app);
  if (!updater) return std::unexpected(updater.error());
  auto offered = check_for_update(*updater);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return {};
  // Returns only with an error: after starting the installer the process has ended. Both progress callbacks are
  // no-ops: nothing is shown or printed while the artifact downloads.
  return download_and_install(
      *updater, **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
}

}  // namespace

void start_update_task(framework::AppHandle app) {
  framework::spawn([app = std::move(app)] {
    if (auto done = run_update(app); !done) stdio::write_stderr_line("[update] " + done.error().message);
  });
}

}  // namespace ervo::update
