#include "app/ipc_wire.h"

namespace app {

namespace {

constexpr const char* kJson = "application/json";

struct Visitor {
    WireReply operator()(const Json& v) const { return {200, "ok", kJson, v.dump()}; }
    WireReply operator()(const ErrorText& e) const { return {400, "error", kJson, Json(e.text).dump()}; }
    WireReply operator()(const CodedError& e) const {
        Json j = Json::object();
        j["code"] = e.code;
        j["message"] = e.message;
        return {400, "coded", kJson, j.dump()};
    }
    WireReply operator()(const RawBytes& r) const {
        return {200, "raw", "application/octet-stream", std::string(r.bytes.begin(), r.bytes.end())};
    }
};

}  // namespace

WireReply to_wire(const CommandAnswer& answer) {
    // Invalid UTF-8 in a text must not break the reply: dump() replaces it.
    try {
        return std::visit(Visitor{}, answer);
    } catch (const Json::exception&) {
        if (auto* v = std::get_if<Json>(&answer)) {
            return {200, "ok", kJson, v->dump(-1, ' ', false, Json::error_handler_t::replace)};
        }
        if (auto* e = std::get_if<ErrorText>(&answer)) {
            return {400, "error", kJson, Json(e->text).dump(-1, ' ', false, Json::error_handler_t::replace)};
        }
        const auto& c = std::get<CodedError>(answer);
        Json j = Json::object();
        j["code"] = c.code;
        j["message"] = c.message;
        return {400, "coded", kJson, j.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
}

WireReply unknown_command_reply(std::string_view name) {
    Json text = "unknown command `" + std::string(name) + "`";
    return {404, "error", kJson, text.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

WireReply bad_body_reply(std::string_view name, std::string_view reason) {
    Json text = "invalid args for command `" + std::string(name) + "`: " + std::string(reason);
    return {400, "error", kJson, text.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ipc_command_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/__ipc/";
    if (!path.starts_with(prefix)) return {};
    std::string_view name = path.substr(prefix.size());
    auto cut = name.find_first_of("?#/");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    // The page escapes the name as a path segment ("plugin:shell|open" arrives as
    // "plugin%3Ashell%7Copen"); a broken escape is kept as it is and matches no command.
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

}  // namespace app
