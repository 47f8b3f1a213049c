// The URL parser side by side with node's built-in URL on the same inputs, in one run: for each input class, the
// time to parse all its inputs (with their base URL) and serialize them, here and in node (node_url_bench.mjs).
// The two take turns, three times per class, on one core (node inherits the affinity), and the best rate of each
// counts, so that a change in the machine's load hits both alike. Prints MB/s and URLs/s of both and their ratio. Run
// by hand.
//
//   url_vs_node_bench [SECONDS_PER_TURN [CLASS]]    (node must be on PATH; CLASS: only the classes so named)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace {

using nlohmann::json;

struct Input {
  std::string text;
  std::optional<std::string> base;
};

struct InputClass {
  std::string name;
  std::vector<Input> inputs;
  std::size_t bytes() const {
    std::size_t total = 0;
    for (const Input& input : inputs) total += input.text.size() + (input.base ? input.base->size() : 0);
    return total;
  }
};

// The data's inputs that are valid UTF-8 (node would read the others differently), with their bases.
InputClass urltestdata() {
  InputClass result{"urltestdata", {}};
  std::ifstream file(ERVO_URL_TESTDATA, std::ios::binary);
  json data = json::parse(file, nullptr, false);
  for (const json& test_case : data) {
    if (!test_case.is_object()) continue;
    Input input{test_case["input"].get<std::string>(), std::nullopt};
    if (test_case["base"].is_string()) input.base = test_case["base"].get<std::string>();
    result.inputs.push_back(std::move(input));
  }
  return result;
}

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

std::vector<InputClass> input_classes() {
  constexpr std::size_t size = 64 << 10;
  constexpr int count = 16;
  std::vector<InputClass> classes = {urltestdata()};
  auto add = [&](std::string name, auto make) {
    InputClass input_class{std::move(name), {}};
    for (int i = 0; i < count; ++i) input_class.inputs.push_back({make(i), std::nullopt});
    classes.push_back(std::move(input_class));
  };
  add("long paths", [&](int i) {
    return "https://studio.example/" + std::to_string(i) + repeated("segment/x%20y/caf\xC3\xA9/./a/../", size);
  });
  add("long queries", [&](int i) {
    return "https://studio.example/search?" + std::to_string(i) + repeated("key=value&q=caf\xC3\xA9+x&", size) + "#top";
  });
  add("long ASCII hosts", [&](int i) { return "https://" + repeated("Label-7.", size) + std::to_string(i) + "x/"; });
  add("A-label hosts", [&](int i) { return "https://" + repeated("xn--bcher-kva.", size) + std::to_string(i) + "x/"; });
  add("international hosts", [&](int i) {
    return "https://" +
           repeated(
               "B\xC3\xBC"
               "cher.",
               size) +
           std::to_string(i) + "x/";
  });
  add("short addresses",
      [&](int i) { return "https://user@studio.example:8443/app/" + std::to_string(i) + "/index.html?lang=en#main"; });
  return classes;
}

double seconds_for_project(const InputClass& input_class, double minimum_seconds, std::size_t& rounds) {
  std::size_t sink = 0;
  auto round = [&] {
    for (const Input& input : input_class.inputs) {
      auto url = input.base ? ervo::url::parse_with_base(input.text, *input.base) : ervo::url::parse(input.text);
      sink += url ? url->href().size() : 1;
    }
  };
  for (int i = 0; i < 3; ++i) round();
  rounds = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < minimum_seconds) {
    round();
    ++rounds;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (sink == 0) std::puts("");
  return elapsed;
}

// Node's rate for one class, in rounds per second, or nothing when node did not run.
std::optional<double> node_rate(const InputClass& input_class, double minimum_seconds) {
  json inputs = json::array();
  for (const Input& input : input_class.inputs) inputs.push_back({input.text, input.base ? json(*input.base) : json()});
  json data = json::array({{{"name", input_class.name}, {"inputs", std::move(inputs)}}});
  auto path = std::filesystem::temp_directory_path() / ("url_vs_node_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary) << data.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string command =
      "node " + std::string(ERVO_NODE_BENCH_SCRIPT) + " " + path.string() + " " + std::to_string(minimum_seconds);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  if (pipe) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  json result = json::parse(output, nullptr, false);
  if (result.is_discarded() || !result.contains(input_class.name)) return std::nullopt;
  const json& figures = result[input_class.name];
  return figures["rounds"].get<double>() / figures["seconds"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one_core);
  ::sched_setaffinity(0, sizeof one_core, &one_core);
  double minimum_seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  constexpr int turns = 3;
  std::printf("%-20s %8s %12s %12s %12s %12s %8s\n", "input class", "URLs", "ours MB/s", "node MB/s", "ours URL/s",
              "node URL/s", "ratio");
  std::string only = argc > 2 ? argv[2] : "";
  for (const InputClass& input_class : input_classes()) {
    if (!only.empty() && input_class.name.find(only) == std::string::npos) continue;
    double ours_rate = 0;
    double theirs_rate = 0;
    for (int turn = 0; turn < turns; ++turn) {
      std::size_t rounds = 0;
      double seconds = seconds_for_project(input_class, minimum_seconds, rounds);
      ours_rate = std::max(ours_rate, static_cast<double>(rounds) / seconds);
      auto theirs = node_rate(input_class, minimum_seconds);
      if (!theirs) {
        std::cerr << "node did not run (is it on PATH?)\n";
        return 1;
      }
      theirs_rate = std::max(theirs_rate, *theirs);
    }
    double megabytes = static_cast<double>(input_class.bytes()) / 1e6;
    double urls = static_cast<double>(input_class.inputs.size());
    std::printf("%-20s %8zu %12.1f %12.1f %12.0f %12.0f %7.2fx\n", input_class.name.c_str(), input_class.inputs.size(),
                megabytes * ours_rate, megabytes * theirs_rate, urls * ours_rate, urls * theirs_rate,
                ours_rate / theirs_rate);
    std::fflush(stdout);
  }
  return 0;
}
