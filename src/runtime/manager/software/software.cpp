#include "runtime/manager/software/software.hpp"

#include <string_view>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

// Until the records of the software operations are read, the fence fails
// closed: any record present, or any that cannot be looked up, is a pending
// operation.
Result<bool> softwarePending(const Config& config) {
  static constexpr std::string_view kRecords[] = {"software-state.json", "software-bootstrap.json",
                                                  "native-compatibility.json"};
  const std::string data = text::join(config.stateRoot, "data");
  for (std::string_view name : kRecords) {
    auto info = fs::lstat(text::join(data, name));
    if (info) return true;
    if (!info.error().isNotFound()) return fail(info.error());
  }
  return false;
}

}  // namespace zorv::manager
