// Runs the whole update flow for one offered artifact as the shell does, in the update helper: take the lock, check
// the manifest, download, verify, extract, start the installer. It stands in for the shell's side only (the host
// table and the framework's clean-up and exit), so that it can read the helper's peak memory just before the
// installer starts (the helper's verification and extraction are done by then).
//   update_install_bench_driver HELPER ENDPOINT_URL PUBKEY_BASE64
// Output, one JSON line: {"ok", "message", "helper_vm_hwm_kib", "helper_max_rss_kib"} (the last the kernel's peak of
// the ended helper, also when the update failed). Timed from outside by download_verify.sh.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "update/helper/run_in_helper.hpp"
#include "update/helper/update_host.hpp"

namespace {

struct Outcome {
  std::optional<std::string> failure;
  long helper_vm_hwm_kib = -1;
  bool installer_started = false;
};

// The peak resident size of this process's one child (the helper), from the kernel's VmHWM.
long child_vm_hwm_kib() {
  const std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* directory = ::opendir(tasks.c_str());
  if (directory == nullptr) return -1;
  long found = -1;
  while (const dirent* entry = ::readdir(directory)) {
    std::ifstream children(tasks + "/" + entry->d_name + "/children");
    long pid = 0;
    while (children >> pid) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) found = std::stol(line.substr(6));
      }
    }
  }
  ::closedir(directory);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HELPER ENDPOINT_URL PUBKEY_BASE64\n", argv[0]);
    return 2;
  }
  const std::string settings = nlohmann::json{{"endpoints", {argv[2]}}, {"pubkey", argv[3]}}.dump();
  const std::string name = "ERVO Studio";
  const std::string identifier = "com.example.bench";
  const std::string version = "0.1.1";
  const std::string bundle = "";
  const std::string executable = argv[1];
  Outcome outcome;
  const ErvoUpdateHost host{
      .settings_json = {settings.data(), settings.size()},
      .extra_headers = nullptr,
      .extra_header_count = 0,
      .arguments = nullptr,
      .argument_count = 0,
      .package_name = {name.data(), name.size()},
      .identifier = {identifier.data(), identifier.size()},
      .current_version = {version.data(), version.size()},
      .bundle_type = {bundle.data(), bundle.size()},
      .executable_path = {executable.data(), executable.size()},
      .context = &outcome,
      .write_stdout_line = [](ErvoUpdateText) {},
      .write_stderr_line = [](ErvoUpdateText) {},
      .cleanup_before_exit =
          [](void* context) { static_cast<Outcome*>(context)->helper_vm_hwm_kib = child_vm_hwm_kib(); },
      .exit_process = [](void* context, int) { static_cast<Outcome*>(context)->installer_started = true; },
      .report_failure =
          [](void* context, ErvoUpdateText message) {
            static_cast<Outcome*>(context)->failure = std::string(message.data, message.size);
          },
      .report_notice = [](void*, ErvoUpdateText) {},
      .alone = [](void*) { return 1; },
  };
  ervo::update::helper::run_update_in_helper(argv[1], host);
  const bool ok = outcome.installer_started && !outcome.failure;
  // The helper has ended by now (it is waited for): its peak, whatever became of the update.
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%s\n", nlohmann::json{{"ok", ok},
                                     {"message", outcome.failure.value_or(ok ? "" : "no installer was started")},
                                     {"helper_vm_hwm_kib", outcome.helper_vm_hwm_kib},
                                     {"helper_max_rss_kib", children.ru_maxrss}}
                          .dump()
                          .c_str());
  return ok ? 0 : 1;
}
