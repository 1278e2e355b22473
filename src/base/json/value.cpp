/*
 * Writes a Value by visiting its variant: null, arrays and objects are written structurally,
 * recursing into each element. Every other alternative goes to the json::write overload for its
 * type. The std::map makes object keys come out in ascending order.
 */
#include "base/json/value.hpp"

namespace zorv::json {

void Value::write(Writer& w) const {
  std::visit(
      [&w](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::same_as<X, std::monostate>) {
          w.null();
        } else if constexpr (std::same_as<X, Array>) {
          w.beginArray();
          for (const Value& e : x) e.write(w);
          w.endArray();
        } else if constexpr (std::same_as<X, Object>) {
          w.beginObject();
          for (const auto& [k, e] : x) {
            w.key(k);
            e.write(w);
          }
          w.endObject();
        } else {
          json::write(w, x);
        }
      },
      v_);
}

}  // namespace zorv::json
