// A loopback HTTPS server for tests, with a certificate for 127.0.0.1 made when the server
// starts. Clients trust it through `ca_file()` (the certificate itself, in PEM).
//
//   zephlor::test::HttpsServer server;
//   server.handle("/file", [](const httplib::Request&, httplib::Response& res) { ... });
//   client.ca_file = server.ca_file();  ... request server.url("/file") ...
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

namespace zephlor::test {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  // Adds a GET handler; register before the first request reaches it.
  void handle(const std::string& path, httplib::Server::Handler handler);
  // Requests that reached any handler.
  std::size_t request_count() const { return requests_; }

 private:
  TempDir dir_{"zephlor-https"};
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace zephlor::test
