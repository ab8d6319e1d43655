// config.json, the settings file that lists the libraries. No settings file that was lost, set
// aside or replaced takes a library's files from the index; only a removal the user asked for does.
// One that is there but cannot be read, or that a newer version wrote, stops the service and is
// left as it is; what this version does not know of a file it reads is written back with it.
#include "library_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What happens to the settings file between the run that wrote it and the next start.
struct SettingsChange {
  const char* what;
  std::function<void(const fs::path& config, const json& written)> change;
  // The start after the change is refused, saying this (after "data folder unusable: <folder>: ");
  // nullptr when the service starts.
  const char* refused = nullptr;
  // What the user then does about it (nullptr: nothing).
  std::function<void(const fs::path& config, const json& written)> mend = nullptr;
  // The libraries the written file listed are listed again after the mend, without a new setup.
  bool settings_back = false;
  // The service runs as another user than root, who reads any file.
  bool as_nobody = false;
};

constexpr uid_t kNobody = 65534;

// Two libraries indexed and a file starred; the settings changed; starts and a settings change
// after it; then every file is still in the index, and set up again nothing is analysed.
void settings_change_keeps_the_index(const SettingsChange& c) {
  LibraryDirs d;
  std::vector<std::string> roots;
  for (const char* name : {"First", "Second"}) {
    roots.push_back((d.dir.path / name).string());
    for (int k = 0; k < 2; ++k)
      write_wav(d.dir.path / name / (std::string(name) + "_tone" + std::to_string(k) + ".wav"), {22050, 1, 16},
                {sine(300 + 150 * double(roots.size()) + 40 * k, 0.2, 22050)});
  }
  auto service = [&] {
    auto svc = std::make_unique<ServiceProcess>(d.data, d.models);
    if (c.as_nobody) svc->run_through({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return svc;
  };
  if (c.as_nobody) {
    fs::create_directories(d.data);
    for (const auto& entry : fs::recursive_directory_iterator(d.dir.path))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    ASSERT_EQ(::chown(d.dir.path.c_str(), kNobody, kNobody), 0);
  }
  const std::string starred = roots[1] + "/Second_tone0.wav";
  {
    auto svc = service();
    ASSERT_TRUE(svc->start().port) << svc->stderr_text();
    ASSERT_EQ(svc->post("/library/setup", {{"paths", roots}})["success"], true);
    ASSERT_EQ(svc->wait_indexed(4)["file_count"], 4);
    ASSERT_EQ(svc->post("/favorites", {{"file_path", starred}})["success"], true);
    stop_service(*svc);
  }
  const fs::path config = d.data / "config.json";
  const std::string written_text = read_all(config);
  const json written = json::parse(written_text);
  c.change(config, written);
  const std::string changed_text = read_all(config);
  {
    auto svc = service();
    const bool started = svc->start().port.has_value();
    if (c.refused) {
      EXPECT_FALSE(started) << "a settings file that is there but cannot be used is no first start";
      if (!started) {
        const auto exited = svc->wait_exit(10s);
        EXPECT_TRUE(exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 2) << svc->stderr_text();
        const std::string said = "data folder unusable: " + d.data.string() + ": " + c.refused;
        EXPECT_NE(svc->stderr_text().find(said), std::string::npos) << said << " in: " << svc->stderr_text();
        EXPECT_EQ(read_all(config), changed_text) << "the settings are left as they are";
        EXPECT_FALSE(fs::exists(fs::symlink_status(d.data / "config.json.unreadable")));
      }
    } else {
      ASSERT_TRUE(started) << svc->stderr_text();
    }
    // The user changes a setting in the window, which writes the settings.
    if (started) {
      auto changed = svc->put("/settings/device", {{"resource_usage", 0.5}});
      EXPECT_EQ(changed["success"], true) << changed.dump();
      stop_service(*svc);
    }
  }
  if (c.mend) c.mend(config, written);
  for (int start = 0; start < 2; ++start) {
    auto svc = service();
    ASSERT_TRUE(svc->start().port) << svc->stderr_text();
    auto st = svc->wait_indexed();
    EXPECT_EQ(svc->get("/health")["data"]["audio_files_count"], 4) << st["log"].dump();
    EXPECT_FALSE(log_has(st, "Removal of")) << st["log"].dump();
    EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
    if (c.settings_back) {
      EXPECT_EQ(svc->get("/library/setup")["data"]["paths"], json(roots)) << "the libraries it listed are back";
    }
    stop_service(*svc);
  }
  auto svc = service();
  ASSERT_TRUE(svc->start().port);
  ASSERT_EQ(svc->post("/library/setup", {{"paths", roots}})["success"], true);
  auto st = svc->wait_indexed(4);
  EXPECT_EQ(st["file_count"], 4);
  EXPECT_TRUE(log_has(st, "Ingestion complete: 0 indexed, 4 unchanged")) << st["log"].dump();
  EXPECT_EQ(svc->get("/favorites")["data"]["paths"], json::array({starred}));
}

}  // namespace

// The files of a library the settings no longer list stay in the index until the user removes the
// library: a settings file deleted, replaced or set aside is no removal. A settings file that is
// there but cannot be read, is a folder or a link to a disk that is not mounted stops the service
// untouched, so the libraries it lists come back once it can be read again.
TEST(SettingsFile, ALostOrReplacedSettingsFileTakesNoFilesFromTheIndex) {
  // Where a disk that is not mounted would hold the settings: beside the data folder.
  const auto disk = [](const fs::path& config) { return config.parent_path().parent_path() / "usb-disk"; };
  const SettingsChange cases[] = {
      {"deleted", [](const fs::path& config, const json&) { fs::remove(config); }},
      {"replaced by one without the second library",
       [](const fs::path& config, const json& written) {
         json older = written;
         older["library_roots"].erase(1);
         std::ofstream(config, std::ios::trunc) << older.dump(2);
       }},
      {"cut short, so it does not parse",
       [](const fs::path& config, const json&) { std::ofstream(config, std::ios::trunc) << "{ half written"; }},
      {"left to root by a run with sudo, so it cannot be read",
       [](const fs::path& config, const json&) {
         EXPECT_EQ(::chown(config.c_str(), 0, 0), 0);
         fs::permissions(config, fs::perms(0600));
       },
       "its settings file cannot be read (config.json: Permission denied, mode 0600, owned by root)",
       [](const fs::path& config, const json&) { EXPECT_EQ(::chown(config.c_str(), kNobody, kNobody), 0); }, true,
       true},
      {"a folder, which the user then moves away",
       [](const fs::path& config, const json& written) {
         fs::remove(config);
         fs::create_directories(config);
         std::ofstream(config / "inside") << written.dump(2);
       },
       "its settings file is a folder (config.json), not a file",
       [](const fs::path& config, const json&) { fs::rename(config, config.string() + ".folder"); }},
      {"a link to a disk that is not mounted, until it is",
       [&](const fs::path& config, const json&) {
         fs::remove(config);
         fs::create_symlink(disk(config) / "config.json", config);
       },
       "its settings file cannot be read (config.json: No such file or directory)",
       [&](const fs::path& config, const json& written) {
         fs::create_directories(disk(config));
         std::ofstream(disk(config) / "config.json") << written.dump(2);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_nobody && (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))) {
      std::cout << "[  SKIPPED ] " << c.what << ": needs root and setpriv to run the service as another user\n";
      continue;
    }
    settings_change_keeps_the_index(c);
  }
}

namespace {

json file_json(const fs::path& p) { return json::parse(read_all(p)); }

}  // namespace

// A later version's settings may mean more than this version can keep: the service stops, as for
// an index of a newer version, says why, and leaves the file and the data folder as they are.
TEST(SettingsFile, ASettingsFileOfANewerVersionStopsTheServiceAndIsLeftAsItIs) {
  LibraryDirs d;
  fs::create_directories(d.data);
  fs::create_directories(d.dir.path / "Sounds");
  const json newer = {{"schema_version", 2},
                      {"data_dir", d.data.string()},
                      {"library_roots", {{{"path", (d.dir.path / "Sounds").string()}, {"colour", "teal"}}}},
                      {"recent_searches", {"rain", "door"}}};
  const fs::path config = d.data / "config.json";
  const std::string text = newer.dump(2);
  std::ofstream(config) << text;

  ServiceProcess svc(d.data, d.models);
  EXPECT_FALSE(svc.start().port);
  const auto exited = svc.wait_exit(10s);
  ASSERT_TRUE(exited) << svc.stderr_text();
  EXPECT_TRUE(WIFEXITED(*exited));
  EXPECT_EQ(WEXITSTATUS(*exited), 2);
  const std::string err = svc.stderr_text();
  for (const std::string& said : {"the settings file at " + config.string(), std::string("written by a newer version"),
                                 std::string("schema version 2"), std::string("reads up to 1"),
                                 std::string("left untouched")})
    EXPECT_NE(err.find(said), std::string::npos) << said << " in: " << err;
  EXPECT_EQ(read_all(config), text) << "not a byte of it changes";
  for (const char* name : {"config.json.unreadable", "config.json.tmp", "sonvex-index.sqlite3"})
    EXPECT_FALSE(fs::exists(d.data / name)) << name;
}

// Keys another version wrote, at the top, in the device settings and on a library's entry, are
// written back with every change this version saves: a device setting, a library added, a library's
// flag, and again after a restart.
TEST(SettingsFile, KeysThisVersionDoesNotKnowAreKeptThroughItsWrites) {
  LibraryDirs d;
  const fs::path first = d.dir.path / "First", second = d.dir.path / "Second";
  write_wav(first / "tone.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(second / "tone.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});
  fs::create_directories(d.data);
  const fs::path config = d.data / "config.json";
  const json recent = {"rain", "door", "Zürich tram"};
  const json window = {{"width", 1280}, {"panes", {{"left", 240}}}};
  const json sync = {{"cloud", "nas-1"}, {"since", 1700000000}};
  std::ofstream(config) << json{{"schema_version", 1},
                                {"data_dir", d.data.string()},
                                {"library_roots",
                                 {{{"path", first.string()},
                                   {"source_path", first.string()},
                                   {"name", "First"},
                                   {"enabled", true},
                                   {"ignored", false},
                                   {"colour", "teal"},
                                   {"sync", sync}}}},
                                {"device", {{"active_device", "cpu"}, {"resource_usage", 0.75}, {"threads_hint", 3}}},
                                {"keyword_update_ignored", false},
                                {"recent_searches", recent},
                                {"window", window}}
                               .dump(2);
  auto kept = [&](const char* after) {
    SCOPED_TRACE(after);
    const json saved = file_json(config);
    EXPECT_EQ(saved["schema_version"], 1);
    EXPECT_EQ(saved["recent_searches"], recent) << saved.dump();
    EXPECT_EQ(saved["window"], window) << saved.dump();
    EXPECT_EQ(saved["device"]["threads_hint"], 3) << saved.dump();
    ASSERT_TRUE(saved["library_roots"].is_array() && !saved["library_roots"].empty()) << saved.dump();
    const json& entry = saved["library_roots"][0];
    EXPECT_EQ(entry["path"], first.string());
    EXPECT_EQ(entry["colour"], "teal") << entry.dump();
    EXPECT_EQ(entry["sync"], sync) << entry.dump();
    for (size_t k = 1; k < saved["library_roots"].size(); ++k)
      EXPECT_FALSE(saved["library_roots"][k].contains("colour")) << "a library added has no keys of another's";
  };
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    EXPECT_EQ(svc.wait_indexed(1)["file_count"], 1);
    auto device = svc.put("/settings/device", {{"resource_usage", 0.5}});
    ASSERT_EQ(device["success"], true) << device.dump();
    kept("a device setting");
    EXPECT_EQ(file_json(config)["device"]["resource_usage"], 0.5);
    auto added = svc.post("/library/setup", {{"paths", {first.string(), second.string()}}});
    ASSERT_EQ(added["success"], true) << added.dump();
    EXPECT_EQ(svc.wait_indexed(2)["file_count"], 2);
    kept("a library added");
    EXPECT_EQ(file_json(config)["library_roots"].size(), 2u);
    auto flag = svc.post("/library/ignore", {{"path", first.string()}, {"ignored", true}});
    ASSERT_EQ(flag["success"], true) << flag.dump();
    kept("a library's flag");
    EXPECT_EQ(file_json(config)["library_roots"][0]["ignored"], true);
    stop_service(svc);
  }
  ServiceProcess again(d.data, d.models);
  ASSERT_TRUE(again.start().port) << again.stderr_text();
  auto keyword = again.post("/library/keyword-update/ignore", {{"ignored", true}});
  ASSERT_EQ(keyword["success"], true) << keyword.dump();
  kept("a restart and another setting");
  EXPECT_EQ(again.get("/library/setup")["data"]["paths"], json({first.string(), second.string()}));
  stop_service(again);
}

