// Smaller hostile inputs: upload files a dead run left behind, library paths
// longer than the system takes, favourite folders and exclusions that climb
// out of their library, and names with control or direction characters.
#include "display_names.h"
#include "library_fixture.h"
#include "library_paths.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sidecar;
using namespace sidecar_test;
using nlohmann::json;

namespace {

// Each HTTP test drives a real service process and then reads stored state or files back, so a
// refusal has to leave nothing behind as well as return the right status. Most of them build a
// OneLibrary, which starts the service and registers one folder. The upload test starts its own
// service, because its leftovers must be on disk before the start. The last two tests call
// clean_display_name and leaves_library directly on tables of input. Error texts are matched by
// part through contains, which gives false for a reply that is not an object.
bool contains(const json& reply, const std::string& part) {
  return reply.is_object() && reply["error"].is_string() && reply["error"].get<std::string>().find(part) != std::string::npos;
}

// A service with one small library set up.
struct OneLibrary {
  // Order matters: library and svc are initialised from dirs, so dirs must come first. Destruction
  // runs in reverse, so the service object goes before the folders it works in.
  LibraryDirs dirs;
  fs::path library = dirs.dir.path / "Library";
  ServiceProcess svc{dirs.data, dirs.models};
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow. A
  // failed start is therefore recorded, but the test body still runs.
  OneLibrary() {
    write_wav(library / "Drums" / "kick.wav", {}, {sine(60, 0.2, 44100)});
    EXPECT_TRUE(svc.start().port);
    EXPECT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  }
};

}  // namespace

