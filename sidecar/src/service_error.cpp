/*
 * Answers storage errors with 500: on damage "sql error: x" becomes "index_damaged: x", other
 * texts pass unchanged.
 */
#include "service_error.h"

#include "sqlite_db.h"

namespace sidecar {

ServiceError storage_failure(const std::string& text) {
  if (!is_damage_error(text)) return {500, text};
  const std::string prefix = "sql error: ";
  return {500, "index_damaged: " + (text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text)};
}

}  // namespace sidecar
