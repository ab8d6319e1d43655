/*
 * Turns an httplib request into checked values, or into the ServiceError to answer with. Work
 * falls in two stages. The header checks and body_limit need no body, so HttpService runs them
 * from its pre-routing handler before any of it is read. Later, body_json or params_json builds a
 * JSON object, and the field readers and query_from_body take typed values out of it. Nothing is
 * kept between calls.
 */
#include "http_request.h"

#include "wire_json.h"

#include <httplib.h>

#include <strings.h>

#include <cstdlib>
#include <stdexcept>

namespace sidecar {

using nlohmann::json;

namespace {

// An exact match on the path; it decides both the size limit and whether a body may come without a
// Content-Length.
bool is_upload(const httplib::Request& req) { return req.path == "/search/audio"; }

// Paths reach the file system as C strings, where a NUL would cut them short.
std::optional<ServiceError> refuse_hostile_values(const json& j, int depth = 0) {
  // The outermost value is at depth 0, so one 64 levels down still passes and one 65 down is
  // refused, which also bounds this recursion.
  if (depth > 64) return invalid_request("the body nests too deeply");
  if (j.is_string()) {
    if (j.get_ref<const std::string&>().find('\0') != std::string::npos)
      return invalid_request("a text holds a NUL byte");
  } else if (j.is_array() || j.is_object()) {
    // Counts the entries of this one list or object; nested ones are counted on their own when the
    // recursion reaches them.
    if (j.size() > kMaxListEntries)
      return invalid_request("a list holds " + std::to_string(j.size()) + " entries, more than " +
                             std::to_string(kMaxListEntries));
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The is_object test has to come first: key() throws on an array's iterator.
      if (j.is_object() && it.key().find('\0') != std::string::npos) return invalid_request("a key holds a NUL byte");
      if (auto bad = refuse_hostile_values(*it, depth + 1)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

size_t body_limit(const httplib::Request& req) { return is_upload(req) ? kMaxUploadBytes : kMaxJsonBodyBytes; }

bool chunked_body(const httplib::Request& req) {
  return ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

std::optional<ServiceError> refuse_oversized_body(const httplib::Request& req) {
  const bool upload = is_upload(req);
  const size_t limit = body_limit(req);
  if (req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // A length with trailing text ("12x") stops short of the end, and one too large for the type
    // comes back as the maximum, so both are refused. The empty value needs its own test, as it
    // parses as 0 with nothing left over. For JSON, 8388608 passes and 8388609 does not.
    if (v.empty() || *end != '\0' || n > limit)
      return ServiceError{413, "request_too_large: a body of " + v + " bytes, more than " + std::to_string(limit)};
  } else if (!upload && req.has_header("Transfer-Encoding")) {
    return ServiceError{411, "length_required: JSON bodies carry a Content-Length"};
  }
  return std::nullopt;
}

std::optional<ServiceError> refuse_encoded_body(const httplib::Request& req) {
  const auto [first, last] = req.headers.equal_range("Content-Encoding");
  // The field may be repeated, so one "identity" does not let a second coding through.
  for (auto it = first; it != last; ++it) {
    const std::string& v = it->second;
    const size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    // substr would throw on npos, which is what a blank value gives. Otherwise " identity "
    // becomes "identity"; a list such as "gzip, identity" is compared whole and refused.
    const std::string coding = a == std::string::npos ? "" : v.substr(a, b - a + 1);
    if (!coding.empty() && ::strcasecmp(coding.c_str(), "identity") != 0)
      return ServiceError{415, "unsupported_encoding: request bodies are taken as sent, not with Content-Encoding " +
                                   coding};
  }
  return std::nullopt;
}

std::expected<json, ServiceError> body_json(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  // Measures the bytes that arrived, whatever length the headers declared.
  if (req.body.size() > kMaxJsonBodyBytes) return std::unexpected(ServiceError{413, "request_too_large"});
  // The false makes a syntax error come back as a discarded value rather than an exception.
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(invalid_request("body is not valid JSON"));
  if (!j.is_object()) return std::unexpected(invalid_request("body must be a JSON object"));
  // Comes before json_from_wire, so that the decoding is given a tree already within the depth and
  // list limits.
  if (auto bad = refuse_hostile_values(j)) return std::unexpected(*bad);
  json_from_wire(j);
  return j;
}

std::expected<std::string, ServiceError> str_field(const json& j, const char* key, bool required) {
  // contains goes first because [] on a const object requires the key to exist. An empty text
  // counts as present, so it satisfies `required`.
  if (!j.contains(key) || j[key].is_null()) {
    if (required) return std::unexpected(invalid_request(std::string(key) + " is required"));
    return std::string();
  }
  if (!j[key].is_string()) return std::unexpected(invalid_request(std::string(key) + " must be text"));
  return j[key].get<std::string>();
}

std::expected<bool, ServiceError> bool_field(const json& j, const char* key, std::optional<bool> fallback) {
  if (!j.contains(key) || j[key].is_null()) {
    // Tests whether a fallback was given, not its value: a fallback of false is still returned.
    if (fallback) return *fallback;
    return std::unexpected(invalid_request(std::string(key) + " is required"));
  }
  if (!j[key].is_boolean()) return std::unexpected(invalid_request(std::string(key) + " must be a boolean"));
  return j[key].get<bool>();
}

std::expected<int64_t, ServiceError> int_field(const json& j, const char* key) {
  // A number written as 3.0 is parsed as floating point and refused; null is refused like a
  // missing field.
  if (!j.contains(key) || !j[key].is_number_integer())
    return std::unexpected(invalid_request(std::string(key) + " must be an integer"));
  return j[key].get<int64_t>();
}

std::expected<int64_t, ServiceError> path_id(const httplib::Request& req) {
  try {
    size_t used = 0;
    auto s = req.matches[1].str();
    int64_t id = std::stoll(s, &used);
    // stoll stops at the first character it cannot use: "12ab" gives 12 with used = 2 against a
    // size of 4. The throw joins stoll's own exceptions, for no digits or a number out of range,
    // in the catch below.
    if (used != s.size()) throw std::invalid_argument("id");
    return id;
  } catch (...) {
    return std::unexpected(invalid_request("file id must be an integer"));
  }
}

std::expected<FileQuery, ServiceError> query_from_body(const json& body) {
  auto q = parse_file_query(body);
  if (!q) return std::unexpected(invalid_request(q.error()));
  return *q;
}

std::expected<json, ServiceError> params_json(const std::multimap<std::string, std::string>& params) {
  // Looks at the raw parameters before conversion; the later refuse_hostile_values call applies
  // the depth and list limits to what the conversion built.
  for (const auto& [k, v] : params)
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      return std::unexpected(invalid_request("a query value holds a NUL byte"));
  auto j = query_params_to_json(params);
  if (!j) return std::unexpected(invalid_request(j.error()));
  if (auto bad = refuse_hostile_values(*j)) return std::unexpected(*bad);
  json_from_wire(*j);
  return *j;
}

}  // namespace sidecar
