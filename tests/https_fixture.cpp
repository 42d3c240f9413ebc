#include "https_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::testing {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_process(argv);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

const char kNames[] =
    "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:api.github.com,DNS:github.com,"
    "DNS:objects.githubusercontent.com";

}  // namespace

const TestCerts& test_certs() {
  static TempDir* dir = new TempDir();  // lives as long as the process
  static const TestCerts certs = [] {
    const std::string d = dir->path();
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"req"};
      args.insert(args.end(), ec.begin(), ec.end());
      args.insert(args.end(), extra.begin(), extra.end());
      openssl(args);
    };
    req({"-x509", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
         "/CN=korvane test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    req({"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"});
    write_file(d + "/ext.cnf",
               std::string(kNames) + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
             d + "/ext.cnf"});
    req({"-x509", "-keyout", d + "/rogue.key", "-out", d + "/rogue.pem", "-days", "2", "-subj",
         "/CN=localhost", "-addext", kNames});
    return TestCerts{d + "/ca.pem", d + "/server.pem", d + "/server.key", d + "/rogue.pem",
                     d + "/rogue.key"};
  }();
  return certs;
}

const std::vector<std::string>& network_variables() {
  static const std::vector<std::string> names = {
      "http_proxy", "HTTP_PROXY", "https_proxy",   "HTTPS_PROXY",  "all_proxy",     "ALL_PROXY",
      "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"};
  return names;
}

void use_test_ca() {
  for (const auto& name : network_variables()) ::unsetenv(name.c_str());
  ::setenv("SSL_CERT_FILE", test_certs().ca_cert.c_str(), 1);
}

TestServer::TestServer(const nlohmann::json& routes, Mode mode, Cert cert) : mode_(mode) {
  const TestCerts& certs = test_certs();
  write_file(dir_.file("spec.json"), routes.dump());
  write_file(dir_.file("requests.log"), "");
  std::vector<std::string> args = {
      "/usr/bin/env",
      "python3",
      std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/https_server.py",
      "--spec",
      dir_.file("spec.json"),
      "--cert",
      cert == Cert::kTrusted ? certs.server_cert : certs.rogue_cert,
      "--key",
      cert == Cert::kTrusted ? certs.server_key : certs.rogue_key,
      "--port-file",
      dir_.file("port"),
      "--log",
      dir_.file("requests.log")};
  if (mode == Mode::kProxy) args.push_back("--proxy");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!file_exists(dir_.file("port"))) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(read_file(dir_.file("port")));
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TestServer::url() const {
  return (mode_ == Mode::kProxy ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_);
}

std::vector<nlohmann::json> TestServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(dir_.file("requests.log")));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace korvane::testing
