// The head of an HTTP request as the connection layer reads it before the
// parser runs: where it ends, its method and path, and its Authorization field,
// so that each request can be sorted into its lane (http_connections.h).
// Pure functions: no I/O.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

struct RequestHead {
  std::string method;
  std::string path;           // the target without its query
  std::string authorization;  // the first Authorization field's value, trimmed; "" when there is none
};

// The length of the head at the start of `bytes` (through its blank line), or
// nothing while the blank line has not arrived. `searched` bytes were already
// looked at without finding it, so a head that trickles in is not searched again.
std::optional<size_t> head_length(std::string_view bytes, size_t searched = 0);

// The request line and the Authorization field; nothing for a head without a
// readable request line.
std::optional<RequestHead> parse_request_head(std::string_view head);

}  // namespace sidecar
