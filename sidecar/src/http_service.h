// The HTTP face of the service: every endpoint, the bearer-token rule, the
// reply envelope, CORS for the front end's origin, and the fault switches that
// act on requests.
#pragma once
#include "library_service.h"
#include "service_environment.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace httplib { class Server; }

namespace sidecar {

inline constexpr const char* kFrontEndOrigin = "sonvex://localhost";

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
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::atomic<unsigned> pings_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace sidecar
