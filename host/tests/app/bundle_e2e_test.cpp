// A diagnostics bundle from a real run: the headless runner with the real search service and a
// small indexed library, read back with Python's zipfile and with zipinfo, as support would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "live_hostctl.h"
#include "shell_fakes.h"

namespace {

namespace fs = std::filesystem;
using namespace live_hostctl;
using nlohmann::json;

void write_tone_wav(const fs::path& path, double freq) {
    const std::uint32_t rate = 22050, frames = rate / 4;
    std::string b;
    auto u16 = [&b](std::uint16_t v) { b.push_back(char(v & 0xFF)), b.push_back(char(v >> 8)); };
    auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v & 0xFFFF)), u16(std::uint16_t(v >> 16)); };
    b += "RIFF", u32(36 + frames * 2), b += "WAVEfmt ", u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    b += "data", u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) u16(std::uint16_t(std::int16_t(12000 * std::sin(2 * M_PI * freq * i / rate))));
    std::ofstream(path, std::ios::binary) << b;
}

// What Python's zipfile sees: every entry's header fields, a digest of its content, the three
// generated entries' text, whether the archive passes its own CRC check, and whether any of the
// given needles (text, or hex for bytes) occurs in any entry's name or content.
const char* kZipReport = R"PY(
import hashlib, json, sys, zipfile
path, needles = sys.argv[1], json.loads(sys.argv[2])
raw = open(path, "rb").read()
z = zipfile.ZipFile(path)
entries = []
for i in z.infolist():
    data = z.read(i.filename)
    entries.append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                    "mode": i.external_attr >> 16, "system": i.create_system, "extra": i.extra.hex(),
                    "comment": i.comment.hex(), "size": i.file_size, "sha256": hashlib.sha256(data).hexdigest(),
                    "text": data.decode("utf-8") if not i.filename.startswith("logs/") else None})
blobs = [i.filename.encode() + b"\0" + z.read(i.filename) for i in z.infolist()] + [raw]
found = {}
for kind, items in needles.items():
    for n in items:
        b = bytes.fromhex(n) if kind == "hex" else n.encode()
        found[n] = any(b in blob for blob in blobs)
