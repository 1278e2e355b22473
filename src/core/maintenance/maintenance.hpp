#pragma once

// The drain lease of a legacy installation and the narrow call shape of its
// loopback API: what the cutover journal records and what the legacy
// transport carries.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::maintenance {

struct Proof {
  std::string leaseId{};
  // A bearer secret: never part of any text this system writes.
  std::string token{};
  std::string ownerBuildId{};

  // The form used in every message and log line.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Proof&, const Proof&) = default;
};

constexpr auto jsonFields(json::Tag<Proof>) {
  using json::field;
  return json::record<Proof>("Proof", field("leaseId", &Proof::leaseId), field("token", &Proof::token),
                             field("ownerBuildId", &Proof::ownerBuildId));
}

struct Request {
  std::string method{};
  std::string path{};
  json::RawJSON body{};
  std::map<std::string, std::string> headers{};

  friend bool operator==(const Request&, const Request&) = default;
};

constexpr auto jsonFields(json::Tag<Request>) {
  using json::field;
  return json::record<Request>("Request", field("method", &Request::method), field("path", &Request::path),
                               field("body", &Request::body),
                               field("headers", &Request::headers, json::omitEmpty));
}

struct Response {
  json::Int status = 0;
  // The body as received, which need not be JSON.
  std::string body{};
  std::vector<std::string> cookies{};

  friend bool operator==(const Response&, const Response&) = default;
};

using Transport = std::function<Result<Response>(const Context& ctx, const Request& request)>;

}  // namespace zorv::maintenance
