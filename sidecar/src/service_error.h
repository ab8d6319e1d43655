// An error that knows how it is answered: the HTTP status and the envelope's
// error text (a word the front end tells apart, optionally ":" and a detail).
// The status is decided where the failure happens, never read back from the text.
#pragma once
#include <string>

namespace sidecar {

struct ServiceError {
  int status;        // HTTP status to answer with
  std::string code;  // envelope error text
};

// Bad input: 400 "invalid_request: <detail>".
inline ServiceError invalid_request(const std::string& detail) { return {400, "invalid_request: " + detail}; }

// The service's own storage failed (index database, config file): 500 with its text. Damage met in
// the index is told by its own word, "index_damaged: <SQLite's words>", for the page to tell apart.
ServiceError storage_failure(const std::string& text);

}  // namespace sidecar
