#pragma once

// The signed release format: the envelope an operator supplies, the release
// metadata it signs, and the contract of each application component. A
// release carries, in memory only, the exact envelope bytes it was verified
// from; staging verifies again from those bytes and stores them unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "selfupdate/compatibility.hpp"

namespace zorv::updates {

inline constexpr std::string_view kProduct = "Q71548";
inline constexpr std::string_view kComponentManager = "runtime-manager";
inline constexpr std::string_view kComponentConnector = "connector";
inline constexpr std::string_view kComponentStudio = "studio";

// The envelope. Its payload is kept as the bytes that stand in the document,
// which are the signed bytes: it is never encoded again.
struct Envelope {
  json::RawJSON payload{};
  std::string signature{};
};

constexpr auto jsonFields(json::Tag<Envelope>) {
  using json::field;
  using E = Envelope;
  return json::record<E>("Envelope", field("payload", &E::payload), field("signature", &E::signature));
}

struct ManagerContract {
  json::Int protocol = 0;
  json::Int stateSchema = 0;
  std::vector<json::Int> readableStateSchemas{};
  std::string binarySha256{};
  std::int64_t binarySize = 0;
  std::vector<std::string> features{};

  bool operator==(const ManagerContract&) const = default;
};

constexpr auto jsonFields(json::Tag<ManagerContract>) {
  using json::field;
  using M = ManagerContract;
  return json::record<M>(
      "ManagerContract", field("protocol", &M::protocol), field("stateSchema", &M::stateSchema),
      field("readableStateSchemas", &M::readableStateSchemas), field("binarySha256", &M::binarySha256),
      field("binarySize", &M::binarySize), field("features", &M::features));
}

struct ConnectorContract {
  json::Int protocol = 0;
  std::string directory{};
  std::string inventorySha256{};
  std::string hostSha256{};
  std::string binarySha256{};
  std::int64_t binarySize = 0;

  bool operator==(const ConnectorContract&) const = default;
  // All of its rules hold.
  [[nodiscard]] bool valid() const;
};

constexpr auto jsonFields(json::Tag<ConnectorContract>) {
  using json::field;
  using C = ConnectorContract;
  return json::record<C>("ConnectorContract", field("protocol", &C::protocol),
                         field("directory", &C::directory), field("inventorySha256", &C::inventorySha256),
                         field("hostSha256", &C::hostSha256), field("binarySha256", &C::binarySha256),
                         field("binarySize", &C::binarySize));
}

struct StudioContract {
  json::Int protocol = 0;
  std::string directory{};
  std::string inventorySha256{};
  std::string binarySha256{};
  std::int64_t binarySize = 0;

  bool operator==(const StudioContract&) const = default;
  [[nodiscard]] bool valid() const;
};

constexpr auto jsonFields(json::Tag<StudioContract>) {
  using json::field;
  using S = StudioContract;
  return json::record<S>("StudioContract", field("protocol", &S::protocol), field("directory", &S::directory),
                         field("inventorySha256", &S::inventorySha256),
                         field("binarySha256", &S::binarySha256), field("binarySize", &S::binarySize));
}

struct Release {
  json::Int schema = 0;
  std::string product{};
  std::string component{};
  std::string platform{};
  std::string artifact{};
  bool authenticode = false;
  selfupdate::Info info{};
  std::optional<ManagerContract> manager{};
  std::optional<ConnectorContract> connector{};
  std::optional<StudioContract> studio{};

  // The complete envelope bytes Verify accepted; never part of the JSON form.
  std::string envelope{};

  bool operator==(const Release&) const = default;
};

constexpr auto jsonFields(json::Tag<Release>) {
  using json::field;
  using json::omitEmpty;
  using R = Release;
  return json::record<R>("Release", field("schema", &R::schema), field("product", &R::product),
                         field("component", &R::component), field("platform", &R::platform),
                         field("artifact", &R::artifact), field("authenticode", &R::authenticode),
                         field("info", &R::info), field("manager", &R::manager, omitEmpty),
                         field("connector", &R::connector, omitEmpty),
                         field("studio", &R::studio, omitEmpty));
}

// The executable's identity as staged (binary.json).
struct binaryIdentity {
  std::string sha256{};
  std::string version{};
  // Bundle components only.
  std::string executable{};
  std::string inventorySha256{};
  std::string hostSha256{};

  bool operator==(const binaryIdentity&) const = default;
};

constexpr auto jsonFields(json::Tag<binaryIdentity>) {
  using json::field;
  using json::omitEmpty;
  using B = binaryIdentity;
  return json::record<B>("binaryIdentity", field("sha256", &B::sha256),
                         field("version", &B::version, omitEmpty),
                         field("executable", &B::executable, omitEmpty),
                         field("inventorySha256", &B::inventorySha256, omitEmpty),
                         field("hostSha256", &B::hostSha256, omitEmpty));
}

}  // namespace zorv::updates
