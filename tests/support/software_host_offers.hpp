#pragma once

// Test-only: the optional software host interfaces, each as a part that a
// SoftwareHostDouble may offer or lack. Every call goes into the double's
// one call list, with its context, and fails when the test names it.

#include <string>
#include <string_view>

#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "tests/support/software_host_double.hpp"

namespace zorv::manager::testing {

// Where an offered part records its calls: the double it is part of.
class HostCallRecorder {
 public:
  virtual ~HostCallRecorder() = default;

 protected:
  virtual Status note(const Context& ctx, const std::string& op) = 0;
};

class ServiceTemplateOffer : public serviceTemplateHost, protected virtual HostCallRecorder {
 public:
  // ServiceTemplate's answer: by default a known unit that is current.
  Result<serviceTemplate> serviceView =
      serviceTemplate{.Current = "unit\n", .Expected = "unit\n", .Known = true};

  Status PublishService(const Context& ctx, std::string_view, std::string_view) override {
    return note(ctx, "PublishService");
  }
  Status ReloadService(const Context& ctx) override { return note(ctx, "ReloadService"); }
  Status ServiceInactive(const Context& ctx, bool) override { return note(ctx, "ServiceInactive"); }
  Status ServiceLoaded(const Context& ctx) override { return note(ctx, "ServiceLoaded"); }
  Result<serviceTemplate> ServiceTemplate(const Context& ctx) override {
    ZORV_TRY(note(ctx, "ServiceTemplate"));
    return serviceView;
  }
};

class HostControlOffer : public hostControlServiceHost, protected virtual HostCallRecorder {
 public:
  Result<serviceTemplate> hostControlView = serviceTemplate{};

  Result<serviceTemplate> HostControlTemplate(const Context& ctx, const hostControlServiceChange*) override {
    ZORV_TRY(note(ctx, "HostControlTemplate"));
    return hostControlView;
  }
  Status PublishHostControl(const Context& ctx, const hostControlServiceChange&, std::string_view,
                            std::string_view, bool) override {
    return note(ctx, "PublishHostControl");
  }
};

class RecoveryIdleOffer : public recoveryIdleHost, protected virtual HostCallRecorder {
 public:
  Status RecoveryIdle(const Context& ctx) override { return note(ctx, "RecoveryIdle"); }
};

class NativeCompatibilityOffer : public nativeCompatibilityHost, protected virtual HostCallRecorder {
 public:
  Result<nativeCompatibilityFiles> files = nativeCompatibilityFiles{};

  Result<nativeCompatibilityFiles> NativeCompatibilityFiles(const Context& ctx) override {
    ZORV_TRY(note(ctx, "NativeCompatibilityFiles"));
    return files;
  }
  Status NativeCompatibilityViewer(const Context& ctx, std::string_view) override {
    return note(ctx, "NativeCompatibilityViewer");
  }
  Status PublishNativeCompatibility(const Context& ctx, const nativeCompatibilityFiles&,
                                    const nativeCompatibilityFiles&) override {
    return note(ctx, "PublishNativeCompatibility");
  }
};

// A host double that offers exactly the given parts.
template <class... Offers>
class OfferingHostDouble final : public SoftwareHostDouble,
                                 protected virtual HostCallRecorder,
                                 public Offers... {
 protected:
  Status note(const Context& ctx, const std::string& op) override {
    if (auto e = record(ctx, op, {})) return fail(*e);
    return ok();
  }
};

}  // namespace zorv::manager::testing
