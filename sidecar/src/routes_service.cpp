// The process contract the host's supervision relies on ("/ping", "/health")
// and the compute-device settings.
#include "http_reply.h"
#include "http_request.h"
#include "library_admin.h"
#include "routes.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

void get_ping(const RouteContext& cx, const Request& req, Response& res) {
  unsigned n = ++cx.pings;
  const auto& f = cx.env.faults;
  // With hang_ping_after at 3, pings 1 to 3 are answered and the 4th and later ones hang. The wait
  // watches `stopping`, so a held request still lets go of its thread at shutdown.
  if (f.hang_ping || (f.hang_ping_after && n > *f.hang_ping_after)) {
    while (!cx.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  // "success" and "error" both follow from this status, so they cannot disagree: 200 gives true
  // and null, 503 gives false and "unavailable".
  int status = f.ping_503 ? 503 : 200;
  std::string body = json{{"success", status == 200},
                          {"data", {{"warming", !cx.lib.model_ready()}}},
                          {"error", status == 200 ? json(nullptr) : json("unavailable")}}
                         .dump();
  send_whole_and_close(req, res, status, body);
}

void get_health(const RouteContext& cx, const Request& req, Response& res) {
  if (cx.env.faults.hang_health) {
    while (!cx.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  // Damage a read met in the index stands until a repair builds it anew; a write that found no
  // room, until a write succeeds.
  const Db& db = cx.lib.store().db();
  // Damage is tested first and hides a write failure when both are present. The HTTP status stays
  // 200 in either case, so a caller has to read "status" to learn of trouble.
  json data = {{"status", db.damage_met() ? "damaged" : db.write_failure() ? "unwritable" : "ok"},
               {"audio_files_count", count_json(cx.lib.store().file_count())},
               {"fts5_row_count", count_json(cx.lib.store().keyword_row_count())},
               {"device", cx.lib.config().active_device},
               {"model_ready", cx.lib.model_ready()}};
  send_whole_and_close(req, res, 200, json{{"success", true}, {"data", data}, {"error", nullptr}}.dump());
}

json device_json(const ServiceConfig& c) {
  double mem_gb = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long kb = 0;
  std::string unit;
  // Reads name, number and unit in threes, as in "MemAvailable: 8388608 kB", which gives 8388608 /
  // 1048576 = 8 GB. Leaving at the match matters, because later lines without a unit would throw
  // the threes out of step. If the file cannot be opened or the name is not met, the figure stays
  // 0.
  while (meminfo >> key >> kb >> unit)
    if (key == "MemAvailable:") { mem_gb = double(kb) / (1024.0 * 1024.0); break; }
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // 8 threads at a usage of 0.5 give 8 * 8 * 0.5 = 32. One thread at 0.05 gives 0.4, which rounds
  // to 0 and is raised to 1.
  int64_t batch = std::max<int64_t>(1, std::lround(double(hw) * 8 * c.resource_usage));
  return {{"gpu_name", nullptr},
          {"active_device", c.active_device},
          {"available_devices", json(std::vector<std::string>(kAvailableDevices.begin(), kAvailableDevices.end()))},
          {"available_memory_gb", std::round(mem_gb * 10) / 10},
          {"batch_size", batch},
          {"resource_usage", c.resource_usage}};
}

void get_device(const RouteContext& cx, const Request&, Response& res) {
  envelope_ok(res, device_json(cx.lib.config()));
}

void put_device(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  // A settings file that cannot be saved is refused like a bad value, with 400.
  auto saved = change_config(
      cx.lib,
      [&](ServiceConfig& c) -> std::expected<void, ServiceError> {
        if (body->contains("device")) {
          if (!(*body)["device"].is_string() || !device_available((*body)["device"].get<std::string>()))
            return std::unexpected(ServiceError{400, "unknown_device: only cpu is available"});
          c.active_device = (*body)["device"].get<std::string>();
          c.unread.erase(kUnreadActiveDevice);
        }
        if (body->contains("resource_usage")) {
          const auto& v = (*body)["resource_usage"];
          // The type is tested first because get<double>() throws on a string or null. A null is
          // therefore refused, not treated as absent. By this point `c` may already hold the new
          // device, so refusing both together depends on change_config dropping `c` on an error.
          if (!v.is_number() || v.get<double>() <= 0 || v.get<double>() > 1)
            return std::unexpected(invalid_request("resource_usage must be above 0 and at most 1"));
          c.resource_usage = v.get<double>();
          c.unread.erase(kUnreadResourceUsage);
        }
        return {};
      },
      400);
  if (!saved) return fail(res, saved.error());
  envelope_ok(res, device_json(*saved));
}

const Route kRoutes[] = {
    {Method::Get, "/ping", get_ping},
    {Method::Get, "/health", get_health},
    {Method::Get, "/settings/device", get_device},
    {Method::Put, "/settings/device", put_device},
};

}  // namespace

std::span<const Route> service_routes() { return kRoutes; }

}  // namespace sidecar
