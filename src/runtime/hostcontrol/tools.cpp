/*
 * Returns one process-wide Tools instance, built on first use.
 */
#include "runtime/hostcontrol/tools.hpp"

namespace zorv::hostcontrol {

const Tools& Tools::production() {
  static const Tools tools;
  return tools;
}

}  // namespace zorv::hostcontrol
