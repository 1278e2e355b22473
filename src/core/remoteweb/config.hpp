#pragma once

// The Runtime's remote HTTPS listener: the configuration it reads from its
// private data directory, the request that asks for one, the receipt of a
// set-up, and the address and origin rules all three must meet.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::remoteweb {

// remote-web.json in the data directory. The file paths are relative to it.
struct Config {
  json::Int formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
  std::string certificateFile;
  std::string privateKeyFile;
};

constexpr auto jsonFields(json::Tag<Config>) {
  using namespace json;
  return record<Config>("Config", field("formatVersion", &Config::formatVersion),
                        field("address", &Config::address), field("origins", &Config::origins),
                        field("certificateFile", &Config::certificateFile),
                        field("privateKeyFile", &Config::privateKeyFile));
}

// What an enrollment asks for: the listener and the origins browsers use.
struct Setup {
  json::Int formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
};

constexpr auto jsonFields(json::Tag<Setup>) {
  using namespace json;
  return record<Setup>("Setup", field("formatVersion", &Setup::formatVersion),
                       field("address", &Setup::address), field("origins", &Setup::origins));
}

// The receipt of a set-up.
struct Report {
  json::Int formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
  std::string certificateFile;  // absolute
  std::string certificatePem;   // the chain, leaf first
  std::string certificateSha256;
  std::string expiresAt;
  bool selfSigned = false;
  bool browserTrustNeeded = true;
  bool servicesStarted = false;
  bool plcContacted = false;
};

constexpr auto jsonFields(json::Tag<Report>) {
  using namespace json;
  using R = Report;
  return record<R>("Report", field("formatVersion", &R::formatVersion), field("address", &R::address),
                   field("origins", &R::origins), field("certificateFile", &R::certificateFile),
                   field("certificatePem", &R::certificatePem),
                   field("certificateSha256", &R::certificateSha256), field("expiresAt", &R::expiresAt),
                   field("selfSigned", &R::selfSigned), field("browserTrustNeeded", &R::browserTrustNeeded),
                   field("servicesStarted", &R::servicesStarted), field("plcContacted", &R::plcContacted));
}

// The `host:port` of every origin, exactly as written after "https://",
// once the address and the origins pass the listener's rules.
Result<std::set<std::string>> Authorities(const Config& config);

// The same rules for a request.
Status Validate(const Setup& setup);

// The host of an authority, an IPv6 literal without its brackets, as
// certificates name it.
std::string authorityHost(std::string_view authority);

}  // namespace zorv::remoteweb
