/*
 * One table of the default paths, built on first use and shared.
 */
#include "base/process/tools.hpp"

namespace zorv::process {

const Tools& Tools::production() {
  static const Tools tools;
  return tools;
}

}  // namespace zorv::process
