// The HTTP server of the service: binds 127.0.0.1, checks the bearer token and
// the request's size, adds CORS, turns unknown paths and thrown exceptions into
// envelopes, and serves the route table of every area (routes.h).
#pragma once
#include "bounded_work.h"
#include "library_service.h"
#include "service_environment.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace sidecar {

class GuardedServer;

class HttpService {
 public:
  HttpService(LibraryService& lib, ServiceEnvironment env);
  ~HttpService();

  // Binds 127.0.0.1 on the configured port (0: any); answers the bound port.
  std::expected<uint16_t, std::string> bind();
  void serve();  // blocks until stop()
  void stop();

 private:
  void install_routes();
  LibraryService& lib_;
  ServiceEnvironment env_;
  std::unique_ptr<GuardedServer> server_;
  std::atomic<unsigned> pings_{0};
  std::atomic<bool> stopping_{false};
  // Declared last so it goes first: its destructor waits for file work that still uses lib_.
  BoundedWork file_work_;
};

}  // namespace sidecar
