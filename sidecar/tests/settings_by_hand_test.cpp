// config.json as a user edits it by hand, restores it from a backup or keeps it with a dotfile
// manager: what the service can read is read as the user meant it, what it cannot is set aside
// alone, kept as written and told; a path is never read from the folder the service started in; a
// save writes where the user keeps the file, or says plainly why it cannot.
#include "library_fixture.h"
#include "private_mounts.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace sidecar_test;
using nlohmann::json;

namespace {

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
  for (const auto& [mark, with] : marks)
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), with);
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names of the indexed files.
std::set<std::string> indexed_names(const ServiceProcess& svc) {
  std::set<std::string> out;
  const json browse = svc.get("/library/browse?limit=1000");
  for (const auto& f : browse["data"]["files"])
    out.insert(fs::path(f["file_path"].get<std::string>()).filename().string());
  return out;
}

// The status log's lines, one a line.
std::string status_log(const ServiceProcess& svc) {
  std::string out;
  const json status = svc.get("/library/status");
  for (const auto& line : status["data"]["log"]) out += line.get<std::string>() + "\n";
  return out;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files the service's saves must not leave behind in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  return out;
}

}  // namespace

// ".", "Sounds", {"path": "Sounds"}, "Documents/.." name no folder from the root: each is set aside,
// told, kept as written, and never read against the folder the service was started in; a change
// asked of one is answered with why it is not in use, and a setup that sends the list back as the
// page does goes through. "~/Sounds" is the Sounds folder of the home folder the service is given,
// and is written back as "~/Sounds"; without a home folder, it is set aside like the others.
TEST(SettingsByHand, ALibraryPathNotFromTheRootIsSetAsideNeverReadFromTheStartingFolder) {
  struct Case {
    const char* what;
    bool home;                         // HOME names the home folder; else HOME is empty
    std::vector<const char*> set_aside;  // the entries told, as written
  };
  const Case cases[] = {
      {"with a home folder", true, {".", "Sounds", "Sounds", "Documents/..", "~nobody/Sounds"}},
      {"without one", false, {".", "Sounds", "Sounds", "Documents/..", "~/Sounds", "~nobody/Sounds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path work = d.dir.path / "work", home = d.dir.path / "home", b = d.dir.path / "B", added = d.dir.path / "C",
                   gone = d.dir.path / "Gone";
    write_wav(work / "private" / "voice-memo.wav", {22050, 1, 16}, {sine(300, 0.2, 22050)});
    write_wav(work / "Sounds" / "work-sound.wav", {22050, 1, 16}, {sine(350, 0.2, 22050)});
    fs::create_directories(work / "Documents");
    write_wav(home / "Sounds" / "home-sound.wav", {22050, 1, 16}, {sine(400, 0.2, 22050)});
    write_wav(b / "b.wav", {22050, 1, 16}, {sine(450, 0.2, 22050)});
    write_wav(added / "c.wav", {22050, 1, 16}, {sine(500, 0.2, 22050)});
    fs::create_directories(d.data);
    const fs::path config = d.data / "config.json";
    // The last entry's white space before its path is no part of it; nothing is at that path.
    write_text(config, replaced(R"({"schema_version": 1, "library_roots": [".", "Sounds", {"path": "Sounds", "name": "Mine"},
      "Documents/..", "~/Sounds", "{B}", "~nobody/Sounds", " {GONE}"]})",
                                {{"{B}", b.string()}, {"{GONE}", gone.string()}}));
    std::vector<std::string> in_use = {b.string(), gone.string()};
    std::set<std::string> files = {"b.wav"};
    if (c.home) {
      in_use.insert(in_use.begin(), (home / "Sounds").string());
      files.insert("home-sound.wav");
    }
    auto service = [&] {
      auto svc = std::make_unique<ServiceProcess>(d.data, d.models,
                                                  std::map<std::string, std::string>{{"HOME", c.home ? home.string() : ""}});
      svc->run_through({"/usr/bin/env", "-C", work.string()});
      return svc;
    };
    auto svc = service();
    ASSERT_TRUE(svc->start().port) << svc->stderr_text();
    json status = svc->wait_indexed(int64_t(files.size()));
    EXPECT_EQ(status["library_roots"], json(in_use)) << status.dump();
    EXPECT_EQ(status["offline_roots"], json::array({gone.string()})) << status.dump();
    EXPECT_EQ(indexed_names(*svc), files) << "nothing of the folder it started in is indexed";
    const std::string log = status_log(*svc), err = svc->stderr_text();
    for (const char* entry : c.set_aside) {
      SCOPED_TRACE(entry);
      const std::string told = "(" + std::string(entry) + "): ";
      EXPECT_TRUE(holds(log, told)) << log;
      EXPECT_TRUE(holds(err, told)) << err;
    }
    EXPECT_TRUE(holds(log, "Setting set aside: config.json: library_roots entry 1 (.): its path does not start at the root "
                           "folder"))
        << log;
    EXPECT_TRUE(holds(log, "so this library is not in use until it is corrected")) << log;
    if (!c.home) {
      EXPECT_TRUE(holds(log, "(~/Sounds): its path starts with ~, but no home folder is set (HOME)")) << log;
    }

    // A change asked of an entry set aside says why it is not in use; nothing else changes.
    for (const char* entry : {".", "Sounds", "Documents/..", "~nobody/Sounds"}) {
      for (const auto& [route, body] : {std::pair<std::string, json>{"/library/remove", {{"path", entry}}},
                                        {"/library/enabled", {{"path", entry}, {"enabled", false}}},
                                        {"/library/ignore", {{"path", entry}, {"ignored", true}}}}) {
        SCOPED_TRACE(std::string(entry) + " " + route);
        int code = 0;
        const json answer = svc->post(route, body, &code);
        EXPECT_EQ(code, 409) << answer.dump();
        EXPECT_TRUE(holds(answer.dump(), "library_unreadable: " + std::string(entry) +
                                             " is not in use: its entry in config.json cannot be read (its path"))
            << answer.dump();
      }
    }
    EXPECT_EQ(svc->get("/library/status")["data"]["disabled_roots"], json::array());
    // The page sends the list it was given with the new library.
    json paths = svc->get("/library/setup")["data"]["paths"];
    paths.push_back(added.string());
    const json setup = svc->post("/library/setup", {{"paths", paths}});
    ASSERT_EQ(setup["success"], true) << setup.dump();
    files.insert("c.wav");
    svc->wait_indexed(int64_t(files.size()));
    EXPECT_EQ(indexed_names(*svc), files);
    stop_service(*svc);

    const std::string text = read_all(config);
    for (const char* kept : {"\".\"", "\"Sounds\"", "\"path\": \"Sounds\"", "\"name\": \"Mine\"", "\"Documents/..\"",
                             "\"~nobody/Sounds\""})
      EXPECT_TRUE(holds(text, kept)) << kept << " in: " << text;
    EXPECT_TRUE(holds(text, c.home ? "\"path\": \"~/Sounds\"" : "\"~/Sounds\"")) << text;
    EXPECT_FALSE(holds(text, "\"path\": \"" + (home / "Sounds").string())) << "written back as it was written: " << text;

    auto again = service();
    ASSERT_TRUE(again->start().port) << again->stderr_text();
    in_use.push_back(added.string());
    status = again->wait_indexed(int64_t(files.size()));
    EXPECT_EQ(status["library_roots"], json(in_use)) << status.dump();
    EXPECT_EQ(indexed_names(*again), files);
    stop_service(*again);
  }
}

