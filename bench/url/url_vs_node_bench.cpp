// The URL parser side by side with node's built-in URL on the same inputs, in one run: for each input class, the
// time to parse all its inputs (with their base URL) and serialize them, here and in node (node_url_bench.mjs).
// The two take turns, three times per class, on one core (node inherits the affinity), and the best rate of each
// counts, so that a change in the machine's load hits both alike. Prints MB/s and URLs/s of both and their ratio. Run
// by hand.
//
// With --against, the other side is another build of this program instead of node (an older parser, say): it runs
// as PROGRAM --turn CLASS SECONDS and prints the same JSON as node_url_bench.mjs for that class. Pointed at itself it
// gives the A/A pair, the noise of the measurement.
//
//   url_vs_node_bench [--against PROGRAM] [SECONDS_PER_TURN [CLASS]]    (node must be on PATH without --against;
//                                                                       CLASS: only the classes so named)
//   url_vs_node_bench --rounds CLASS N    (N rounds of one class, untimed: for callgrind)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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

// A shell command of the words, each quoted.
std::string concat_command(std::initializer_list<std::string_view> words) {
  std::string command;
  for (std::string_view word : words) {
    if (!command.empty()) command += ' ';
    command += '\'';
    for (char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

// One round: every input of the class parsed and serialized. Not inlined, so that a profiler can count it alone
// (valgrind --tool=callgrind --toggle-collect='*parse_and_serialize_all*' url_vs_node_bench --rounds CLASS N).
[[gnu::noinline]] std::size_t parse_and_serialize_all(const InputClass& input_class) {
  std::size_t sink = 0;
  for (const Input& input : input_class.inputs) {
    auto url = input.base ? ervo::url::parse_with_base(input.text, *input.base) : ervo::url::parse(input.text);
    sink += url ? url->href().size() : 1;
  }
  return sink;
}

double seconds_for_project(const InputClass& input_class, double minimum_seconds, std::size_t& rounds) {
  std::size_t sink = 0;
  auto round = [&] { sink += parse_and_serialize_all(input_class); };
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

std::string read_all(std::FILE* pipe) {
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  return output;
}

// The rate, in rounds per second, that `command` printed for the class, or nothing when it did not run.
std::optional<double> reported_rate(const std::string& command, const std::string& class_name) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    output = read_all(pipe);
    ::pclose(pipe);
  }
  json result = json::parse(output, nullptr, false);
  if (result.is_discarded() || !result.contains(class_name)) return std::nullopt;
  const json& figures = result[class_name];
  return figures["rounds"].get<double>() / figures["seconds"].get<double>();
}

// Another build's rate for one class (see --against).
std::optional<double> other_build_rate(const std::string& program, const InputClass& input_class,
                                       double minimum_seconds) {
  return reported_rate(concat_command({program, "--turn", input_class.name, std::to_string(minimum_seconds)}),
                       input_class.name);
}

// Node's rate for one class, in rounds per second, or nothing when node did not run.
std::optional<double> node_rate(const InputClass& input_class, double minimum_seconds) {
  json inputs = json::array();
  for (const Input& input : input_class.inputs) inputs.push_back({input.text, input.base ? json(*input.base) : json()});
  json data = json::array({{{"name", input_class.name}, {"inputs", std::move(inputs)}}});
  auto path = std::filesystem::temp_directory_path() / ("url_vs_node_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary) << data.dump(-1, ' ', false, json::error_handler_t::replace);
  auto rate =
      reported_rate(concat_command({"node", ERVO_NODE_BENCH_SCRIPT, path.string(), std::to_string(minimum_seconds)}),
                    input_class.name);
  std::filesystem::remove(path);
  return rate;
}

}  // namespace

// The --turn side of --against: this build's figures for one class, as JSON. With --rounds, only that many rounds,
// untimed, for a profiler.
int report_turn(const std::string& class_name, double minimum_seconds, std::size_t exact_rounds = 0) {
  for (const InputClass& input_class : input_classes()) {
    if (input_class.name != class_name) continue;
    if (exact_rounds > 0) {
      std::size_t sink = 0;
      for (std::size_t i = 0; i < exact_rounds; ++i) sink += parse_and_serialize_all(input_class);
      return sink == 0 ? 1 : 0;
    }
    std::size_t rounds = 0;
    double seconds = seconds_for_project(input_class, minimum_seconds, rounds);
    std::cout << json{{class_name, {{"seconds", seconds}, {"rounds", rounds}}}}.dump() << "\n";
    return 0;
  }
  std::cerr << "no input class " << class_name << "\n";
  return 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--turn") return report_turn(args[1], std::atof(args[2].c_str()));
  if (args.size() == 3 && args[0] == "--rounds") return report_turn(args[1], 0, std::stoul(args[2]));
  std::string against;
  if (args.size() >= 2 && args[0] == "--against") {
    against = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one_core);
  ::sched_setaffinity(0, sizeof one_core, &one_core);
  double minimum_seconds = !args.empty() ? std::atof(args[0].c_str()) : 0.5;
  std::string theirs_name = against.empty() ? "node" : "other";
  constexpr int turns = 3;
  std::printf("%-20s %8s %12s %12s %12s %12s %8s\n", "input class", "URLs", "ours MB/s",
              (theirs_name + " MB/s").c_str(), "ours URL/s", (theirs_name + " URL/s").c_str(), "ratio");
  std::string only = args.size() > 1 ? args[1] : "";
  for (const InputClass& input_class : input_classes()) {
    if (!only.empty() && input_class.name.find(only) == std::string::npos) continue;
    double ours_rate = 0;
    double theirs_rate = 0;
    for (int turn = 0; turn < turns; ++turn) {
      std::size_t rounds = 0;
      double seconds = seconds_for_project(input_class, minimum_seconds, rounds);
      ours_rate = std::max(ours_rate, static_cast<double>(rounds) / seconds);
      auto theirs = against.empty() ? node_rate(input_class, minimum_seconds)
                                    : other_build_rate(against, input_class, minimum_seconds);
      if (!theirs) {
        std::cerr << (against.empty() ? "node did not run (is it on PATH?)\n" : against + " did not run\n");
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
