#pragma once

// Test-only: a software host double that also holds the Manager unit file
// and the enrollment "on disk", so that a unit refresh, with or without the
// host-control switch, can be run and broken at any of its host calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "tests/support/software_host_double.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// What the double keeps on disk when asked to.
struct ServiceHostFiles {
  json::Bytes unit{};
  json::Bytes enrollment{};
  bool running = false;
};

constexpr auto jsonFields(json::Tag<ServiceHostFiles>) {
  using json::field;
  using F = ServiceHostFiles;
  return json::record<F>("ServiceHostFiles", field("unit", &F::unit), field("enrollment", &F::enrollment),
                         field("running", &F::running));
}

class ServiceHostDouble final : public SoftwareHostDouble,
                                public serviceTemplateHost,
                                public hostControlServiceHost {
 public:
  // The installed unit.
  std::string unit{};
  // The unit the bootstrap recorded, and the generated ones for the
  // enrollment as it is and with host control switched on.
  std::string recorded{};
  std::string generated{};
  std::string hostControlUnit{};
  // The change HostControlTemplate builds from the files when none was
  // reviewed; an error when the files are not a reviewable enrollment.
  Result<hostControlServiceChange> change = fail("no enrollment change scripted");
  // The enrollment file.
  json::Bytes enrollment{};
  // Runs after a host-control publication wrote its files, with its
  // direction: the host then works with the written enrollment.
  std::function<void(bool reverse)> switched{};
  // Whether the Manager service runs: a proved stop ends it, a start begins
  // it.
  bool running = true;
  // When set, the unit, the enrollment and whether the service runs are
  // also written to this file, durably, at each change, so that a crash
  // leaves them as it would leave the host's files.
  std::string persistTo{};

  // Takes the three back from persistTo.
  void reload() {
    ServiceHostFiles f;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(persistTo), f));
    unit.assign(f.unit.begin(), f.unit.end());
    enrollment = f.enrollment;
    running = f.running;
  }

  Status persist() const {
    if (persistTo.empty()) return ok();
    const ServiceHostFiles f{
        .unit = {unit.begin(), unit.end()}, .enrollment = enrollment, .running = running};
    return writeDocumentDurable(persistTo, json::encode(f), 0600, 1 << 20);
  }

  Result<SoftwareStopEvidence> Stop(const Context& ctx) override {
    Result<SoftwareStopEvidence> stopped = SoftwareHostDouble::Stop(ctx);
    if (stopped && stopped->proved()) {
      running = false;
      ZORV_TRY(persist());
    }
    return stopped;
  }
  Result<SoftwareHealth> Start(const Context& ctx, const SoftwareRelease& release,
                               const SoftwareHealth& expected) override {
    Result<SoftwareHealth> started = SoftwareHostDouble::Start(ctx, release, expected);
    if (started) {
      running = true;
      ZORV_TRY(persist());
    }
    return started;
  }

  Status PublishService(const Context& ctx, std::string_view reviewed, std::string_view next) override {
    if (auto e = record(ctx, "PublishService", {})) return fail(*e);
    if (unit != reviewed && unit != next) return fail("service-template bytes changed before replacement");
    unit = std::string(next);
    return persist();
  }
  Status ReloadService(const Context& ctx) override { return noted(ctx, "ReloadService"); }
  Status ServiceInactive(const Context& ctx, bool initialInstallation) override {
    return noted(ctx, initialInstallation ? "ServiceInactive stopped" : "ServiceInactive");
  }
  Status ServiceLoaded(const Context& ctx) override { return noted(ctx, "ServiceLoaded"); }
  Result<serviceTemplate> ServiceTemplate(const Context& ctx) override {
    if (auto e = record(ctx, "ServiceTemplate", {})) return fail(*e);
    return serviceTemplate{.Current = unit, .Expected = generated, .Known = known()};
  }
  Result<serviceTemplate> HostControlTemplate(const Context& ctx,
                                              const hostControlServiceChange* reviewed) override {
    if (auto e = record(ctx, "HostControlTemplate", {})) return fail(*e);
    serviceTemplate view{.Current = unit, .Expected = hostControlUnit, .Known = known()};
    if (reviewed == nullptr && !change) return fail(change.error());
    view.Enrollment = reviewed != nullptr ? *reviewed : *change;
    return view;
  }
  Status PublishHostControl(const Context& ctx, const hostControlServiceChange& c,
                            std::string_view unitBefore, std::string_view unitAfter, bool reverse) override {
    if (auto e = record(ctx, reverse ? "PublishHostControl reverse" : "PublishHostControl", {}))
      return fail(*e);
    if ((unit != unitBefore && unit != unitAfter) || (enrollment != c.before && enrollment != c.after))
      return fail("unknown service/configuration bytes prevent host enrollment change");
    unit = std::string(reverse ? unitBefore : unitAfter);
    enrollment = reverse ? c.before : c.after;
    if (switched) switched(reverse);
    return persist();
  }

 private:
  bool known() const { return unit == recorded || unit == generated || unit == hostControlUnit; }

  Status noted(const Context& ctx, const std::string& op) {
    if (auto e = record(ctx, op, {})) return fail(*e);
    return ok();
  }
};

}  // namespace zorv::manager::testing
