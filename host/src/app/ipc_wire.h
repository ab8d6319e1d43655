// How command answers travel to the page over the custom scheme.
//
// The page posts to sonvex://localhost/__ipc/<command> with the JSON argument object as the body
// (an empty body counts as {}). Every reply carries the header `x-sonvex-answer` naming its shape:
//
//   shape    status  content-type               body
//   ok       200     application/json           the JSON value (null for commands without one)
//   raw      200     application/octet-stream   the bytes as they are
//   error    400     application/json           a JSON string: the error text
//   coded    400     application/json           a JSON object {"code", "message"}
//
// A name that is not a command answers 404 with the shape "error" and a text naming it; a body
// that is not JSON, or that repeats a key within one object, answers 400 "error". The page's
// bridge resolves "ok" with the value and "raw" with an ArrayBuffer, and rejects with the text or
// the {code, message} object.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {

struct WireReply {
    int status = 200;
    std::string shape;         // value of x-sonvex-answer
    std::string content_type;
    std::string body;
};

WireReply to_wire(const CommandAnswer& answer);
WireReply unknown_command_reply(std::string_view name);
WireReply bad_body_reply(std::string_view name, std::string_view reason);

// The JSON arguments of a posted body ({} for an empty one), or why they cannot be read. A key
// repeated within one object is an error rather than a silent choice of one of its values.
std::expected<Json, std::string> parse_ipc_body(std::string_view body);

// The command name of an IPC path ("/__ipc/greet" → "greet"); empty when the path is not one.
std::string ipc_command_from_path(std::string_view path);

}  // namespace app
