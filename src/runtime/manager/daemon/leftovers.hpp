#pragma once

// Crash leftovers: the temporary files and directories that an interrupted
// upload, verification, restore, extraction or durable write leaves behind
// under our own prefixes. Nothing else ever removes them; some hold
// decrypted state.

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager {

// Removes every regular file and real directory under one of our leftover
// prefixes: an upload copy at any age, the others once their modification
// time is more than an hour before now, since younger ones may belong to a
// verify or stage that runs beside the daemon. The caller holds the
// single-instance lock. The compiled presentation's promotion and staging
// workspaces go at any age, as do an unfinished transfer directory, the
// temporary files of a finished one and the durable writer's temporary
// files in the release root. A link, pipe, socket or device is left alone, and a
// directory is removed without following any link beneath it. A failed
// removal is handed to report and the sweep goes on. The Manager release
// root is swept only on the fixed installation that paths describes.
void sweepLeftovers(const Config& config, time::Instant now, const std::function<void(const Error&)>& report,
                    const SoftwarePaths& paths = SoftwarePaths::production());

// Removes the temporaries interrupted writers left in the compiled object
// store's incoming/, which would otherwise count against its budget for
// good. Only the daemon writes the store, so at its start every one is dead.
// A store that does not exist is not created.
Status sweepCompiledIncoming(const Context& ctx, const Config& config);

}  // namespace zorv::manager
