#pragma once

// The presentation being served, as the presentation pointer, the journal and
// the transfer status carry it.

#include <cstdint>
#include <string>

#include "base/json/record.hpp"

namespace zorv::presentation {

// The zero value means that no compiled presentation is served.
struct Base {
  // SHA-256 (64 hex) of the release manifest of the release being served.
  std::string releaseId;
  std::string presentationId;
  // Grows by one with every change of the served presentation.
  std::uint64_t generation = 0;

  bool operator==(const Base&) const = default;
};

constexpr auto jsonFields(json::Tag<Base>) {
  using json::field;
  return json::record<Base>("Base", field("releaseId", &Base::releaseId),
                            field("presentationId", &Base::presentationId),
                            field("generation", &Base::generation));
}

}  // namespace zorv::presentation