print(json.dumps({"entries": entries, "crc_ok": z.testzip() is None, "comment": z.comment.hex(),
                  "zip64": b"PK\x06\x06" in raw or b"PK\x06\x07" in raw, "found": found}))
)PY";

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex_of(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += d[c >> 4], out += d[c & 15];
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct BundleEndToEnd : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("bundle-e2e");
    fs::path data = dir / "data", res = dir / "resources", out = dir / "out";
    fs::path lib = dir / "Field Recordings" / "QuokkaMarsh 7731";
    void SetUp() override {
        fs::create_directories(lib);
        fs::create_directories(out);
        install_service(res);
        write_tone_wav(lib / "reed whistle.wav", 880);
        write_tone_wav(lib / "low hum.wav", 110);
        write_tone_wav(lib / "mid tone.wav", 440);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    json zip_report(const fs::path& zip, const json& needles) {
        fs::path script = dir / "zip_report.py";
        std::ofstream(script) << kZipReport;
        std::string text = run("python3 " + quoted(script.string()) + " " + quoted(zip.string()) + " " + quoted(needles.dump()));
        return json::parse(text, nullptr, false);
    }
};

TEST_F(BundleEndToEnd, ARealRunsBundleReadsBackAsSupportWouldReadIt) {
    // Earlier runs named in the host log: more than the manifest lists, then a set-aside copy and
    // a link that must never be followed.
    const fs::path diag = data / "diagnostics";
    fs::create_directories(diag);
    {
        std::ofstream log(diag / "sonvex-host.log");
        for (int i = 0; i < 25; ++i) {
            log << R"({"ts":"2024-01-01T00:00:00.000Z","mono_ms":0,"launch_id":"earlier-run-)" << i
                << R"(","proc":"host","gen":0,"seq":0,"level":"INFO","event":"app.start","msg":"app started","fields":{}})"
                << "\n";
        }
    }
    std::ofstream(diag / "sonvex-host.log.corrupt-1700000000") << "quarantined text\n";
    std::ofstream(dir / "private.txt") << "text that lives outside the diagnostics folder";
    fs::create_symlink(dir / "private.txt", diag / "sonvex-private.log");

    LiveHostctl host({"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"}, dir / "stderr.txt");
    ASSERT_TRUE(host.started());
    host.send("get_sidecar_endpoint {}");
    auto endpoint = host.answer("get_sidecar_endpoint");
    ASSERT_TRUE(endpoint && endpoint->contains("ok")) << slurp(dir / "stderr.txt");
    const std::uint16_t port = (*endpoint)["ok"]["port"];
    const std::string token = (*endpoint)["ok"]["token"];
    auto setup = http("POST", port, "/library/setup", token, json{{"paths", {lib.string()}}}.dump());
    ASSERT_EQ(setup.status, 200) << setup.body;
    ASSERT_TRUE(eventually(
        [&] {
            auto h = json::parse(http("GET", port, "/health", token).body, nullptr, false);
            return !h.is_discarded() && h["data"].value("audio_files_count", 0) == 3 &&
                   !json::parse(http("GET", port, "/library/status", token).body)["data"].value("is_ingesting", true);
        },
        std::chrono::seconds(60)))
        << "indexing did not finish";

    host.send("diag_launch_context {}");
    const std::string this_run = (*host.answer("diag_launch_context"))["ok"]["launch_id"];
    const fs::path dest = out / "support bundle.zip";
    host.send("diag_export_bundle " + json{{"dest", dest.string()}, {"includeNames", false}}.dump());
    auto exported = host.answer("diag_export_bundle");
    ASSERT_TRUE(exported && exported->contains("ok")) << (exported ? exported->dump() : "no answer");
    EXPECT_EQ((*exported)["ok"], dest.string());
    const fs::path named = out / "named.zip";
    host.send("diag_export_bundle " + json{{"dest", named.string()}, {"includeNames", true}}.dump());
    ASSERT_TRUE(host.answer("diag_export_bundle")->contains("ok"));
    EXPECT_FALSE(fs::exists(out / "support bundle.zip.partial"));

    const std::string salt = slurp(diag / "redaction.salt");
    ASSERT_GE(salt.size(), 16u);
    const std::string folder = lib.filename().string();
    json report = zip_report(dest, {{"text", {lib.string(), folder, "QuokkaMarsh", "reed whistle", "quarantined text",
                                              "lives outside"}},
                                    {"hex", {hex_of(salt)}}});
    ASSERT_TRUE(report.is_object()) << "python3 could not read the archive";
    EXPECT_TRUE(report["crc_ok"]);
    EXPECT_FALSE(report["zip64"]);
    EXPECT_EQ(report["comment"], "");
    for (const auto& [needle, present] : report["found"].items()) EXPECT_FALSE(present) << needle << " is in the bundle";

    // The entries: manifest first, the regular log files in name order, then the two generated ones.
    std::vector<std::string> logs;
    for (const auto& e : fs::directory_iterator(diag)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && !e.is_symlink() && name.starts_with("sonvex-") && name.find(".log") != std::string::npos &&
            name.find(".corrupt-") == std::string::npos)
            logs.push_back("logs/" + name);
    }
    std::sort(logs.begin(), logs.end());
    std::vector<std::string> expected{"manifest.json"};
    expected.insert(expected.end(), logs.begin(), logs.end());
    expected.insert(expected.end(), {"config.redacted.json", "health.json"});
    std::vector<std::string> names;
    for (const auto& e : report["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, expected);
    EXPECT_NE(std::find(names.begin(), names.end(), "logs/sonvex-host.log"), names.end());
    for (const auto& e : report["entries"]) {
        SCOPED_TRACE(e["name"].get<std::string>());
        EXPECT_EQ(e["method"], 8);
        EXPECT_EQ(e["date"], json::array({1980, 1, 1, 0, 0, 0}));
        EXPECT_EQ(e["mode"], 0100644);
        EXPECT_EQ(e["system"], 3);
        EXPECT_EQ(e["extra"], "");
        EXPECT_EQ(e["comment"], "");
    }

    // The manifest describes exactly the stored logs.
    json manifest = json::parse(report["entries"][0]["text"].get<std::string>());
    json files = manifest["included_files"];
    ASSERT_EQ(files.size(), logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const json& entry = report["entries"][i + 1];
        EXPECT_EQ(files[i]["path"], entry["name"]);
        EXPECT_EQ(files[i]["bytes"], entry["size"]);
        EXPECT_EQ(files[i]["sha256"], entry["sha256"]);
    }
    std::vector<std::string> launches = manifest["launches"]["included"];
    ASSERT_EQ(launches.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(launches[i], "earlier-run-" + std::to_string(i));
    EXPECT_EQ(launches[20], this_run);
    EXPECT_EQ(manifest["launches"]["selected"], this_run);
    EXPECT_EQ(manifest["platform"]["os"], "linux");
    EXPECT_EQ(manifest["platform"]["arch"], run("uname -m").substr(0, run("uname -m").size() - 1));
    EXPECT_EQ(manifest["redaction"], json::parse(R"({"scheme":"hmac-sha256/8","salt_present":true})"));
    EXPECT_EQ(manifest["app_version"], "1.0.2");

    // The service's own report, and the figures the manifest takes from it.
    json health = json::parse(report["entries"].back()["text"].get<std::string>());
    EXPECT_EQ(health["success"], true) << health.dump();
    EXPECT_EQ(health["data"]["audio_files_count"], 3);
    EXPECT_EQ(manifest["aggregates"]["files_indexed"], 3);
    EXPECT_EQ(manifest["aggregates"]["fts5_rows"], health["data"]["fts5_row_count"]);
    EXPECT_EQ(manifest["device"]["device"], health["data"]["device"]);

    // The configuration keeps the library only as a salted reference (the one the logs use).
    json config = json::parse(report["entries"][names.size() - 2]["text"].get<std::string>());
    ASSERT_EQ(config["library_roots"].size(), 1u) << config.dump();
    json root = config["library_roots"][0];
    EXPECT_TRUE(std::regex_match(root["root_ref"].get<std::string>(), std::regex("root#[0-9a-f]{16}"))) << root.dump();
    EXPECT_FALSE(root.contains("name"));
    EXPECT_FALSE(config.contains("data_dir"));

    // Asked for names: the folder's name, but still never its path.
    json with_names = zip_report(named, {{"text", {lib.string(), lib.parent_path().string()}}});
    for (const auto& [needle, present] : with_names["found"].items()) EXPECT_FALSE(present) << needle;
    json named_config = json::parse(with_names["entries"][with_names["entries"].size() - 2]["text"].get<std::string>());
    EXPECT_EQ(named_config["library_roots"][0]["name"], folder);
    EXPECT_EQ(named_config["library_roots"][0]["root_ref"], root["root_ref"]);

    // zipinfo agrees: one line per entry, each a -rw-r--r-- Unix file, deflated, dated 1980-01-01.
    std::string listing = run("zipinfo " + quoted(dest.string()));
    std::regex entry_line(R"(^([-a-z]{10})\s+\S+\s+(\S+)\s+\d+\s+\S+\s+(\S+)\s+(\S+ \S+)\s+(.+)$)");
    std::vector<std::string> listed;
    std::istringstream lines(listing);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, entry_line)) continue;
        listed.push_back(m[5]);
        EXPECT_EQ(m[1], "-rw-r--r--") << l;
        EXPECT_EQ(m[2], "unx") << l;
        EXPECT_EQ(m[3], "defN") << l;
        EXPECT_EQ(m[4], "80-Jan-01 00:00") << l;
    }
    EXPECT_EQ(listed, expected) << listing;

    EXPECT_EQ(host.finish(), 0);
}

