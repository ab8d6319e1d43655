/*
 * Translates between the page's requests and the host's command answers. On the way in, the path
 * gives the command name and the body is parsed into JSON by a handler that stops at the first
 * repeated key. On the way out, an answer or a refusal becomes a status, a shape, a content type
 * and a body. The functions share no state, so they can be called in any order.
 */
#include "app/ipc_wire.h"

#include <set>
#include <utility>
#include <vector>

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
        // The strict dump() throws on invalid UTF-8, and the reply is then built a second time
        // below with U+FFFD in place of the bad bytes.
        return std::visit(Visitor{}, answer);
    } catch (const Json::exception&) {
        if (auto* v = std::get_if<Json>(&answer)) {
            return {200, "ok", kJson, v->dump(-1, ' ', false, Json::error_handler_t::replace)};
        }
        if (auto* e = std::get_if<ErrorText>(&answer)) {
            return {400, "error", kJson, Json(e->text).dump(-1, ' ', false, Json::error_handler_t::replace)};
        }
        // Raw bytes are never dumped and so cannot throw a JSON exception, which leaves the coded
        // error as the one alternative here.
        const auto& c = std::get<CodedError>(answer);
        Json j = Json::object();
        j["code"] = c.code;
        j["message"] = c.message;
        return {400, "coded", kJson, j.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
}

WireReply unknown_command_reply(std::string_view name) {
    Json text = "unknown command `" + std::string(name) + "`";
    // The name may hold any byte after unescaping, "%FF" for instance, so the replacing dump is
    // used straight away.
    return {404, "error", kJson, text.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

WireReply bad_body_reply(std::string_view name, std::string_view reason) {
    Json text = "invalid args for command `" + std::string(name) + "`: " + std::string(reason);
    return {400, "error", kJson, text.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

namespace {

// Builds the document as the parser reads it, refusing a key an object already holds.
class StrictDocument final : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool v) override { return place(Json(v)); }
    bool number_integer(number_integer_t v) override { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
    bool string(string_t& v) override { return place(Json(std::move(v))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override {
        if (!place(Json::object())) return false;
        // place() has just set last_ to the stored copy of the new object, so what follows is
        // added inside the tree.
        open_.push_back(last_);
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            error = "duplicate key `" + k + "`";
            return false;
        }
        // One slot is enough for all depths: a nested object is placed under this key before its
        // own first key overwrites it.
        key_ = k;
        return true;
    }
    bool end_object() override {
        open_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!place(Json::array())) return false;
        open_.push_back(last_);
        return true;
    }
    bool end_array() override {
        // Arrays have no key set, so keys_ must not be popped here.
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    // Only the innermost open container ever grows, so the pointers to the outer ones stay valid.
    bool place(Json v) {
        // With no container open, the value is the whole document.
        if (open_.empty()) {
            root = std::move(v);
            last_ = &root;
        } else if (Json& at = *open_.back(); at.is_array()) {
            at.push_back(std::move(v));
            last_ = &at.back();
        } else {
            last_ = &(at[key_] = std::move(v));
        }
        return true;
    }

    std::vector<Json*> open_;
    // One set for each open object, while open_ also counts arrays: inside the inner object of
    // {"a":[{"b":1}]} open_ holds three pointers and keys_ two sets.
    std::vector<std::set<std::string>> keys_;
    std::string key_;
    Json* last_ = nullptr;
};

}  // namespace

std::expected<Json, std::string> parse_ipc_body(std::string_view body) {
    if (body.empty()) return Json::object();
    StrictDocument doc;
    // Text after the end of the document also fails the parse. The root may be any JSON value, so
    // a body of 5 is accepted here and is not an object.
    if (!Json::sax_parse(body, &doc)) return std::unexpected(doc.error.empty() ? "not a JSON document" : doc.error);
    return std::move(doc.root);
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
    // The cut comes before the unescaping, so an escaped slash ("%2F") stays part of the name
    // instead of ending it.
    auto cut = name.find_first_of("?#/");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    // The page escapes the name as a path segment ("plugin:shell|open" arrives as
    // "plugin%3Ashell%7Copen"); a broken escape is kept as it is and matches no command.
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
            // "%3A" gives 3 * 16 + 10 = 58, a colon. The result is not scanned again, so "%253A"
            // ends as "%3A".
            out += static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

}  // namespace app