namespace {

// Starts the service on the settings `older` lists for `library`, changes a library's flag, and
// judges what it read and what it wrote.
void older_settings_are_read_and_kept(const json& older, const fs::path& library, const LibraryDirs& d,
                                      double resource_usage) {
  fs::create_directories(d.data);
  std::ofstream(d.data / "config.json") << older.dump();
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json({library.string()}));
  EXPECT_EQ(svc.get("/settings/device")["data"]["resource_usage"], resource_usage);
  EXPECT_EQ(svc.wait_indexed(1)["file_count"], 1);
  auto changed = svc.post("/library/enabled", {{"path", library.string()}, {"enabled", true}});
  EXPECT_EQ(changed["success"], true) << changed.dump();
  stop_service(svc);
  const json saved = file_json(d.data / "config.json");
  EXPECT_EQ(saved["schema_version"], 1) << saved.dump();
  ASSERT_EQ(saved["library_roots"].size(), 1u) << saved.dump();
  const json& entry = saved["library_roots"][0];
  const json& was = older["library_roots"][0];
  EXPECT_EQ(entry["path"], library.string());
  EXPECT_EQ(entry["source_path"], library.string());
  EXPECT_EQ(entry["name"], "Sounds");
  EXPECT_EQ(entry["ignored"], was.is_object() && was.value("ignored", false));
  EXPECT_TRUE(entry["folder_device"].is_number_unsigned()) << "the scan noted its folder's device";
  EXPECT_EQ(saved["device"]["resource_usage"], resource_usage);
  EXPECT_EQ(saved["keyword_update_ignored"], older.value("keyword_update_ignored", false));
}

}  // namespace

