#include "update/helper/run_in_helper.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "os/helper_process.hpp"
#include "update/helper/frames.hpp"
#include "update/helper/protocol.hpp"

namespace ervo::update::helper {
namespace {

std::string encode_request(const ErvoUpdateHost& host) {
  std::string request = encode_frame("settings", view_of(host.settings_json));
  for (std::size_t i = 0; i < host.extra_header_count; ++i) {
    request += encode_frame("header-name", view_of(host.extra_headers[i].name));
    request += encode_frame("header-value", view_of(host.extra_headers[i].value));
  }
  for (std::size_t i = 0; i < host.argument_count; ++i) request += encode_frame("argument", view_of(host.arguments[i]));
  request += encode_frame("package", view_of(host.package_name));
  request += encode_frame("identifier", view_of(host.identifier));
  request += encode_frame("version", view_of(host.current_version));
  request += encode_frame("bundle", view_of(host.bundle_type));
  request += encode_frame("executable", view_of(host.executable_path));
  request += encode_frame("start", "");
  return request;
}

// The first non-empty line of what the dynamic loader said, as one line.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::optional<int> exit_status(std::string_view text) {
  int status = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (error != std::errc() || end != text.data() + text.size() || status < 0 || status > 255) return std::nullopt;
  return status;
}

bool is_known_kind(std::string_view kind) {
  for (std::string_view known : {"stdout", "stderr", "failure", "notice", "alone", "cleanup", "exit", "done"}) {
    if (kind == known) return true;
  }
  return false;
}

// Serves the helper's frames until it is done; returns the failure to report, or nothing. The frames must come as
// the real flow sends them (protocol.hpp): anything else ends the helper, and once the helper has reported its
// failure nothing more is reported, so that there is at most one update line.
std::optional<std::string> serve(os::HelperProcess& process, const ErvoUpdateHost& host) {
  FrameReader reader([&process](std::span<char> into) { return process.read_channel(into); }, kMaxHelperPayload);
  bool failure_reported = false;
  bool cleaned_up = false;
  bool asked_alone = false;
  int notices = 0;
  const auto refuse = [&failure_reported](std::string message) -> std::optional<std::string> {
    if (failure_reported) return std::nullopt;
    return "the update helper sent an unreadable message: " + message;
  };
  while (true) {
    auto frame = reader.next();
    if (!frame) return refuse(frame.error().message);
    if (!*frame) {
      const std::string how = process.wait_for_end();
      if (failure_reported) return std::nullopt;
      // A helper that never got to its main() has told the loader's reason on its standard error.
      const std::string loader_said = first_line(process.early_errors());
      if (!loader_said.empty()) return "failed to start the update helper: " + loader_said;
      return "the update helper ended unexpectedly (" + how + ")";
    }
    const std::string& kind = (*frame)->kind;
    const std::string& payload = (*frame)->payload;
    // A hand-off that fails after the clean-up (the installer would not start) reports its failure then.
    if (kind == "failure" && !failure_reported) {
      host.report_failure(host.context, text_of(payload));
      failure_reported = true;
    } else if (kind == "notice" && !failure_reported && !asked_alone && notices < kMaxNotices) {
      host.report_notice(host.context, text_of(payload));
      ++notices;
    } else if (kind == "alone" && !failure_reported && !asked_alone) {
      asked_alone = true;
      const bool alone = host.alone(host.context) != 0;
      if (auto sent = process.channel().write_all(encode_frame(alone ? "alone" : "not-alone", "")); !sent) {
        return "the update helper is gone: " + sent.error().message;
      }
    } else if (kind == "cleanup" && !failure_reported && !cleaned_up) {
      host.cleanup_before_exit(host.context);
      cleaned_up = true;
      if (auto sent = process.channel().write_all(encode_frame("cleaned", "")); !sent) {
        return "the update helper is gone: " + sent.error().message;
      }
    } else if (kind == "exit" && cleaned_up && !failure_reported) {
      const auto status = exit_status(payload);
      if (!status) return "the update helper sent an unreadable message: exit status \"" + payload + "\"";
      host.exit_process(host.context, *status);
      return std::nullopt;  // only where the host's exit returns (tests)
    } else if (kind == "done") {
      process.wait_for_end();
      return std::nullopt;
    } else if (!is_known_kind(kind)) {
      return refuse("unknown kind \"" + kind + "\"");
    } else {
      return refuse("\"" + kind + "\" out of order");
    }
  }
}

}  // namespace

void run_update_in_helper(const std::filesystem::path& program, const ErvoUpdateHost& host) {
  const auto report = [&host](const std::string& message) { host.report_failure(host.context, text_of(message)); };
  auto process = os::HelperProcess::start(program, {});
  if (!process) return report("failed to start the update helper: " + process.error().message);
  // The request fits the channel's buffer in all but extreme cases; where it does not, this waits for the helper
  // to read it. A helper that cannot take it has ended, or is told that no more comes: either way its frames (or
  // their end) say what happened.
  if (!process->channel().write_all(encode_request(host))) process->channel().close_sending();
  if (auto failure = serve(*process, host)) report(*failure);
}

}  // namespace ervo::update::helper
