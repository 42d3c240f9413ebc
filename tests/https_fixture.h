#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvane::testing {

// Certificates made with the openssl command line for this test process: a test CA, a
// server certificate it signs for localhost, 127.0.0.1, api.github.com, github.com and
// objects.githubusercontent.com, and a self-signed "rogue" certificate for the same names.
struct TestCerts {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string rogue_cert, rogue_key;
};
const TestCerts& test_certs();

// Points this process's HTTP clients at the test CA and clears every proxy variable.
void use_test_ca();

// The proxy and certificate variables a child process must not inherit from the machine.
const std::vector<std::string>& network_variables();

// tests/fixtures/https_server.py on 127.0.0.1, stopped on destruction.
class TestServer {
 public:
  enum class Mode { kOrigin, kProxy };
  enum class Cert { kTrusted, kRogue };

  // `routes` maps paths to answers, as the script documents.
  explicit TestServer(const nlohmann::json& routes, Mode mode = Mode::kOrigin,
                      Cert cert = Cert::kTrusted);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" for an origin server; "http://127.0.0.1:PORT" for a proxy.
  std::string url() const;
  // The requests received so far, one JSON object each.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  Mode mode_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace korvane::testing
