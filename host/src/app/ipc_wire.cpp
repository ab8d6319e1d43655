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

std::string ipc_command_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/__ipc/";
    if (!path.starts_with(prefix)) return {};
    std::string_view name = path.substr(prefix.size());
    auto cut = name.find_first_of("?#/");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    return std::string(name);
}

}  // namespace app
