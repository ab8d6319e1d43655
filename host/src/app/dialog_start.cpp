/*
 * Fills in the title and start folder of a file dialog request, and learns the next start folder
 * from what was chosen. The state is the caller's DialogStart: remember_choice writes its folders
 * after a dialog and with_dialog_start reads them before the next one.
 */
#include "app/dialog_start.h"

namespace app {

FileDialogRequest with_dialog_start(FileDialogRequest request, const DialogStart& start) {
    if (request.title.empty()) request.title = start.app_title;
    const std::string& saved_to = !start.last_save_folder.empty() ? start.last_save_folder
                                  : !start.documents.empty()      ? start.documents
                                                                  : start.home;
    const std::string& opened_from = start.last_folder.empty() ? start.home : start.last_folder;
    const std::string& folder = request.save ? saved_to : opened_from;
    if (folder.empty()) return request;
    // Exactly one slash ends the folder: "/" stays "/", and "/home/a" becomes "/home/a/".
    const std::string in_folder = folder.ends_with('/') ? folder : folder + "/";
    // An open dialog keeps whatever path the page gave; a save path is kept only when it contains
    // a slash.
    if (!request.save) {
        if (request.default_path.empty()) request.default_path = folder;
    } else if (request.default_path.find('/') == std::string::npos) {
        // A bare name (or none): the dialog opens in the folder with that name filled in.
        request.default_path = in_folder + request.default_path;
    }
    return request;
}

std::string folder_after_choice(const FileDialogRequest& request, const std::vector<std::string>& chosen) {
    if (chosen.empty() || chosen.front().empty()) return {};
    const std::string& first = chosen.front();
    // A chosen folder is itself the place to return to; for a file or a save target the last
    // component is cut off below.
    if (request.directory && !request.save) return first;
    auto slash = first.rfind('/');
    if (slash == std::string::npos) return {};
    // "/snd/a.wav" gives "/snd"; "/a.wav" has its slash at 0 and gives "/", where the cut would
    // leave an empty string.
    return slash == 0 ? std::string("/") : first.substr(0, slash);
}

void remember_choice(DialogStart& start, const FileDialogRequest& request, const std::vector<std::string>& chosen) {
    std::string folder = folder_after_choice(request, chosen);
    // A cancelled dialog leaves the folder remembered earlier in place.
    if (folder.empty()) return;
    (request.save ? start.last_save_folder : start.last_folder) = std::move(folder);
}

}  // namespace app