// An earlier version read "." from the folder it started in and indexed what it found there under
// "./": such a file is never opened from whatever folder the service starts in now.
TEST(SettingsByHand, AFileIndexedUnderAPathNotFromTheRootIsNeverOpened) {
  LibraryDirs d;
  const fs::path library = d.dir.path / "L", work = d.dir.path / "work";
  write_wav(library / "voice-memo.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(work / "voice-memo.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
    svc.wait_indexed(1);
    stop_service(svc);
  }
  {
    auto db = sidecar::Db::open((d.data / "sonvex-index.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->run("UPDATE files SET library_root = '.', file_path = './' || relative_path", {}));
  }
  write_text(d.data / "config.json", R"({"schema_version": 1, "library_roots": ["."]})");
  ServiceProcess svc(d.data, d.models);
  svc.run_through({"/usr/bin/env", "-C", work.string()});
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const json browse = svc.get("/library/browse?limit=10");
  ASSERT_EQ(browse["data"]["files"].size(), 1u) << browse.dump();
  const std::string id = browse["data"]["files"][0]["id"].dump();
  for (const char* what : {"stream", "waveform"}) {
    SCOPED_TRACE(what);
    const auto reply = svc.client().Get(("/file/" + id + "/" + what).c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << reply->body.substr(0, 200);
    EXPECT_TRUE(holds(reply->body, "unreachable")) << reply->body.substr(0, 200);
  }
  stop_service(svc);
}

// A resource use outside what the page offers (above 0 and at most 1), and a device this computer
// does not offer, are set aside like a value of the wrong type: the default is in use, the file
// keeps the value as written through a save that does not set it, and the status log says so.
TEST(SettingsByHand, ADeviceSettingOutsideWhatThePageOffersIsSetAside) {
  struct Case {
    const char* device;  // the device object as written
    const char* key;     // named in the line that tells it
    const char* kept;    // as the file still holds it after a save
  };
  const Case cases[] = {
      {R"({"active_device": "cpu", "resource_usage": -1})", "device.resource_usage is -1", R"("resource_usage": -1)"},
      {R"({"active_device": "cpu", "resource_usage": 0})", "device.resource_usage is 0", R"("resource_usage": 0)"},
      {R"({"active_device": "cpu", "resource_usage": -0})", "device.resource_usage is -0", R"("resource_usage": -0)"},
      {R"({"active_device": "cpu", "resource_usage": 2})", "device.resource_usage is 2", R"("resource_usage": 2)"},
      {R"({"active_device": "cpu", "resource_usage": 1E5})", "device.resource_usage is 1E5", R"("resource_usage": 1E5)"},
      {R"({"active_device": "cpu", "resource_usage": 1e-400})", "device.resource_usage is 1e-400",
       R"("resource_usage": 1e-400)"},
      {R"({"active_device": "cpu", "resource_usage": 1.0000001})", "device.resource_usage is 1.0000001",
       R"("resource_usage": 1.0000001)"},
      {R"({"active_device": "gpu", "resource_usage": 0.5})", "device.active_device is \"gpu\"",
       R"("active_device": "gpu")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    LibraryDirs d;
    const fs::path a = d.dir.path / "A";
    write_wav(a / "a.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
    fs::create_directories(d.data);
    const fs::path config = d.data / "config.json";
    write_text(config, R"({"schema_version": 1, "library_roots": [")" + a.string() + R"("], "device": )" + c.device + "}");
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed(1);
    const bool device_aside = holds(c.key, "active_device");
    const json settings = svc.get("/settings/device")["data"];
    EXPECT_EQ(settings["active_device"], "cpu") << settings.dump();
    EXPECT_EQ(settings["resource_usage"], device_aside ? 0.5 : 0.75) << settings.dump();
    EXPECT_TRUE(settings["available_devices"].is_array() && !settings["available_devices"].empty());
    for (const auto& d : settings["available_devices"]) EXPECT_NE(d, "gpu");
    EXPECT_EQ(svc.get("/health")["data"]["device"], "cpu");
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({a.string()}));
    const std::string log = status_log(svc);
    EXPECT_TRUE(holds(log, std::string("Setting set aside: config.json: ") + c.key)) << log;
    EXPECT_TRUE(holds(log, device_aside ? "\"cpu\" is in use until it is set again" : "0.75 is in use until it is set again"))
        << log;
    EXPECT_TRUE(holds(svc.stderr_text(), std::string("Setting set aside: config.json: ") + c.key)) << svc.stderr_text();
    // A save that sets neither keeps the value as it was written.
    const json saved = svc.post("/library/keyword-update/ignore", {{"ignored", true}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
    EXPECT_TRUE(holds(read_all(config), c.kept)) << read_all(config);
    // Set again, the setting is the one set.
    const json put = svc.put("/settings/device", device_aside ? json{{"device", "cpu"}} : json{{"resource_usage", 1}});
    ASSERT_EQ(put["success"], true) << put.dump();
    EXPECT_EQ(put["data"]["resource_usage"], device_aside ? 0.5 : 1.0);
    stop_service(svc);
    const json written = json::parse(read_all(config));
    EXPECT_EQ(written["device"]["active_device"], "cpu") << written.dump();
    EXPECT_EQ(written["device"]["resource_usage"], device_aside ? 0.5 : 1.0) << written.dump();
  }
}

// A settings file that is not JSON is set aside and told in plain words: what is wrong and where,
// where the file is kept, and what the user can do; never the parser's own words.
TEST(SettingsByHand, ASettingsFileThatIsNotJsonIsToldInPlainWords) {
  struct Case {
    const char* what;
    const char* text;
    const char* said;  // what is wrong, and where
  };
  const Case cases[] = {
      {"prose", "lorem ipsum",
       "at line 1, column 1 there is the word \"lorem\" where a value belongs (a text is written in double quotes, and "
       "only true, false and null without them)"},
      {"a comma left out",
       "{\n  \"schema_version\": 1,\n  \"library_roots\": [\n    \"/a\"\n    \"/b\"\n  ]\n}",
       "at line 5, column 5 there is a text in quotes where a comma or the closing ] belongs (a comma may be missing "
       "before it)"},
      {"cut short", "{\n  \"schema_version\": 1,\n  \"library_roots\": [\"/a\"",
       "it ends at line 3, column 25 while a list is still open (a closing ] is missing, or the file was cut short)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    fs::create_directories(d.data);
    const fs::path config = d.data / "config.json";
    write_text(config, c.text);
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    const std::string kept_as = (d.data / "config.json.unreadable").string();
    EXPECT_EQ(read_all(kept_as), c.text) << "kept as it was";
    const json log = svc.get("/library/status")["data"]["log"];
    std::string line;
    for (const auto& l : log)
      if (l.get<std::string>().starts_with("Settings set aside: ")) line = l.get<std::string>();
    EXPECT_TRUE(holds(svc.stderr_text(), line)) << svc.stderr_text();
    const std::string expected = std::string("Settings set aside: config.json is not valid: ") + c.said + ". ";
    EXPECT_TRUE(line.starts_with(expected)) << expected << "\nin: " << line;
    EXPECT_TRUE(holds(line, "It is kept as " + kept_as + ", and the service started with default settings"))
        << line;
    EXPECT_TRUE(holds(line, "the libraries it listed are not in use until you set them up again (their indexed files are "
                            "kept, so nothing is indexed again), or correct the kept file and put it back as config.json "
                            "while the application is closed"))
        << line;
    for (const char* parser_words : {"json.exception", "parse_error", "last read", "syntax error", "shown again once"})
      EXPECT_FALSE(holds(line, parser_words)) << parser_words << " in: " << line;
    stop_service(svc);
  }
}

namespace {

// A settings file kept elsewhere and linked into the data folder, as a dotfile manager keeps it.
struct LinkedSettings {
  const char* what;
  // Makes data/config.json lead to `target` (in `dotfiles`); answers each link made and where it leads.
  std::function<std::vector<std::pair<fs::path, fs::path>>(const fs::path& config, const fs::path& dotfiles,
                                                           const fs::path& target)>
      link;
};

}  // namespace

// A save writes through the link to the file it leads to, beside it (its .tmp, renamed), and the
// link stays as it was; the file written is private to the user, as the data folder's files are.
TEST(SettingsByHand, ASettingsFileKeptAsALinkIsWrittenThroughIt) {
  const LinkedSettings cases[] = {
      {"a link to the file",
       [](const fs::path& config, const fs::path&, const fs::path& target) {
         fs::create_symlink(target, config);
         return std::vector<std::pair<fs::path, fs::path>>{{config, target}};
       }},
      {"a link written relative to the data folder",
       [](const fs::path& config, const fs::path&, const fs::path& target) {
         const fs::path to = fs::path("..") / target.parent_path().filename() / target.filename();
         fs::create_symlink(to, config);
         return std::vector<std::pair<fs::path, fs::path>>{{config, to}};
       }},
      {"a link to a link to the file",
       [](const fs::path& config, const fs::path& dotfiles, const fs::path& target) {
         const fs::path current = dotfiles / "current.json";
         fs::create_symlink(target.filename(), current);
         fs::create_symlink(current, config);
         return std::vector<std::pair<fs::path, fs::path>>{{config, current}, {current, target.filename()}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path a = d.dir.path / "A", dotfiles = d.dir.path / "dotfiles", target = dotfiles / "sonvex.json";
    write_wav(a / "a.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
    fs::create_directories(d.data);
    fs::create_directories(dotfiles);
    write_text(target, json{{"schema_version", 1}, {"library_roots", {a.string()}}, {"mine", "kept"}}.dump(2));
    const fs::path config = d.data / "config.json";
    const auto links = c.link(config, dotfiles, target);
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed(1);
    const json put = svc.put("/settings/device", {{"resource_usage", 0.5}});
    EXPECT_EQ(put["success"], true) << put.dump();
    stop_service(svc);
    for (const auto& [link, leads_to] : links) {
      SCOPED_TRACE(link.string());
      ASSERT_TRUE(fs::is_symlink(link)) << "the link stays a link";
      EXPECT_EQ(fs::read_symlink(link), leads_to);
    }
    const json written = json::parse(read_all(target));
    EXPECT_EQ(written["device"]["resource_usage"], 0.5) << written.dump();
    EXPECT_EQ(written["library_roots"][0]["path"], a.string()) << written.dump();
    EXPECT_EQ(written["mine"], "kept");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << "private to the user";
    EXPECT_EQ(leftovers(d.data), std::vector<std::string>{});
    EXPECT_EQ(leftovers(dotfiles), std::vector<std::string>{});
  }
}

// Where the settings file cannot be replaced (mounted read-only, mounted over, or a link into a
// read-only folder), a save is refused in words the user can act on and leaves nothing behind; the
// file and the link stay as they were.
TEST(SettingsByHand, ASettingsFileThatCannotBeWrittenIsRefusedPlainlyAndLeavesNothingBehind) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum class Place { FileReadOnly, FileMountedOver, LinkIntoReadOnlyFolder };
  struct Case {
    const char* what;
    Place place;
  };
  for (const Case c : {Case{"the file mounted read-only", Place::FileReadOnly},
                       Case{"the file mounted over itself", Place::FileMountedOver},
                       Case{"a link into a read-only folder", Place::LinkIntoReadOnlyFolder}}) {
    const bool linked = c.place == Place::LinkIntoReadOnlyFolder;
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    PrivateMounts mounts;  // unmounted before the folders go
    const fs::path a = d.dir.path / "A", dotfiles = d.dir.path / "dotfiles";
    write_wav(a / "a.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
    fs::create_directories(d.data);
    fs::create_directories(dotfiles);
    const fs::path config = d.data / "config.json", target = linked ? dotfiles / "config.json" : config;
    const std::string text = json{{"schema_version", 1}, {"library_roots", {a.string()}}}.dump(2);
    write_text(target, text);
    if (linked) fs::create_symlink(target, config);
    const bool mounted = c.place == Place::FileReadOnly            ? mounts.bind_read_only(config, config)
                         : c.place == Place::FileMountedOver       ? mounts.bind(config, config)
                                                                   : mounts.bind_read_only(dotfiles, dotfiles);
    ASSERT_TRUE(mounted) << std::strerror(errno);
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed(1);
    const std::string said =
        c.place == Place::FileReadOnly ? "could not save the settings: " + config.string() + " is mounted read-only"
        : c.place == Place::FileMountedOver
            ? "could not save the settings: " + config.string() +
                  " is a mount point (something is mounted over it), so it cannot be replaced"
            : "could not save the settings: the folder " + dotfiles.string() +
                  " is read-only (the settings file is a link to " + target.string() + ")";
    for (const auto& [route, body] : {std::pair<std::string, json>{"/settings/device", {{"resource_usage", 0.5}}},
                                      {"/library/enabled", {{"path", a.string()}, {"enabled", false}}},
                                      {"/library/remove", {{"path", a.string()}}}}) {
      SCOPED_TRACE(route);
      int code = 0;
      const json answer = route == "/settings/device" ? svc.put(route, body, &code) : svc.post(route, body, &code);
      EXPECT_NE(answer["success"], true) << answer.dump();
      EXPECT_TRUE(answer["error"].is_string() && holds(answer["error"].get<std::string>(), said))
          << said << "\nin: " << answer.dump();
      EXPECT_EQ(leftovers(d.data), std::vector<std::string>{});
      EXPECT_EQ(leftovers(dotfiles), std::vector<std::string>{});
    }
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({a.string()}));
    EXPECT_EQ(svc.get("/library/status")["data"]["disabled_roots"], json::array());
    EXPECT_EQ(svc.get("/settings/device")["data"]["resource_usage"], 0.75);
    stop_service(svc);
    EXPECT_EQ(read_all(target), text);
    EXPECT_EQ(fs::is_symlink(config), linked);
  }
}
