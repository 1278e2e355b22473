#pragma once

// Opens the test MariaDB server (started by scripts/test, reached over TCP
// on 127.0.0.1) the way the product opens MySQL: utf8mb4 client character
// set and session time zone UTC. Each test works in a schema of its own.

#include <memory>
#include <string>

#include "core/database/sql.hpp"
#include "core/database/testing/scripted_conn.hpp"

namespace zorv::database::testing {

struct Account {
  std::string user = "root";
  std::string password;
};

// A fresh schema, dropped when the object goes.
class TestSchema {
 public:
  // Fails (never skips) when the server is not configured or not running.
  static Result<std::unique_ptr<TestSchema>> create();
  ~TestSchema();
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // Empties the schema: dropped and made again under its name, for a test
  // that needs a fresh schema for each of its cases. Pools opened on it
  // before must be closed.
  [[nodiscard]] Status recreate() const;
  // A pool on the schema whose connections go through the scripted wrapper.
  DB open(std::shared_ptr<Script> script, PoolLimits limits = {4, 2}, const Account& account = {}) const;
  // A plain root pool on the schema, for setting up fixtures.
  DB admin() const;

 private:
  TestSchema(std::string host, unsigned port, std::string root, std::string name)
      : host_(std::move(host)), port_(port), root_(std::move(root)), name_(std::move(name)) {}
  std::string host_;
  unsigned port_;
  std::string root_;
  std::string name_;
};

}  // namespace zorv::database::testing
