#pragma once

// Test-only: the software host double that also holds the two protected
// policy files in memory, so that a native compatibility step can be run
// and broken at any of its host calls.

#include <functional>
#include <optional>
#include <string>

#include "runtime/manager/software/native_compatibility.hpp"
#include "tests/support/software_host_double.hpp"

namespace zorv::manager::testing {

class NativeHostDouble final : public SoftwareHostDouble, public nativeCompatibilityHost {
 public:
  // The files "on disk".
  nativeCompatibilityFiles files{};
  // The Viewer check's answer.
  Status viewer = ok();
  // Runs when a publication has written the files (after the refusal
  // checks), before it returns.
  std::function<void()> published{};

  Result<nativeCompatibilityFiles> NativeCompatibilityFiles(const Context& ctx) override {
    if (auto e = note(ctx, "Files")) return fail(*e);
    return files;
  }
  Status NativeCompatibilityViewer(const Context& ctx, std::string_view) override {
    if (auto e = note(ctx, "Viewer")) return fail(*e);
    return viewer;
  }
  Status PublishNativeCompatibility(const Context& ctx, const nativeCompatibilityFiles& current,
                                    const nativeCompatibilityFiles& next) override {
    if (auto e = note(ctx, "Publish")) return fail(*e);
    if ((files.Enrollment != current.Enrollment && files.Enrollment != next.Enrollment) ||
        (files.Viewer != current.Viewer && files.Viewer != next.Viewer)) {
      return fail("unknown compatibility edits prevent publication or recovery");
    }
    files = next;
    if (published) published();
    return ok();
  }

 private:
  std::optional<Error> note(const Context& ctx, const std::string& op) {
    calls.push_back(
        {.op = op, .deadline = ctx.deadline(), .ended = ctx.done(), .seen = observe ? observe() : ""});
    std::optional<Error> failure;
    if (auto it = failures.find(op); it != failures.end()) failure = it->second;
    if (after) after(op);
    return failure;
  }
};

}  // namespace zorv::manager::testing
