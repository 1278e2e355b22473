#pragma once

// Test-only: runs the built executable with a bounded wait and returns what
// an operator sees of it.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::cli::testing {

inline constexpr const char* kExecutable = ZORV_MANAGER_EXECUTABLE;

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs cmd to its end with input on standard input (the null device when
// absent), bounded by a minute.
inline Outcome runCommand(const process::Command& cmd, std::optional<std::string> input = std::nullopt) {
  process::RunOptions opts({1 << 20, Error::msg("output too long")},
                           {1 << 20, Error::msg("error output too long")});
  opts.input = std::move(input);
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  process::RunResult r = process::run(ctx, cmd, opts);
  Outcome o{r.output, r.errorOutput, 0};
  if (!r.status) {
    const std::string& text = r.status.error().text();
    EXPECT_TRUE(text.starts_with("exit status ")) << text;
    o.code = text.starts_with("exit status ") ? std::stoi(text.substr(text.rfind(' ') + 1)) : -1;
  }
  return o;
}

inline Outcome runProgram(const std::string& program, std::vector<std::string> args,
                          const std::string& dir = "") {
  return runCommand({.program = program, .args = std::move(args), .env = {"LANG=C"}, .dir = dir});
}

inline Outcome run(std::vector<std::string> args, const std::string& dir = "") {
  return runProgram(kExecutable, std::move(args), dir);
}

// The error envelope of the default code around an already escaped message.
inline std::string envelope(const std::string& escapedMessage) {
  return R"({"error":{"code":"runtime_manager_operation_failed","message":")" + escapedMessage + "\"}}\n";
}

inline void writeConfig(const std::string& path, const manager::Config& c) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json::encode(c, true) << "\n";
}

}  // namespace zorv::cli::testing
