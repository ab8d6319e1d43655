// Where the model feed is: the base derived from the bound update endpoint, the base-URL
// override, and the settings that leave a build without a download source.
#include <gtest/gtest.h>

#include <map>

#include "models_heal/model_feed.h"

namespace {

using models_heal::derive_models_base;
using Json = nlohmann::ordered_json;

TEST(DeriveModelsBase, Table) {
    struct Case {
        const char* endpoint;
        // Permits plain http and nothing more: the file scheme and a scheme in capitals are
        // refused with it on.
        bool insecure;
        std::string result;  // base, or the error
    } cases[] = {
        {"https://dl.example/updates/ornit-1/latest.json", false, "https://dl.example/updates/models/sonvex-models-v1/"},
        {"https://dl.example:8443/a/b/latest.json", false, "https://dl.example:8443/a/models/sonvex-models-v1/"},
        {"https://dl.example/b/latest.json", false, "https://dl.example/models/sonvex-models-v1/"},
        {"https://dl.example/latest.json", false, "https://dl.example/models/sonvex-models-v1/"},
        {"http://127.0.0.1:9/u/ornit-1/latest.json", true, "http://127.0.0.1:9/u/models/sonvex-models-v1/"},
        {"http://127.0.0.1:9/u/ornit-1/latest.json", false,
         "refusing non-https update endpoint 'http://127.0.0.1:9/u/ornit-1/latest.json' for model downloads"},
        {"HTTPS://dl.example/u/latest.json", true,
         "refusing non-https update endpoint 'HTTPS://dl.example/u/latest.json' for model downloads"},
        {"file:///feed/latest.json", true, "refusing non-https update endpoint 'file:///feed/latest.json' for model downloads"},
        {"https://dl.example/u/latest.JSON", false,
         "update endpoint 'https://dl.example/u/latest.JSON' does not end in /latest.json"},
    };
    for (const auto& c : cases) {
        auto got = derive_models_base(c.endpoint, "sonvex-models-v1", c.insecure);
        // One column serves both outcomes, so a base where an error was expected, or the reverse,
        // fails as a plain text difference.
        EXPECT_EQ(got ? *got : got.error(), c.result) << c.endpoint;
    }
}

Json plugins_with(Json updater) {
    Json plugins = Json::object();
    // A second plugin stands beside the updater, as in a real configuration, so the settings have
    // to be found by key.
    plugins["shell"] = Json{{"open", true}};
    // Any JSON value is accepted here, which lets a test pass plain text where an object is
    // expected.
    plugins["updater"] = std::move(updater);
    return plugins;
}

Json updater(const std::string& endpoint) {
    // The outer braces become an object because each inner list is a pair that starts with a
    // string. The endpoints use Json::array so that the list is an array whatever it holds.
    return Json{{"endpoints", Json::array({endpoint})}, {"pubkey", "KEYTEXT"}};
}

struct Outcome {
    std::optional<models_heal::HealParams> params;
    // What was written to stderr during the call. When there are no parameters, this is where the
    // reason can be seen.
    std::string err;
};

Outcome params_for(const Json& plugins, std::map<std::string, std::string> env = {}) {
    testing::internal::CaptureStderr();
    // Stands in for the process environment: a null pointer means the variable is not set. The
    // returned text points into env, which outlives the call.
    auto p = models_heal::heal_params_from_config(plugins, "/res/models", "/data/models", [&env](const char* k) -> const char* {
        auto it = env.find(k);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    // Ends the capture begun above; the two calls must stay paired, or the next capture fails.
    return {p, testing::internal::GetCapturedStderr()};
}

TEST(HealParamsFromConfig, TheBoundEndpointGivesTheBaseAndTheKey) {
    auto out = params_for(plugins_with(updater("https://dl.example/updates/ornit-1/latest.json")));
    ASSERT_TRUE(out.params.has_value());
    EXPECT_EQ(out.params->shipped_models, "/res/models");
    EXPECT_EQ(out.params->data_models, "/data/models");
    EXPECT_EQ(out.params->models_base, "https://dl.example/updates/models/sonvex-models-v1/");
    EXPECT_EQ(out.params->pubkey, "KEYTEXT");
    EXPECT_FALSE(out.params->allow_http);
    // Success is silent.
    EXPECT_EQ(out.err, "");
}

TEST(HealParamsFromConfig, TheOverrideIsTrimmedAndAllowsPlainHttp) {
    const Json plugins = plugins_with(updater("https://dl.example/updates/ornit-1/latest.json"));
    struct Case {
        const char* value;
        std::string base;
        // Any usable override turns this on, even one that is https itself.
        bool allow_http;
    } cases[] = {
        {"http://127.0.0.1:9//  ", "http://127.0.0.1:9/models/sonvex-models-v1/", true},
        {"  https://mirror.example/feed \n", "https://mirror.example/feed/models/sonvex-models-v1/", true},
        {"   ", "https://dl.example/updates/models/sonvex-models-v1/", false},   // blank: ignored
        {"\xff\xfe", "https://dl.example/updates/models/sonvex-models-v1/", false},  // not text: ignored
    };
    // In the first case the blanks go, then both trailing slashes, and "/models/sonvex-models-v1/"
    // is added. A blank or unreadable override falls back to the bound endpoint with plain http
    // still off.
    for (const auto& c : cases) {
        auto out = params_for(plugins, {{"SONVEX_MODELS_BASE_URL", c.value}});
        ASSERT_TRUE(out.params.has_value()) << c.value;
        EXPECT_EQ(out.params->models_base, c.base) << c.value;
        EXPECT_EQ(out.params->allow_http, c.allow_http) << c.value;
    }
}

TEST(HealParamsFromConfig, PlainHttpNeedsTheInsecureSettingAsABoolean) {
    Json u = updater("http://127.0.0.1:9/u/ornit-1/latest.json");
    auto refused = params_for(plugins_with(u));
    EXPECT_FALSE(refused.params.has_value());
    // The reason from the URL check is passed on in full behind the log prefix.
    EXPECT_EQ(refused.err,
              "[models-heal] cannot derive models URL: refusing non-https update endpoint "
              "'http://127.0.0.1:9/u/ornit-1/latest.json' for model downloads\n");
    u["dangerousInsecureTransportProtocol"] = "true";  // a string is not the setting
    EXPECT_FALSE(params_for(plugins_with(u)).params.has_value());
    u["dangerousInsecureTransportProtocol"] = true;
    auto allowed = params_for(plugins_with(u));
    ASSERT_TRUE(allowed.params.has_value());
    EXPECT_EQ(allowed.params->models_base, "http://127.0.0.1:9/u/models/sonvex-models-v1/");
    // The setting has to reach the download as well, since a plain http base could not be fetched
    // with this off.
    EXPECT_TRUE(allowed.params->allow_http);
}

TEST(HealParamsFromConfig, WithoutWhatItNeedsThereIsNoDownloadSource) {
    // Used by the two key cases: the override replaces the address only, and the public key must
    // still come from the configuration.
    const std::map<std::string, std::string> override_env = {{"SONVEX_MODELS_BASE_URL", "https://mirror.example"}};
    Json no_key = updater("https://dl.example/u/ornit-1/latest.json");
    no_key.erase("pubkey");
    Json numeric_key = updater("https://dl.example/u/ornit-1/latest.json");
    numeric_key["pubkey"] = 5;
    Json empty_list = updater("x");
    empty_list["endpoints"] = Json::array();
    Json number_first = updater("x");
    // Only the first endpoint counts. The valid address behind the number does not rescue the
    // list.
    number_first["endpoints"] = Json::array({1, "https://dl.example/u/ornit-1/latest.json"});
    Json no_list = updater("x");
    no_list.erase("endpoints");
    struct Case {
        const char* name;
        Json plugins;
        bool with_override;
    } cases[] = {
        {"no updater entry", Json{{"shell", Json::object()}}, false},
        {"an updater that is not an object", plugins_with("updater"), false},
        {"no key, even with the override", plugins_with(no_key), true},
        {"a key that is not text", plugins_with(numeric_key), true},
        {"an empty endpoint list", plugins_with(empty_list), false},
        {"a first endpoint that is not text", plugins_with(number_first), false},
        {"no endpoint list", plugins_with(no_list), false},
        {"capitals in the scheme", plugins_with(updater("HTTPS://dl.example/u/ornit-1/latest.json")), false},
    };
    // In each case the result is simply no parameters, with no partly filled set for a caller to
    // handle.
    for (const auto& c : cases) {
        auto out = params_for(c.plugins, c.with_override ? override_env : std::map<std::string, std::string>{});
        EXPECT_FALSE(out.params.has_value()) << c.name;
    }
}

}  // namespace
