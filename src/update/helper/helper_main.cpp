// The update helper: runs the update flow for the shell that started it, in a process of its own, so that the
// HTTPS, signature and ZIP libraries never enter the shell's. Everything it would write goes back to the shell as
// frames (protocol.hpp), where the shell's stream locks keep lines whole.
//
// The helper carries its own copy of the core, but its standard-stream writers are the ones below: they forward to
// the shell instead of writing to the streams, which the shell's lines share. The linker then never takes the core's
// own stream code into the helper.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stdio_lines.hpp"
#include "os/helper_process.hpp"
#include "os/threads.hpp"
#include "update/helper/frames.hpp"
#include "update/helper/protocol.hpp"
#include "update/helper/update_host.hpp"
#include "update/run_from_host.hpp"

namespace {

using ervo::update::text_of;
using ervo::update::view_of;
using ervo::update::helper::encode_frame;
using ervo::update::helper::FrameReader;

// The channel to the shell, set before any flow code runs. Frames from several threads are kept whole by the lock.
ervo::os::HelperChannel* g_channel = nullptr;
std::mutex g_channel_lock;

void send(std::string_view kind, std::string_view payload) {
  const std::string frame = encode_frame(kind, payload);
  const std::scoped_lock lock(g_channel_lock);
  // A shell that is gone has ended this helper as well (or is about to): nothing is left to tell.
  if (g_channel == nullptr || !g_channel->write_all(frame)) ervo::os::exit_process_now(1);
}

// The shell's values, as the request's frames carried them.
struct Request {
  std::string settings_json;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> arguments;
  std::string package_name;
  std::string identifier;
  std::string current_version;
  std::string bundle_type;
  std::string executable_path;
};

ervo::Result<Request> read_request(FrameReader& reader) {
  Request request;
  std::optional<std::string> header_name;
  while (true) {
    auto frame = reader.next();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return ervo::fail("the shell closed the channel before the start");
    auto& [kind, payload] = **frame;
    if (kind == "start") break;
    if (kind == "settings") {
      request.settings_json = std::move(payload);
    } else if (kind == "header-name") {
      header_name = std::move(payload);
    } else if (kind == "header-value" && header_name) {
      request.headers.emplace_back(std::move(*header_name), std::move(payload));
      header_name.reset();
    } else if (kind == "argument") {
      request.arguments.push_back(std::move(payload));
    } else if (kind == "package") {
      request.package_name = std::move(payload);
    } else if (kind == "identifier") {
      request.identifier = std::move(payload);
    } else if (kind == "version") {
      request.current_version = std::move(payload);
    } else if (kind == "bundle") {
      request.bundle_type = std::move(payload);
    } else if (kind == "executable") {
      request.executable_path = std::move(payload);
    } else {
      return ervo::fail("unexpected request frame \"" + kind + "\"");
    }
  }
  return request;
}

}  // namespace

namespace ervo::stdio {

void prepare_standard_streams() {}

// The flow's only output is the failure that ends it, which goes to the shell as its own frame; the shell takes no
// other lines from the helper.
void write_stdout_line(std::string_view) {}

void write_stderr_line(std::string_view) {}

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace ervo::stdio

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto channel = ervo::os::adopt_helper_channel(arguments);
  if (!channel) {
    std::fprintf(stderr, "%s: %s\n", arguments.empty() ? "ervo-update" : arguments[0].c_str(),
                 channel.error().message.c_str());
    return 2;
  }
  g_channel = &*channel;

  FrameReader reader([](std::span<char> into) { return g_channel->read_some(into); },
                     ervo::update::helper::kMaxPayload);
  auto request = read_request(reader);
  if (!request) {
    send("failure", "the update helper could not read its request: " + request.error().message);
    return 1;
  }

  std::vector<ErvoUpdateHeader> headers;
  for (const auto& [name, value] : request->headers) headers.push_back({text_of(name), text_of(value)});
  std::vector<ErvoUpdateText> argument_texts;
  for (const std::string& argument : request->arguments) argument_texts.push_back(text_of(argument));

  const ErvoUpdateHost host{
      .settings_json = text_of(request->settings_json),
      .extra_headers = headers.data(),
      .extra_header_count = headers.size(),
      .arguments = argument_texts.data(),
      .argument_count = argument_texts.size(),
      .package_name = text_of(request->package_name),
      .identifier = text_of(request->identifier),
      .current_version = text_of(request->current_version),
      .bundle_type = text_of(request->bundle_type),
      .executable_path = text_of(request->executable_path),
      .context = &reader,
      .write_stdout_line = [](ErvoUpdateText) {},
      .write_stderr_line = [](ErvoUpdateText) {},
      .cleanup_before_exit =
          [](void* context) {
            ervo::stdio::flush_standard_streams();
            send("cleanup", "");
            // The shell answers once its own clean-up is done; anything else means it is gone.
            auto answer = static_cast<FrameReader*>(context)->next();
            if (!answer || !*answer || (**answer).kind != "cleaned") ervo::os::exit_process_now(1);
          },
      .exit_process =
          [](void*, int status) {
            send("exit", std::to_string(status));
            ervo::os::exit_process_now(status);
          },
      .report_failure =
          [](void*, ErvoUpdateText message) {
            send("failure", view_of(message).substr(0, ervo::update::helper::kMaxHelperPayload));
          },
      .report_notice =
          [](void*, ErvoUpdateText message) {
            send("notice", view_of(message).substr(0, ervo::update::helper::kMaxHelperPayload));
          },
      .alone =
          [](void* context) {
            send("alone", "");
            auto answer = static_cast<FrameReader*>(context)->next();
            if (!answer || !*answer) ervo::os::exit_process_now(1);
            if ((**answer).kind == "alone") return 1;
            if ((**answer).kind != "not-alone") ervo::os::exit_process_now(1);
            return 0;
          },
  };
  ervo::update::run_update_from_host(host);
  send("done", "");
  return 0;
}
