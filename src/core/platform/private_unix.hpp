#pragma once

#include "base/error.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::platform {

// For files that belong to the account running the code: the open file must
// be a directory (wantDir) or a regular file, with no permission bit for
// group or others, owned by the effective user.
Status checkPrivateHandle(const fs::File& f, bool wantDir);

}  // namespace zorv::platform
