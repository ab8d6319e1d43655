/*
 * Translates the plug-in commands' requests into calls on the web shell, and the shell's results
 * back into the commands' types. File dialogs are linked through dialog_start_: it fills in a
 * request before the dialog opens and is updated from the choice made. Links and drags report a
 * failure to start as error text in the returned value.
 */
#include "app/window_desktop.h"

#include "platform/web_shell.h"

namespace app {

std::pair<int, int> WindowDesktop::inner_size() { return shell_.inner_size(); }

double WindowDesktop::scale_factor() { return static_cast<double>(shell_.scale_factor()); }

void WindowDesktop::file_dialog(FileDialogRequest page_request, DialogDone done) {
    FileDialogRequest request = with_dialog_start(std::move(page_request), dialog_start_);
    // The next dialog opens where this one's choice was.
    DialogDone remember = [this, request, done = std::move(done)](std::optional<std::vector<std::string>> chosen) {
        if (chosen) remember_choice(dialog_start_, request, *chosen);
        done(std::move(chosen));
    };
    platform::FileChooserRequest r;
    r.save = request.save;
    r.directory = request.directory;
    r.multiple = request.multiple;
    // The callback took its own copy of the request earlier, so moving the strings out here takes
    // nothing from remember_choice().
    r.title = std::move(request.title);
    r.default_path = std::move(request.default_path);
    for (auto& f : request.filters) r.filters.push_back({std::move(f.name), std::move(f.extensions)});
    shell_.choose_files(r, std::move(remember));
}

std::expected<void, std::string> WindowDesktop::open_uri(const std::string& uri) {
    std::string error;
    if (!platform::launch_default_for_uri(uri, &error)) return std::unexpected("could not open `" + uri + "`: " + error);
    return {};
}

std::expected<void, std::string> WindowDesktop::start_drag(DragRequest request,
                                                           std::function<void(DragOutcome)> done) {
    std::string error;
    bool started = shell_.start_file_drag(request.paths, request.icon, [done = std::move(done)](bool dropped) {
        done(dropped ? DragOutcome::Dropped : DragOutcome::Cancelled);
    }, &error);
    if (!started) return std::unexpected(error);
    return {};
}

void WindowDesktop::exit(int code) {
    // Stored before quit(), so the code is in place by the time the main loop has ended.
    exit_code_.store(code);
    shell_.quit();
}

void WindowDesktop::restart() {
    restart_.store(true);
    shell_.quit();
}

}  // namespace app