TEST_F(BundleEndToEnd, ADestinationThatCannotBeWrittenKeepsTheOldBundle) {
    LiveHostctl host({"--data-dir", data.string(), "--stdin"}, dir / "stderr.txt");
    ASSERT_TRUE(host.started());
    std::ofstream(out / "kept.zip") << "an older bundle";
    fs::create_directories(out / "kept.zip.partial");
    fs::create_directories(out / "a folder");
    struct Case {
        fs::path dest;
        std::string error;
    } cases[] = {
        {out / "missing" / "b.zip", "create zip: No such file or directory"},
        {out / "a folder", "finalize zip: Is a directory"},
        {out / "kept.zip", "create zip: Is a directory"},
    };
    for (const auto& c : cases) {
        host.send("diag_export_bundle " + json{{"dest", c.dest.string()}, {"includeNames", false}}.dump());
        auto answer = host.answer("diag_export_bundle");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["err"], c.error) << c.dest;
        host.lines.clear();
    }
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(slurp(out / "kept.zip"), "an older bundle");
    EXPECT_TRUE(fs::is_directory(out / "a folder"));
    EXPECT_FALSE(fs::exists(out / "missing"));
    auto errors = log_records(data, "ipc.command_error");
    ASSERT_EQ(errors.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i]["fields"]["command"], "diag_export_bundle");
        EXPECT_EQ(errors[i]["fields"]["error_msg"], cases[i].error);
    }
}

}  // namespace
