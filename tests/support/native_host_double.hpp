#pragma once

// Test-only: the software host double that also holds the two protected
// policy files in memory, so that a native compatibility step can be run
// and broken at any of its host calls.

#include <functional>
#include <optional>
#include <string>

#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "tests/support/software_host_double.hpp"

namespace zorv::manager::testing {

class NativeHostDouble final : public SoftwareHostDouble,
                               public nativeCompatibilityHost,
                               public recoveryIdleHost,
                               public serviceTemplateHost {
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
  Status RecoveryIdle(const Context& ctx) override {
    if (auto e = note(ctx, "RecoveryIdle")) return fail(*e);
    return ok();
  }
  Status ServiceLoaded(const Context& ctx) override {
    if (auto e = note(ctx, "ServiceLoaded")) return fail(*e);
    return ok();
  }
  // Not asked by the native compatibility operations.
  Status PublishService(const Context&, std::string_view, std::string_view) override {
    return fail("unused");
  }
  Status ReloadService(const Context&) override { return fail("unused"); }
  Status ServiceInactive(const Context&, bool) override { return fail("unused"); }
  // The release gate's view of the Manager unit; none fails the query.
  std::optional<serviceTemplate> serviceView{};
  Result<serviceTemplate> ServiceTemplate(const Context& ctx) override {
    if (auto e = note(ctx, "ServiceTemplate")) return fail(*e);
    if (!serviceView) return fail("unused");
    return *serviceView;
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
