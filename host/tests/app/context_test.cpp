/*
 * Checks the data built into the program and the small functions around it: window settings,
 * permissions, the compressed page files, the wire form of command answers, and the folders for
 * data and resources. The tests of built-in data share one ApplicationContext, parsed on first
 * use, and asset_text goes through it to look up and unpack a file. Tests that need broken or
 * altered configuration parse their own text, so the shared context stays as built. The tests of
 * the data and home folders pass the environment lookup in as a function, which leaves the
 * process's real variables alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "app/app_context.h"
#include "app/data_dirs.h"
#include "app/embedded_assets.h"
#include "app/ipc_wire.h"
#include "models_heal/signature.h"
#include "shell_fakes.h"

namespace fs = std::filesystem;

namespace {
// The local static is built on the first call and lives until the program ends, so pointers into
// it, such as those from find_asset, stay valid across tests. If the built-in data does not parse,
// value() throws and the next caller tries again.
const app::ApplicationContext& ctx() {
    static const auto c = app::build_application_context().value();
    return c;
}
// A path missing from the table gives an empty string, so a caller's search for expected text then
// fails. A file that is found but cannot be unpacked throws instead.
std::string asset_text(const std::string& path) {
    const auto* a = app::find_asset(ctx().assets, path);
    if (!a) return {};
    auto bytes = app::decompress_asset(*a).value();
    return std::string(bytes.begin(), bytes.end());
}
}  // namespace

TEST(ApplicationContext, TheMainWindowHasItsGeometryAndTitle) {
    const auto* w = ctx().window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Sonvex Ornit");
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1200, 800));
    EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(800, 600));
    EXPECT_EQ(ctx().config.product_name, "Sonvex Ornit");
    EXPECT_EQ(ctx().config.version, "1.0.2");
    EXPECT_EQ(ctx().package.description, "Sonvex Plenda \xE2\x80\x94 semantic sound design tool");
    const auto& updater = ctx().config.plugins.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/updates/ornit/latest.json"));
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    // The same key checks application updates and model files.
    auto key = models_heal::decode_pubkey(updater.at("pubkey").get<std::string>());
    EXPECT_TRUE(key.has_value()) << key.error();
}

TEST(ApplicationContext, TheDefaultWindowIconIsThe32PixelPictureOfTheProduct) {
    const auto& icon = ctx().window_icon;
    ASSERT_EQ(icon.size(), static_cast<std::size_t>(app::kWindowIconSize * app::kWindowIconSize * 4));
    // Four bytes per pixel, row after row: pixel (16, 2) starts at byte (2 × 32 + 16) × 4 = 320.
    // Widening the bytes to int makes a failed comparison print numbers instead of characters.
    auto pixel = [&](int x, int y) {
        const unsigned char* p = icon.data() + (y * app::kWindowIconSize + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // A rounded tile: clear corners, the page's surface colour at its edge and the orange middle bar.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}})
        EXPECT_EQ(pixel(x, y)[3], 0) << "corner " << x << "," << y;
    EXPECT_EQ(pixel(16, 2), (std::array<int, 4>{20, 20, 24, 255}));
    EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{212, 113, 58, 255}));
}

TEST(ApplicationContext, TheAccessGrantAllowsQueriesButNotWindowChanges) {
    EXPECT_TRUE(ctx().plugin_command_granted("plugin:dialog|open"));
    EXPECT_TRUE(ctx().plugin_command_granted("plugin:window|inner_size"));
    EXPECT_TRUE(ctx().plugin_command_granted("plugin:updater|download_and_install"));
    EXPECT_FALSE(ctx().plugin_command_granted("plugin:window|set_size"));
    // The name differs from the granted one only in the capital letter, so this fixes that grants
    // are matched with case.
    EXPECT_FALSE(ctx().plugin_command_granted("plugin:dialog|Open"));
    // The exact count catches a grant that was added or dropped even when no line above names it.
    EXPECT_EQ(ctx().access_grant.size(), 103u);
}

TEST(ApplicationContext, MalformedBuildDataIsAnErrorNotACrash) {
    // The text is well-formed JSON, so the error has to come from reading its contents and not
    // from the JSON syntax.
    auto bad = app::parse_application_context("{\"productName\": 1}", "{}", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("malformed application configuration"), std::string::npos);
}

TEST(ApplicationContext, AnOddUpdaterEntryIsKeptForItsReadersToRefuse) {
    // The real configuration is read, spoiled in two places and written back to text. Everything
    // outside the updater entry stays valid, so the outcome depends on the odd endpoint and the
    // removed key alone.
    app::Json config = app::Json::parse(app::generated::kConfigJson);
    config["plugins"]["updater"]["endpoints"] = app::Json::array({7});
    config["plugins"]["updater"].erase("pubkey");
    auto parsed = app::parse_application_context(config.dump(), app::generated::kPermissionsJson, {});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->config.plugins["updater"]["endpoints"], app::Json::array({7}));
    EXPECT_EQ(parsed->config.plugins.begin().key(), "shell");  // configured order kept
}

TEST(AssetTable, HoldsThePageOneScriptOneStylesheetAndTheFontCutsTheStylesUse) {
    std::set<std::string> paths;
    for (const auto& a : ctx().assets) paths.insert(a.path);
    EXPECT_TRUE(paths.count("/index.html"));
    int scripts = 0, styles = 0, fonts = 0;
    for (const auto& p : paths) {
        // Each condition adds 1 when it holds and 0 otherwise, so a path may count in one group or
        // in none.
        scripts += p.starts_with("/assets/") && p.ends_with(".js");
        styles += p.starts_with("/assets/") && p.ends_with(".css");
        fonts += p.starts_with("/fonts/");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
    // Regular, medium and semi-bold of the body and monospaced faces, the display face's one cut,
    // each in a latin and a latin-ext file, and the three licence texts.
    EXPECT_EQ(fonts, 17);
    // Builds each expected name, for example /fonts/dm-sans-latin-500.woff2; the regular weight
    // has no suffix. Two families × 3 weights × 2 subsets make 12 files, the display face adds 2
    // and the licences 3, which is the 17 counted above. Together with that count, finding every
    // name also shows that no stray font is present.
    for (const char* family : {"dm-sans", "instrument-serif", "jetbrains-mono"}) {
        bool display = std::string(family) == "instrument-serif";
        for (const char* weight : {"", "-500", "-600"}) {
            // *weight is the terminating zero for the empty suffix, so the display face still gets
            // its regular cut and skips only -500 and -600.
            if (display && *weight) continue;
            for (const char* subset : {"-latin", "-latin-ext"}) {
                std::string path = std::string("/fonts/") + family + subset + weight + ".woff2";
                EXPECT_TRUE(paths.count(path)) << path;
            }
        }
        EXPECT_TRUE(paths.count(std::string("/fonts/") + family + "-OFL.txt")) << family;
        EXPECT_NE(asset_text(std::string("/fonts/") + family + "-OFL.txt").find("SIL Open Font License"),
                  std::string::npos);
    }
}

TEST(AssetTable, EveryEntryDecompressesToItsSizeWithItsMimeType) {
    for (const auto& a : ctx().assets) {
        auto bytes = app::decompress_asset(a);
        ASSERT_TRUE(bytes.has_value()) << a.path;
        EXPECT_EQ(bytes->size(), a.size) << a.path;
        // Copying into std::string makes the comparisons below compare text and not addresses,
        // whatever character type the table stores.
        std::string p = a.path, mime = a.mime;
        if (p.ends_with(".html")) { EXPECT_EQ(mime, "text/html; charset=utf-8"); }
        if (p.ends_with(".js")) { EXPECT_EQ(mime, "text/javascript; charset=utf-8"); }
        if (p.ends_with(".css")) { EXPECT_EQ(mime, "text/css; charset=utf-8"); }
        if (p.ends_with(".woff2")) { EXPECT_EQ(mime, "font/woff2"); }
    }
}

TEST(AssetTable, EveryPathThePageShellAndStylesheetNameIsInTheTable) {
    std::string html = asset_text("/index.html");
    EXPECT_NE(html.find("<title>Sonvex Plenda</title>"), std::string::npos);
    EXPECT_NE(html.find("class=\"bg-sonvex-bg text-sonvex-text font-body antialiased\""), std::string::npos);
    EXPECT_NE(html.find("id=\"root\""), std::string::npos);
    // Captures the value of a src or href that starts with a slash, without the quotes. References
    // in another form, such as a full https address, do not match and are not counted.
    std::regex ref(R"((?:src|href)="(/[^"]+)\")");
    int refs = 0;
    std::string css_path;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs) {
        std::string p = (*it)[1];
        EXPECT_NE(app::find_asset(ctx().assets, p), nullptr) << p;
        // The stylesheet's name is taken from the page itself, so this test does not have to fix
        // what the file is called.
        if (p.ends_with(".css")) css_path = p;
    }
    EXPECT_EQ(refs, 2);
    std::string css = asset_text(css_path);
    // The quotes are optional: url(/fonts/a.woff2) and url("/fonts/a.woff2") both give
    // /fonts/a.woff2. The set folds repeated uses of one file into a single entry.
    std::regex url(R"(url\(\"?(/[^\")]+)\"?\))");
    std::set<std::string> font_refs;
    for (std::sregex_iterator it(css.begin(), css.end(), url), end; it != end; ++it) font_refs.insert((*it)[1]);
    EXPECT_EQ(font_refs.size(), 14u);  // every woff2 file: the licence texts are not referenced
    for (const auto& p : font_refs) EXPECT_NE(app::find_asset(ctx().assets, p), nullptr) << p;
}

TEST(AssetTable, LookupServesTheStartPageForTheRootAndNothingOutsideTheTable) {
    const auto* index = app::find_asset(ctx().assets, "/index.html");
    // These compare pointers: the root and a path with a query must lead to the very same table
    // entry, not just to equal contents.
    EXPECT_EQ(app::find_asset(ctx().assets, "/"), index);
    EXPECT_EQ(app::find_asset(ctx().assets, "/index.html?x=1"), index);
    // Each of these misses shows one limit of the lookup: dot segments are not resolved, case is
    // not folded, a folder name yields nothing, and the leading slash is required.
    for (const char* p : {"/etc/passwd", "/../index.html", "/INDEX.HTML", "/fonts/", "/__ipc/greet", "index.html"}) {
        EXPECT_EQ(app::find_asset(ctx().assets, p), nullptr) << p;
    }
}

TEST(IpcWire, EachAnswerShapeHasItsStatusHeaderAndBody) {
    struct Case {
        app::CommandAnswer answer;
        int status;
        const char* shape;
        const char* content_type;
        std::string body;
    };
    // The last two rows show the byte 0xFF handled in two ways. Raw bytes go out unchanged, and
    // the expected string gives its length because the zero byte would otherwise end it. In an
    // error text, 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, so the body
    // remains readable JSON.
    std::vector<Case> cases = {
        {app::ok(app::Json{{"port", 1}}), 200, "ok", "application/json", R"({"port":1})"},
        {app::ok(), 200, "ok", "application/json", "null"},
        {app::err("boom \"x\""), 400, "error", "application/json", R"("boom \"x\"")"},
        {app::CommandAnswer{app::CodedError{"load_failed", "m"}}, 400, "coded", "application/json",
         R"({"code":"load_failed","message":"m"})"},
        {app::CommandAnswer{app::RawBytes{{'S', 'V', 0, 0xFF}}}, 200, "raw", "application/octet-stream",
         std::string("SV\0\xFF", 4)},
        {app::err("bad \xFF byte"), 400, "error", "application/json", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        auto w = app::to_wire(c.answer);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.shape, c.shape);
        EXPECT_EQ(w.content_type, c.content_type);
        EXPECT_EQ(w.body, c.body);
    }
    auto unknown = app::unknown_command_reply("nope");
    // An unknown name answers 404, which lets the page tell it from a known command that failed
    // with 400. The body is still a JSON string.
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "\"unknown command `nope`\"");
}

TEST(IpcWire, CommandNameFromThePath) {
    EXPECT_EQ(app::ipc_command_from_path("/__ipc/greet"), "greet");
    EXPECT_EQ(app::ipc_command_from_path("/__ipc/greet?x"), "greet");
    // An empty name stands for "no command", both when nothing follows the prefix and when the
    // path is not a command path at all.
    EXPECT_EQ(app::ipc_command_from_path("/__ipc/"), "");
    EXPECT_EQ(app::ipc_command_from_path("/index.html"), "");
}

// The posted body is read whole; a key given twice in one object is refused, wherever it is,
// instead of one of its values winning silently.
TEST(IpcWire, BodiesWithARepeatedKeyAreRefused) {
    // A key counts as repeated only within one object. The row with `k` in four separate objects
    // is accepted, while `kind` twice in one nested object is refused even though another key
    // stands between them.
    struct Case {
        const char* body;
        const char* error;  // nullptr: read as Json::parse reads it
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate key `a`"},
        {R"({"cmd":{"kind":"stop","seq":1,"kind":"play"}})", "duplicate key `kind`"},
        {R"({"x":[{"p":1},{"q":{"r":true,"r":false}}]})", "duplicate key `r`"},
        {R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})", nullptr},
        {R"({"n":[18446744073709551615,-9223372036854775808,2.5,"sé",null,true,{},[]]})", nullptr},
        {R"([1,{"a":[2,{"b":3}]},4])", nullptr},
        {R"("text")", nullptr},
    };
    for (const auto& c : cases) {
        auto got = app::parse_ipc_body(c.body);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(got.error(), c.error) << c.body;
        } else {
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
            // The row `n` includes 18446744073709551615, the largest unsigned 64-bit integer,
            // which would be rounded if the reader passed it through a double.
            EXPECT_EQ(*got, app::Json::parse(c.body)) << c.body;
            EXPECT_EQ(got->dump(), app::Json::parse(c.body).dump()) << c.body;  // key order and number kinds too
        }
    }
    // A command without arguments can be posted with no body: it reads as an empty object and not
    // as a parse error.
    EXPECT_EQ(app::parse_ipc_body("").value(), app::Json::object());
    // The last text is a complete object followed by a second one, so the reader has to reject
    // what follows a finished value too.
    for (const char* broken : {"{", "{\"a\":}", "nul", "{} {}"}) {
        auto got = app::parse_ipc_body(broken);
        ASSERT_FALSE(got.has_value()) << broken;
        EXPECT_NE(got.error().find("parse error"), std::string::npos) << got.error();
    }
}

TEST(DataDirs, XdgDataHomeThenHomeAndOnlyAbsolutePaths) {
    // An XDG_DATA_HOME that is empty or relative counts as unset, and the path is built from HOME
    // instead. Without an absolute HOME the result is an error, since a relative one would make
    // the data folder depend on the working directory.
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;  // nullptr: an error
    } cases[] = {{"/x/data", "/home/ada", "/x/data/app.sonvex.ornit"},
                 {nullptr, "/home/ada", "/home/ada/.local/share/app.sonvex.ornit"},
                 {"", "/home/ada", "/home/ada/.local/share/app.sonvex.ornit"},
                 {"relative", "/home/ada", "/home/ada/.local/share/app.sonvex.ornit"},
                 {nullptr, nullptr, nullptr},
                 {nullptr, "relative", nullptr}};
    for (const auto& c : cases) {
        // Any other name yields null, as for a variable that is not set.
        auto got = app::app_data_dir("app.sonvex.ornit", [&](const char* k) -> const char* {
            return std::string(k) == "XDG_DATA_HOME" ? c.xdg : std::string(k) == "HOME" ? c.home : nullptr;
        });
        if (c.expected) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, fs::path(c.expected));
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(DataDirs, HomeIsAnAbsoluteHomeVariableElseTheAccountsHome) {
    auto with_home = [](const char* home) {
        return app::home_dir([home](const char* k) -> const char* { return std::string(k) == "HOME" ? home : nullptr; });
    };
    EXPECT_EQ(with_home("/home/ana"), "/home/ana");
    // The cast gives all elements of the braced list the type const char*; with a bare nullptr the
    // compiler could not deduce one.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        std::string h = with_home(unusable);
        // The fallback depends on the account that runs the test, so only its form can be checked:
        // empty when no home is known, otherwise absolute.
        EXPECT_TRUE(h.empty() || fs::path(h).is_absolute()) << h;
        EXPECT_NE(h, "relative/home");
    }
}

TEST(DataDirs, ResourcesSitBesideTheExecutable) {
    fs::path dir = shell_test::unique_test_dir("bundle-test");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The executable is never created, since only the folder part of its path matters. Until
    // `resources` exists there is no result, so a missing folder is noticed here and not at the
    // first read.
    EXPECT_FALSE(app::resources_dir_beside(dir / "sonvex-ornit").has_value());
    fs::create_directories(dir / "resources");
    EXPECT_EQ(app::resources_dir_beside(dir / "sonvex-ornit").value(), dir / "resources");
}
