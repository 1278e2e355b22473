/*
 * Finds the Manager's supervisor as a presentation channel by a dynamic cast, giving null when it
 * offers none.
 */
#include "runtime/manager/compiled/presentation_control.hpp"

#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

PresentationServices* presentationServices(const Manager& manager) {
  return dynamic_cast<PresentationServices*>(manager.services.get());
}

}  // namespace zorv::manager
