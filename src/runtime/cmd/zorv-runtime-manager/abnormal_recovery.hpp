#pragma once

// recover-abnormal-offline: the root operator of a production device
// recovers the Runtime after an abnormal end while the Manager service is
// stopped, naming the exact abnormal state reviewed and confirming that the
// plant is safe.

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "core/managerwire/abnormal_recovery.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::cli {

struct Invocation;

// The bounded, plainly decoded selection of standard input, validated.
Result<managerwire::AbnormalRecovery> decodeAbnormalRecovery(io::Reader& reader);

// What the recovery takes from the process; tests replace it.
struct OfflineRecoveryHost {
  uid_t effectiveUid = 0;
  std::function<Result<manager::Manager>(const manager::Config&, const manager::PrivateSettings&)> compose;
};

// The real process's account and the production composition.
OfflineRecoveryHost productionOfflineHost();

Status recoverAbnormalOffline(const Context& ctx, std::string_view privateSettings,
                              std::string_view requestId, io::Reader& selection,
                              const manager::Config& enrollment,
                              const std::function<Status(std::string_view)>& report,
                              const OfflineRecoveryHost& host);

// The verb, after the enrollment was loaded from --config.
Status recoverAbnormalOfflineVerb(Invocation& inv);

}  // namespace zorv::cli
