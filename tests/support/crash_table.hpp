#pragma once

// Crash tables: one durable operation run again and again in a forked child
// with the fault hook armed at its step N = 1, 2, ..., and after each child
// the recovery and the invariant checks run in the parent, until a child
// completes without reaching N. One table covers every point a power loss or
// an I/O error can hit, without a test per phase.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fault.hpp"

namespace zorv::fs::testing {

// One durable step as the hook counted it; paths are absolute.
struct SeenStep {
  fault::Step step = fault::Step::write;
  std::string path;
  // The second path of a rename or link, empty otherwise.
  std::string other;
};

// What one child did with the hook armed at n.
struct CrashRun {
  std::uint64_t n = 0;
  fault::Action action = fault::Action::exit;
  // The steps counted in the child, in order: with Action::exit step n is
  // the last of them when reached; a failed step may be followed by the
  // operation's clean-up.
  std::vector<SeenStep> steps;
  // The hook came to step n: with Action::exit the child ended right after
  // it, with Action::fail that step failed with EIO.
  bool reached = false;
  // The operation's error, when the child lived to see one returned.
  std::optional<std::string> error;
};

struct CrashTable {
  fault::Action action = fault::Action::exit;
  // When set, only steps on paths at or beneath it count.
  std::string prefix;
  // In the parent before each child: lays down the starting state.
  std::function<void()> prepare;
  // In the child, with the hook armed.
  std::function<Status()> operation;
  // In the parent after each child, before check: the product's recovery.
  std::function<Status(const CrashRun&)> recover;
  // In the parent after recovery: the invariants (gtest assertions).
  std::function<void(const CrashRun&)> check;
  // Bounds: one child's run, and the table's length.
  std::chrono::milliseconds childLimit{30000};
  std::uint64_t maxSteps = 1000;
  // The rows from firstStep to lastStep (0: to the end), so that a long
  // table can be split among tests; runCopyTable copies aside only theirs.
  std::uint64_t firstStep = 1;
  std::uint64_t lastStep = 0;
  // For runCrashTable with Action::exit, when a row costs much and most
  // steps leave what the step before left: only the counted steps it
  // accepts are rows. The child of row n ends right after the n-th accepted
  // step; n, firstStep, lastStep and CrashRun::reached count accepted steps
  // alone, while CrashRun::steps still holds every counted step.
  std::function<bool(const SeenStep&)> rowAt = nullptr;
  // For runCopyTable: the directories that hold the whole state a stop
  // leaves behind (absolute; each one's parent must take a sibling copy).
  std::vector<std::string> trees = {};
  // For runCopyTable, when part of the state lies outside the trees (a
  // database server's): the first step from which that part no longer
  // changes. The rows before it run each in a child of its own, as
  // runCrashTable's do, after the rows from it on, taken from the copies
  // latest first (a recovery that undoes that part, such as dropping a
  // schema, then comes after those that finish with it).
  std::function<bool(const SeenStep&)> filesOnlyFrom = nullptr;
};

// Runs body in this process with the hook armed by plan (its traceFd is the
// function's own) and returns the steps counted meanwhile. Only for a test
// that runs no other thread while body runs.
Result<std::vector<SeenStep>> stepsOf(fault::Plan plan, const std::function<void()>& body);

// Copies the tree at from to the new path to, as it is: modes, owners,
// modification times, links as links, hard links within it kept as one file.
// A socket is left out: whoever owns it made it and makes it again.
Status copyTree(const std::string& from, const std::string& to);

// The crash table for an operation whose whole state lies in files beneath
// table.trees: the operation runs once in this process (action and
// childLimit unused), and after each counted step the hook copies the trees
// aside. Then each copy in turn is put back in place of the trees, and
// recover and check see it as they would the state of runCrashTable's child
// stopped after that step (Action::exit, reached); last the state the
// operation completed with (not reached, with its error). One operation and
// one recovery per row, where runCrashTable runs the operation once per row.
// Only for an operation that takes its steps on one thread, while no other
// thread of the test changes the trees.
Result<std::vector<SeenStep>> runCopyTable(const CrashTable& table);

// Runs the table and returns the steps of the child that completed without
// reaching its N: every step of the operation, in order. A child that
// outlives childLimit (killed), dies of a signal, ends otherwise than the plan
// says, a failed recovery, or more than maxSteps steps fail the table.
Result<std::vector<SeenStep>> runCrashTable(const CrashTable& table);

}  // namespace zorv::fs::testing
