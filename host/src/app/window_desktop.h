// The plug-in commands' view of the real window: a DesktopPort over the platform's web shell.
// Exit and restart only leave the main loop and remember what was asked; the program's main
// runs the usual exit handling and then exits with the code or starts itself again.
#pragma once

#include <atomic>
#include <string>

#include "app/dialog_start.h"
#include "app/plugin_commands.h"

namespace platform { class WebShell; }

namespace app {

class WindowDesktop final : public DesktopPort {
public:
    // `app_title`, `home` and `documents` are where dialogs start when the page does not say
    // (see dialog_start.h).
    WindowDesktop(platform::WebShell& shell, std::string app_title, std::string home, std::string documents)
        : shell_(shell), dialog_start_{std::move(app_title), {}, std::move(home), std::move(documents), {}} {}

    std::pair<int, int> inner_size() override;
    double scale_factor() override;
    void file_dialog(FileDialogRequest request, DialogDone done) override;
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> start_drag(DragRequest request, std::function<void(DragOutcome)> done) override;
    void exit(int code) override;
    void restart() override;

    int exit_code() const { return exit_code_.load(); }
    bool restart_requested() const { return restart_.load(); }

private:
    platform::WebShell& shell_;
    DialogStart dialog_start_;  // main loop only
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_{false};
};

}  // namespace app