// Settings files of older versions are read, and written in today's layout with nothing of theirs
// lost: one from before versions were recorded (libraries as bare paths), and one whose libraries
// predate the folder's device.
TEST(SettingsFile, AnOlderSettingsFileIsReadAndWrittenInTodaysLayout) {
  struct Case {
    const char* what;
    std::function<json(const fs::path& library)> older;
    double resource_usage;  // as read
  };
  const Case cases[] = {
      {"no schema_version, libraries as bare paths",
       [](const fs::path& library) { return json{{"library_roots", {library.string()}}}; }, 0.75},
      {"libraries without their folder's device",
       [](const fs::path& library) {
         return json{{"schema_version", 1},
                     {"library_roots",
                      {{{"path", library.string()}, {"name", "Sounds"}, {"enabled", true}, {"ignored", true}}}},
                     {"device", {{"active_device", "cpu"}, {"resource_usage", 0.4}}},
                     {"keyword_update_ignored", true}};
       },
       0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path library = d.dir.path / "Sounds";
    write_wav(library / "tone.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
    older_settings_are_read_and_kept(c.older(library), library, d, c.resource_usage);
  }
}

namespace {

// A settings file as another hand wrote it: its text, with "{A}" and "{B}" standing for the two
// libraries' folders.
struct HandWritten {
  const char* what;
  const char* text;
  std::vector<const char*> in_use;  // "A", "B": the libraries the service serves from it
  const char* key;                  // named in the status log's line on what was set aside; nullptr: none
  std::vector<const char*> kept;    // texts the file still holds after the service saved it
};

std::string with_folders(std::string text, const fs::path& a, const fs::path& b) {
  for (const auto& [mark, folder] : {std::pair{std::string("{A}"), a}, std::pair{std::string("{B}"), b}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), folder.string());
  return text;
}

std::string status_log(const ServiceProcess& svc) { return svc.get("/library/status")["data"]["log"].dump(); }

}  // namespace

// A value the service cannot read (a wrong type or shape) sets aside only the library or setting it
// belongs to, and says so naming its key; the rest is in use. Whatever the file holds is written
// back with each save, numbers and strings as they were written, and a second run saves the same bytes.
TEST(SettingsFile, AValueItCannotReadIsKeptAndSetsAsideOnlyWhatItBelongsTo) {
  const char* lib_b = R"({"path":"{B}","name":"B","enabled":true,"ignored":false})";
  auto two = [&](const std::string& first) {
    return std::string(R"({"schema_version":1,"library_roots":[)") + first + "," + lib_b +
           R"(],"device":{"active_device":"cpu","resource_usage":0.75},"keyword_update_ignored":false})";
  };
  const std::string list_of_two_a = R"({"path":"{A}","name":"A","enabled":true,"ignored":false})";
  const std::string cases_text[] = {
      R"({"schema_version":1,"library_roots":"{A}"})",
      R"({"schema_version":1,"library_roots":{"path":"{A}"}})",
      R"({"schema_version":1,"library_roots":null})",
      two(R"({"Path":"{A}"})"),
      two("42"),
      two(R"({"path":"{A}","name":"A","enabled":"false","ignored":false})"),
      two(R"({"path":"{A}","name":"A","enabled":true,"ignored":false,"folder_device":-1})"),
      R"({"schema_version":1,"library_roots":[)" + list_of_two_a + "," + lib_b +
          R"(],"device":{"active_device":"cpu","resource_usage":"0.5"}})",
      R"({"schema_version":1,"library_roots":[)" + list_of_two_a + "," + lib_b + R"(],"keyword_update_ignored":0})",
      R"({"schema_version":1,"library_roots":[)" + list_of_two_a + "," + lib_b +
          R"(],"far":1e400,"odd":"\ud800","big":18446744073709551617,"dear":[1.50,-0,1E5],"device":{"active_device":"cpu","resource_usage":1}})",
      R"({"schema_version":1,"library_roots":[)" + list_of_two_a + "," + lib_b +
          R"(],"device":{"active_device":"cpu","resource_usage":0.50}})",
      std::string(R"({"schema_version":1,"\udc00 top":[1],"library_roots":[{"path":"{A}","name":"A","x\ud800":"v"},)") + lib_b +
          R"(],"device":{"active_device":"cpu","resource_usage":0.75,"\ud800":true}})",
  };
  const HandWritten cases[] = {
      {"the library list a string", cases_text[0].c_str(), {}, "library_roots", {R"("library_roots": "{A}")"}},
      {"the library list an object", cases_text[1].c_str(), {}, "library_roots", {R"("path": "{A}")"}},
      {"the library list null", cases_text[2].c_str(), {}, "library_roots", {R"("library_roots": null)"}},
      {"an entry without a path", cases_text[3].c_str(), {"B"}, "library_roots entry 1", {R"("Path": "{A}")"}},
      {"an entry a number", cases_text[4].c_str(), {"B"}, "library_roots entry 1", {"\n    42,\n"}},
      {"a library's flag a string", cases_text[5].c_str(), {"B"}, "enabled", {R"("enabled": "false")"}},
      {"a library's device negative", cases_text[6].c_str(), {"B"}, "folder_device", {R"("folder_device": -1)"}},
      {"a setting a string", cases_text[7].c_str(), {"A", "B"}, "resource_usage", {R"("resource_usage": "0.5")"}},
      {"a flag a number", cases_text[8].c_str(), {"A", "B"}, "keyword_update_ignored",
       {R"("keyword_update_ignored": 0)"}},
      {"numbers and a string only their text holds", cases_text[9].c_str(), {"A", "B"}, nullptr,
       {R"("far": 1e400)", R"("odd": "\ud800")", R"("big": 18446744073709551617)", "1.50,", "-0,", "1E5\n",
        R"("resource_usage": 1)"}},
      {"a setting written with a trailing zero", cases_text[10].c_str(), {"A", "B"}, nullptr, {R"("resource_usage": 0.50)"}},
      {"keys only their text holds", cases_text[11].c_str(), {"A", "B"}, nullptr,
       {R"("x\ud800": "v")", R"("\udc00 top": [)", R"("\ud800": true)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path a = d.dir.path / "A", b = d.dir.path / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(d.data);
    const fs::path config = d.data / "config.json";
    const std::string original = with_folders(c.text, a, b);
    std::ofstream(config) << original;
    std::string saved;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port) << svc.stderr_text();
      svc.wait_indexed();  // the scan notes each library's device in the file before the save below
      json in_use = json::array();
      for (const char* name : c.in_use) in_use.push_back((d.dir.path / name).string());
      EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], in_use);
      const std::string log = status_log(svc);
      if (c.key) {
        EXPECT_NE(log.find("Setting set aside: config.json: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.key), std::string::npos) << c.key << " in: " << log;
      } else {
        EXPECT_EQ(log.find("set aside"), std::string::npos) << log;
      }
      // A save that touches none of those values.
      auto changed = svc.put("/settings/device", {{"device", "cpu"}});
      EXPECT_EQ(changed["success"], true) << changed.dump();
      stop_service(svc);
      const std::string text = read_all(config);
      EXPECT_NE(text, original) << "the file was saved";
      for (const char* kept : c.kept) {
        const std::string want = with_folders(kept, a, b);
        EXPECT_NE(text.find(want), std::string::npos) << want << " in: " << text;
      }
      if (run == 1) {
        EXPECT_EQ(text, saved) << "a file this version wrote is written back byte for byte";
      }
      saved = text;
    }
    for (const char* name : {"config.json.unreadable", "config.json.tmp"}) EXPECT_FALSE(fs::exists(d.data / name)) << name;
  }
}

// While the library list cannot be read no library can be set up, since a save would write it over;
// the refusal names the key, and the list stays in the file. A library the file lists in a form that
// cannot be read is answered for as such, not as none of the user's.
TEST(SettingsFile, NoLibraryIsSetUpOverALibraryListItCannotRead) {
  LibraryDirs d;
  const fs::path a = d.dir.path / "A";
  fs::create_directories(a);
  fs::create_directories(d.data);
  const fs::path config = d.data / "config.json";
  const std::string original = json{{"schema_version", 1}, {"library_roots", a.string()}}.dump();
  std::ofstream(config) << original;
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  int status = 0;
  auto setup = svc.post("/library/setup", {{"paths", {a.string()}}}, &status);
  EXPECT_NE(setup["success"], true) << setup.dump();
  EXPECT_NE(setup.dump().find("library_roots"), std::string::npos) << setup.dump();
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array());
  stop_service(svc);
  EXPECT_EQ(json::parse(read_all(config))["library_roots"], a.string());
}

TEST(SettingsFile, ALibraryListedInAFormItCannotReadIsAnsweredForAsSuch) {
  struct Case {
    const char* what;
    std::function<json(const fs::path& a)> roots;
    const char* said;
  };
  const Case cases[] = {
      {"the list a string", [](const fs::path& a) { return json(a.string()); }, "library_roots in config.json"},
      {"its flag a string",
       [](const fs::path& a) { return json::array({{{"path", a.string()}, {"enabled", "false"}}}); },
       "enabled is a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path a = d.dir.path / "A";
    fs::create_directories(a);
    fs::create_directories(d.data);
    std::ofstream(d.data / "config.json") << json{{"schema_version", 1}, {"library_roots", c.roots(a)}}.dump();
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    for (const auto& [route, body] : {std::pair<std::string, json>{"/library/remove", {{"path", a.string()}}},
                                      {"/library/enabled", {{"path", a.string()}, {"enabled", false}}}}) {
      SCOPED_TRACE(route);
      int status = 0;
      const json answer = svc.post(route, body, &status);
      EXPECT_EQ(status, 409) << answer.dump();
      EXPECT_NE(answer.dump().find(c.said), std::string::npos) << c.said << " in: " << answer.dump();
    }
    stop_service(svc);
  }
}

// A schema_version that is no number may be any version's: the service stops as for a newer one,
// says which key it cannot read, and leaves the file as it is.
TEST(SettingsFile, ASettingsFileWhoseVersionCannotBeToldStopsTheServiceAndIsLeftAsItIs) {
  const std::pair<const char*, json> versions[] = {{"a string", "2"}, {"a boolean", true}, {"null", nullptr}};
  for (const auto& [what, version] : versions) {
    SCOPED_TRACE(what);
    LibraryDirs d;
    fs::create_directories(d.data);
    const fs::path config = d.data / "config.json";
    const std::string text =
        json{{"schema_version", version}, {"library_roots", {(d.dir.path / "Sounds").string()}}}.dump(2);
    std::ofstream(config) << text;
    ServiceProcess svc(d.data, d.models);
    EXPECT_FALSE(svc.start().port);
    const auto exited = svc.wait_exit(10s);
    ASSERT_TRUE(exited) << svc.stderr_text();
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 2) << svc.stderr_text();
    const std::string err = svc.stderr_text();
    for (const std::string& said : {"the settings file at " + config.string(), std::string("schema_version"),
                                    std::string("left untouched")})
      EXPECT_NE(err.find(said), std::string::npos) << said << " in: " << err;
    EXPECT_EQ(read_all(config), text);
    for (const char* name : {"config.json.unreadable", "config.json.tmp", "sonvex-index.sqlite3"})
      EXPECT_FALSE(fs::exists(d.data / name)) << name;
  }
}

// A setting set aside is written over only when the user sets it again; while the device settings
// as a whole cannot be read, a change to them is refused naming the key, and the file keeps them.
TEST(SettingsFile, ASettingSetAsideGivesWayOnlyToTheSettingSetAgain) {
  LibraryDirs d;
  fs::create_directories(d.data);
  const fs::path config = d.data / "config.json";
  std::ofstream(config) << R"({"schema_version":1,"device":"gpu","keyword_update_ignored":0})";
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const std::string log = status_log(svc);
  for (const char* key : {"device is a string", "keyword_update_ignored is a number"})
    EXPECT_NE(log.find(key), std::string::npos) << key << " in: " << log;
  int status = 0;
  auto device = svc.put("/settings/device", {{"resource_usage", 0.5}}, &status);
  EXPECT_NE(device["success"], true) << device.dump();
  EXPECT_NE(device.dump().find("device in config.json is a string"), std::string::npos) << device.dump();
  EXPECT_EQ(svc.get("/settings/device")["data"]["resource_usage"], 0.75);
  auto keyword = svc.post("/library/keyword-update/ignore", {{"ignored", true}});
  EXPECT_EQ(keyword["success"], true) << keyword.dump();
  stop_service(svc);
  const json saved = json::parse(read_all(config));
  EXPECT_EQ(saved["device"], "gpu") << saved.dump();
  EXPECT_EQ(saved["keyword_update_ignored"], true) << saved.dump();
}
