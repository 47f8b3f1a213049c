// A call of a shell command by the page, and its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace ervo::framework {

using RawBody = std::vector<std::uint8_t>;
using CallArguments = std::variant<nlohmann::json, RawBody>;

// Success reaches the page as its JSON value (`null`, the default, when a command has nothing to give); failure as
// the bare message string.
using CommandResult = std::expected<nlohmann::json, std::string>;

// One-shot answer channel of a page call. Copies share one channel, so whoever holds a copy can answer, and only the
// first answer counts. UI thread only.
class Responder {
 public:
  using Sink = std::function<void(const CommandResult&)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(State{std::move(sink), false})) {}

  // Returns false when the call was already answered.
  bool respond(const CommandResult& result) const {
    if (!state_ || state_->answered) return false;
    state_->answered = true;
    if (state_->sink) state_->sink(result);
    return true;
  }
  bool answered() const { return !state_ || state_->answered; }

 private:
  struct State {
    Sink sink;
    bool answered;
  };
  std::shared_ptr<State> state_;
};

struct PageCall {
  std::string command;
  CallArguments arguments;
  Responder responder;
  // The window whose page made the call.
  std::string window_label;
};

// The application's command handler: returns true once it has answered the call, false (without answering) for a
// name it does not know.
using CommandHandler = std::function<bool(PageCall)>;

}  // namespace ervo::framework