TEST(HostileInputs, UploadFilesADeadRunLeftAreSweptAtStart) {
  LibraryDirs d;
  fs::create_directories(d.data / "tmp");
  // Each stream is a temporary, closed at the end of its statement, so the contents are on disk
  // before the service starts. One leftover has 4096 bytes and the next none: size must not decide
  // what is swept.
  std::ofstream(d.data / "tmp" / "upload-Ab12Cd") << std::string(4096, 'x');
  std::ofstream(d.data / "tmp" / "upload-Zz99Yy") << "";
  // Not the service's scratch files: the host keeps its own in the same folder.
  std::ofstream(d.data / "recovery-snapshot.json.tmp") << "{}";
  // Shares the folder with the uploads but lacks their "upload-" prefix, so emptying the whole
  // folder would fail the test.
  std::ofstream(d.data / "tmp" / "notes") << "kept";
  ServiceProcess svc(d.data, d.models);
  // The checks below do not wait, so the sweep has to be done by the time start() returns.
  ASSERT_TRUE(svc.start().port);
  EXPECT_FALSE(fs::exists(d.data / "tmp" / "upload-Ab12Cd"));
  EXPECT_FALSE(fs::exists(d.data / "tmp" / "upload-Zz99Yy"));
  EXPECT_TRUE(fs::exists(d.data / "recovery-snapshot.json.tmp"));
  EXPECT_TRUE(fs::exists(d.data / "tmp" / "notes"));
  // Uploads still work, and leave nothing behind.
  write_wav(d.dir.path / "example.wav", {}, {sine(440, 0.2, 44100)});
  auto up = svc.client().Post("/search/audio", httplib::MultipartFormDataItems{
                                                   {"file", read_all(d.dir.path / "example.wav"), "example.wav", "audio/wav"}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  size_t left = 0;
  // rfind with position 0 matches only at the start of the name, and each match adds 1. "notes" is
  // still there and is not counted.
  for (const auto& e : fs::directory_iterator(d.data / "tmp")) left += e.path().filename().string().rfind("upload-", 0) == 0;
  EXPECT_EQ(left, 0u);
}

TEST(HostileInputs, LibraryPathsTheSystemCannotTakeAreRefusedWithTheReason) {
  OneLibrary o;
  const std::string root = o.library.string();
  // 5 + 5000 = 5005 bytes. The single name is too long as well, but the expected text shows that
  // the total length is reported first.
  const std::string one_long_name = "/tmp/" + std::string(5000, 'a');
  // Grows by 101 bytes a turn from 4, ending at 4 + 42 * 101 = 4246. Each name stays at 100 bytes,
  // so only the total is over the limit.
  std::string many_names = "/tmp";
  while (many_names.size() < 4200) many_names += "/" + std::string(100, 'b');
  // 307 bytes in total, well under 4095, so only the 300-byte name can be the reason.
  const std::string name_of_300 = "/tmp/" + std::string(300, 'c') + "/x";
  struct Case {
    std::string path, says;
  };
  const Case paths[] = {{one_long_name, "library path is 5005 bytes long, more than the 4095 the system takes"},
                        {many_names, "more than the 4095 the system takes"},
                        {name_of_300, "a folder name in the library path is 300 bytes long, more than the 255"}};
  for (const auto& p : paths) {
    // Setup sends the good root beside the bad path: one bad entry must refuse the whole list.
    const std::pair<std::string, json> requests[] = {
        {"/library/setup", {{"paths", {root, p.path}}}},
        {"/library/remap", {{"old_root", root}, {"new_root", p.path}}},
        {"/library/remove", {{"path", p.path}}},
        {"/library/enabled", {{"path", p.path}, {"enabled", false}}},
        {"/library/rehash", {{"path", p.path}}},
    };
    for (const auto& [route, body] : requests) {
      int status = 0;
      auto r = o.svc.post(route, body, &status);
      EXPECT_EQ(status, 400) << route << " " << p.path.size() << " " << r.dump().substr(0, 300);
      EXPECT_TRUE(contains(r, "invalid_request: ")) << route << " " << r.dump().substr(0, 300);
      EXPECT_TRUE(contains(r, p.says)) << route << " " << r.dump().substr(0, 300);
    }
  }
  // Also shows that the refused remap and remove requests left the root registered.
  EXPECT_EQ(o.svc.get("/library/setup")["data"]["paths"], json::array({root}));
}

TEST(HostileInputs, FolderFavouritesExclusionsAndFiledFoldersStayInsideTheirLibrary) {
  OneLibrary o;
  const std::string root = o.library.string();
  // A real collection is needed, so that the refusals below come from the folder path and not from
  // an unknown collection.
  auto made = o.svc.post("/collections", {{"name", "Mine"}, {"parent_id", nullptr}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t collection = made["data"]["collection"]["id"];
  for (const std::string climb : {"../../etc/", "..", "Drums/../../etc/", "..\\..\\etc\\", "./../x/"}) {
    int status = 0;
    auto r = o.svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", climb}}, &status);
    EXPECT_EQ(status, 400) << climb << " " << r.dump();
    EXPECT_TRUE(contains(r, "leads out of its library")) << r.dump();
    // An exclusion names a file, so a separator is added only where the climb lacks one: ".."
    // becomes "../passwd", while "../../etc/" becomes "../../etc/passwd".
    const std::string file = climb + (climb.back() == '/' || climb.back() == '\\' ? "" : "/") + "passwd";
    r = o.svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", file}}, &status);
    EXPECT_EQ(status, 400) << climb << " " << r.dump();
    r = o.svc.post("/collections/items",
                   {{"collection_id", collection},
                    {"files", json::array()},
                    {"folders", {{{"library_root", root}, {"folder_path", climb}}}}},
                   &status);
    EXPECT_EQ(status, 400) << climb << " " << r.dump();
  }
  auto fav = o.svc.get("/favorites")["data"];
  EXPECT_EQ(fav["folders"], json::array());
  EXPECT_EQ(fav["exclusions"], json::array());
  EXPECT_EQ(fav["collections"][0]["folders"], json::array());

  // Inside the library, even by way of "..", is fine; taking an entry away takes any path.
  EXPECT_EQ(o.svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", "Drums/"}})["success"], true);
  // The fixture creates no FX folder, so acceptance rests on where the path leads, not on what is
  // on disk.
  EXPECT_EQ(o.svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", "Drums/../FX/"}})["success"], true);
  EXPECT_EQ(o.svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "Drums/kick.wav"}})["success"],
            true);
  EXPECT_EQ(o.svc.del("/favorites/folder", {{"library_root", root}, {"folder_path", "../../etc/"}})["success"], true);
  EXPECT_EQ(o.svc.del("/favorites/exclusion", {{"library_root", root}, {"relative_path", "../../etc/passwd"}})["success"],
            true);
}

TEST(HostileInputs, NamesLoseControlAndDirectionCharacters) {
  OneLibrary o;
  const std::string root = o.library.string();
  int status = 0;
  // Nothing but such characters leaves no name.
  auto r = o.svc.post("/collections", {{"name", "\x01\u202e\x07"}, {"parent_id", nullptr}}, &status);
  EXPECT_EQ(status, 400) << r.dump();
  EXPECT_EQ(r["error"], "collection_name_invalid");

  // The override and the bell vanish without a gap, while the tab turns into a space.
  r = o.svc.post("/collections", {{"name", "Kicks\u202e\x07 Loud\tSet\u2069"}, {"parent_id", nullptr}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["collection"]["name"], "Kicks Loud Set");
  const int64_t id = r["data"]["collection"]["id"];
  // The same name behind an override is the same name.
  r = o.svc.post("/collections", {{"name", "\u202dKicks Loud Set"}, {"parent_id", nullptr}}, &status);
  EXPECT_EQ(status, 409) << r.dump();
  // 120 characters are counted once the others are gone.
  const std::string long_name = std::string(120, 'n');
  // 122 characters as sent, 120 once the embedding mark and the escape are gone.
  r = o.svc.post("/collections/rename", {{"id", id}, {"name", "\u202a" + long_name + "\x1b"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(o.svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", "Drums/"}})["success"], true);
  r = o.svc.post("/favorites/folder/name",
                 {{"library_root", root}, {"folder_path", "Drums/"}, {"display_name", "\u2067Drums\u2069\u0085"}});
  EXPECT_EQ(r["success"], true) << r.dump();

  auto fav = o.svc.get("/favorites")["data"];
  // Exactly one: neither the empty name nor the duplicate created a collection.
  ASSERT_EQ(fav["collections"].size(), 1u) << fav.dump();
  EXPECT_EQ(fav["collections"][0]["name"], long_name);
  ASSERT_EQ(fav["folders"].size(), 1u);
  EXPECT_EQ(fav["folders"][0]["display_name"], "Drums");
}

TEST(DisplayNames, ControlAndDirectionCharactersAreTakenOut) {
  // Raw name, then expected result. Tabs and newlines become spaces and are trimmed at the ends;
  // other control characters go without a gap. Bytes that are not valid UTF-8 pass unchanged, even
  // \xe2\x80, the first two of the three bytes that encode U+202E.
  const std::pair<std::string, std::string> cases[] = {
      {"Kicks", "Kicks"},
      {"  Kicks \t", "Kicks"},
      {"Drum\nLoops", "Drum Loops"},
      {"\x01\u202e\x07", ""},
      {"a\u202ab\u202bc\u202cd\u202de\u202ef", "abcdef"},
      {"a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"x\x7fy\u0080z\u009f", "xyz"},
      {"Caf\u00e9 \u05e9\u05dc\u05d5\u05dd \u200f", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd \u200f"},  // marks stay
      {"bytes \xff\xfe kept", "bytes \xff\xfe kept"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_display_name(raw), clean) << raw;
}

TEST(LibraryPaths, RelativePartsThatClimbOutOfTheLibrary) {
  // True means the path leaves the library. Counting depth, "a/b/../../c" goes 1, 2, 1, 0, 1 and
  // stays inside, while "a/../../b" goes 1, 0, -1 and leaves. Backslashes separate parts too, and
  // "..." or "..a" are ordinary names.
  const std::pair<std::string, bool> cases[] = {
      {"", false},          {"Drums/Kicks/", false}, {"Drums/../FX/", false}, {"./Drums", false},
      {"a/b/../../c", false}, {"..", true},          {"../", true},          {"../../etc/passwd", true},
      {"a/../../b", true},  {"..\\..\\etc", true},   {"a\\..\\..", true},    {"/../etc", true},
      {"...", false},       {"..a/b", false},
  };
  for (const auto& [rel, leaves] : cases) EXPECT_EQ(leaves_library(rel), leaves) << rel;
}
