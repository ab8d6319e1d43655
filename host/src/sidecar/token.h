// Per-run secrets and names: the bearer token the search service demands on every request, and
// the run id that names this run's services and orphan records. Both are made once, on first use,
// from the system's random source; a failing random source stops the process.
#pragma once

#include <cstddef>
#include <string>

namespace sidecar {

namespace sidecar_token {
// 64 lower-case hex characters (32 random bytes). Never written to disk by the host.
const std::string& TOKEN();
}  // namespace sidecar_token

namespace sidecar_identity::run_id {
// 32 lower-case hex characters (16 random bytes).
const std::string& RUN();
}  // namespace sidecar_identity::run_id

// bytes random bytes as lower-case hex; aborts the process when the random source fails.
std::string random_hex(std::size_t bytes);

}  // namespace sidecar
