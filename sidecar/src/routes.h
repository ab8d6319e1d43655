// The route tables of the HTTP face, one per area. A handler reads the
// request, calls the library service or the search engine, and writes the
// answer; the envelope, token, CORS and error writing live in http_reply.
#pragma once
#include "bounded_work.h"
#include "library_service.h"
#include "service_environment.h"

#include <atomic>
#include <cstdint>
#include <span>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace sidecar {

// What the handlers share with the server that runs them.
struct RouteContext {
  LibraryService& lib;
  const ServiceEnvironment& env;      // fault switches that act on requests
  const std::atomic<bool>& stopping;  // set when the server stops: test-only waits end early
  std::atomic<unsigned>& pings;       // "/ping" requests so far
  BoundedWork& file_work;             // opening and reading library files, aside from the request's thread
};

// Pieces of file work under way at once, for one library and in all: a few of
// a lane's threads, so files that never answer leave the rest of the lane, and
// the other libraries, to everything else.
inline constexpr unsigned kFileWorkPerLibrary = 4;
inline constexpr unsigned kFileWorkAtOnce = 32;

enum class Method { Get, Post, Put, Delete };

struct Route {
  Method method;
  const char* pattern;  // a whole path; "/file/{id}/..." routes capture the id as group 1
  void (*handler)(const RouteContext& cx, const httplib::Request& req, httplib::Response& res);
  // Instead of `handler`, for a POST whose body the handler reads as it arrives through `read`
  // (none of it is read before). A reply that leaves the body unread must close the connection.
  void (*streamed)(const RouteContext& cx, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& read) = nullptr;
};

std::span<const Route> service_routes();     // /ping, /health, /settings/device
std::span<const Route> file_routes();        // /file/{id}/stream, /file/{id}/waveform
std::span<const Route> search_routes();      // /search/*, /library/browse
std::span<const Route> library_routes();     // /library/*
std::span<const Route> favorite_routes();    // /favorites*
std::span<const Route> collection_routes();  // /collections*

}  // namespace sidecar
