// Where the native file dialogs open when the page does not say.
#include <gtest/gtest.h>

#include "app/dialog_start.h"

namespace {

// Leaves title and path open, so these cases show what with_dialog_start fills in by itself.
app::FileDialogRequest folder_pick() {
    app::FileDialogRequest r;
    r.directory = true;
    return r;
}

// Always carries a title, so the save cases also check that a given title is kept. The name may be
// empty, a bare file name or a full path, and each is treated differently.
app::FileDialogRequest save_as(std::string name) {
    app::FileDialogRequest r;
    r.save = true;
    r.title = "Export diagnostics bundle";
    r.default_path = std::move(name);
    return r;
}

struct StartCase {
    const char* what;
    app::FileDialogRequest request;
    // In order: the default title, the last picked folder, the home folder, the documents folder
    // and the folder of the last save. Cases that stop early leave the later ones empty.
    app::DialogStart start;
    std::string title;
    std::string path;
};

class DialogStartTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(DialogStartTable, FillsWhatThePageLeftOpen) {
    const auto& c = GetParam();
    auto r = app::with_dialog_start(c.request, c.start);
    EXPECT_EQ(r.title, c.title) << c.what;
    EXPECT_EQ(r.default_path, c.path) << c.what;
    // Filling in the start must not change which kind of dialog opens.
    EXPECT_EQ(r.directory, c.request.directory) << c.what;
    EXPECT_EQ(r.save, c.request.save) << c.what;
}

// Replaces the title as well as the path, so one case can show that both of the page's values win.
app::FileDialogRequest with_path(app::FileDialogRequest r, std::string path) {
    r.default_path = std::move(path);
    r.title = "Locate library";
    return r;
}

// A folder pick starts in the last picked folder, else at home. A save passes over that folder and
// takes the last save's folder, else documents, else home. A bare name is joined to the result, so
// "b.zip" with "/root/" gives "/root/b.zip" without a doubled slash, while an absolute path is
// left as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogStartTable,
    ::testing::Values(
        StartCase{"first folder pick: home, titled", folder_pick(), {"Sonvex Ornit", "", "/home/ana"}, "Sonvex Ornit",
                  "/home/ana"},
        StartCase{"later pick: the last folder", folder_pick(), {"Sonvex Ornit", "/media/sfx", "/home/ana"},
                  "Sonvex Ornit", "/media/sfx"},
        StartCase{"the page's own path and title win", with_path(folder_pick(), "/mnt/old"),
                  {"Sonvex Ornit", "/media/sfx", "/home/ana"}, "Locate library", "/mnt/old"},
        StartCase{"no home known: nothing to start in", folder_pick(), {"Sonvex Ornit", "", ""}, "Sonvex Ornit", ""},
        StartCase{"a save name goes in the start folder", save_as("bundle.zip"), {"Sonvex Ornit", "", "/home/ana"},
                  "Export diagnostics bundle", "/home/ana/bundle.zip"},
        StartCase{"a save path stays as given", save_as("/tmp/bundle.zip"), {"Sonvex Ornit", "/media/sfx", "/home/ana"},
                  "Export diagnostics bundle", "/tmp/bundle.zip"},
        StartCase{"a save without a name opens in the folder", save_as(""), {"Sonvex Ornit", "", "/root/"},
                  "Export diagnostics bundle", "/root/"},
        StartCase{"home with a trailing slash", save_as("b.zip"), {"Sonvex Ornit", "", "/root/"},
                  "Export diagnostics bundle", "/root/b.zip"},
        StartCase{"a save after a library pick: documents, not the library", save_as("b.zip"),
                  {"Sonvex Ornit", "/media/sfx", "/home/ana", "/home/ana/Documents"}, "Export diagnostics bundle",
                  "/home/ana/Documents/b.zip"},
        StartCase{"no documents folder: a save after a pick opens at home", save_as("b.zip"),
                  {"Sonvex Ornit", "/media/sfx", "/home/ana"}, "Export diagnostics bundle", "/home/ana/b.zip"},
        StartCase{"a later save: where the last save went", save_as("b.zip"),
                  {"Sonvex Ornit", "/media/sfx", "/home/ana", "/home/ana/Documents", "/srv/reports"},
                  "Export diagnostics bundle", "/srv/reports/b.zip"},
        StartCase{"a folder pick ignores documents and the last save", folder_pick(),
                  {"Sonvex Ornit", "", "/home/ana", "/home/ana/Documents", "/srv/reports"}, "Sonvex Ornit",
                  "/home/ana"}));

TEST(DialogStart, TheNextDialogOpensWhereTheLastChoiceWas) {
    // A picked folder is remembered itself, whereas a chosen file gives the folder that holds it;
    // with several files the first decides. A file directly under the root gives "/", and an empty
    // choice gives an empty string.
    EXPECT_EQ(app::folder_after_choice(folder_pick(), {"/media/sfx"}), "/media/sfx");
    EXPECT_EQ(app::folder_after_choice(app::FileDialogRequest{}, {"/media/sfx/kick.wav", "/x/y.wav"}), "/media/sfx");
    EXPECT_EQ(app::folder_after_choice(save_as("b.zip"), {"/home/ana/b.zip"}), "/home/ana");
    EXPECT_EQ(app::folder_after_choice(app::FileDialogRequest{}, {"/kick.wav"}), "/");
    EXPECT_EQ(app::folder_after_choice(folder_pick(), {}), "");
}

TEST(DialogStart, SavesAndOpensEachRememberTheirOwnFolder) {
    // The same start is carried through all the steps, so their order matters: each choice may
    // change only the folder of its own kind of dialog.
    app::DialogStart start{"Sonvex Ornit", "", "/home/ana", "/home/ana/Documents"};
    app::remember_choice(start, folder_pick(), {"/media/sfx"});
    EXPECT_EQ(app::with_dialog_start(save_as("b.zip"), start).default_path, "/home/ana/Documents/b.zip");
    app::remember_choice(start, save_as("b.zip"), {"/srv/reports/b.zip"});
    EXPECT_EQ(app::with_dialog_start(save_as("c.zip"), start).default_path, "/srv/reports/c.zip");
    EXPECT_EQ(app::with_dialog_start(folder_pick(), start).default_path, "/media/sfx");
    // An empty list means the dialog was cancelled. Storing the empty folder that
    // folder_after_choice gives for it would lose /media/sfx.
    app::remember_choice(start, folder_pick(), {});
    EXPECT_EQ(app::with_dialog_start(folder_pick(), start).default_path, "/media/sfx") << "a cancelled pick changes nothing";
}

}  // namespace
