// Where a native file dialog opens and what it is called, when the page leaves that open: the
// program's title, and the folder of the last choice (else the user's home), so the dialog never
// opens on a view in which nothing can be chosen and a typed path has nothing to start from.
// Saving keeps its own folder: a file written out (a diagnostics bundle) goes where the last save
// went, else into the user's documents or home folder, never into a sound library just opened.
#pragma once

#include <string>
#include <vector>

#include "app/plugin_commands.h"

namespace app {

struct DialogStart {
    std::string app_title;
    std::string last_folder;       // of the last open or folder choice; empty before the first of this run
    std::string home;              // empty when it is not known
    std::string documents;         // the user's documents folder; empty when there is none
    std::string last_save_folder;  // of the last save of this run
};

// `request` with its title and start folder filled in where the page gave none. A save dialog's
// bare file name is put in the start folder.
FileDialogRequest with_dialog_start(FileDialogRequest request, const DialogStart& start);

// The folder the next dialog opens in after `chosen` was picked: a chosen folder itself, or the
// folder that holds a chosen file. Empty when nothing was chosen.
std::string folder_after_choice(const FileDialogRequest& request, const std::vector<std::string>& chosen);

// Remembers where `chosen` was, for the next dialog of the same kind (save, or open).
void remember_choice(DialogStart& start, const FileDialogRequest& request, const std::vector<std::string>& chosen);

}  // namespace app
