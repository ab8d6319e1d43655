// The shell plug-in commands of the page ("plugin:<plug-in>|<command>").
//
// Every plug-in command is first checked against the page's access grant: a name outside it is
// refused before anything runs. Granted commands that this program builds run against the
// DesktopPort (the window, its dialogs, the drag source, the browser hand-off), and the updater's
// run without a window (updater_commands.h); the rest of the grant answers that the command is not
// available. The program's own commands never come here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_answer.h"
#include "app/dispatcher.h"

namespace app {

class Application;
struct ShellDirs;

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

// The chosen paths; none when the user cancelled.
using DialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

enum class DragOutcome { Dropped, Cancelled };

struct DragRequest {
    std::vector<std::string> paths;  // absolute file paths offered as text/uri-list
    std::string icon;                // image under the pointer; empty for the default
};

// What the window offers the plug-in commands. Called on the main loop only.
class DesktopPort {
public:
    virtual ~DesktopPort() = default;
    // Inner size of the page's window in physical pixels.
    virtual std::pair<int, int> inner_size() = 0;
    virtual double scale_factor() = 0;
    // Shows a native file dialog; `done` is called once, on the main loop.
    virtual void file_dialog(FileDialogRequest request, DialogDone done) = 0;
    // Hands a checked URL to the desktop's default handler.
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    // Starts a drag of files out of the window; `done` reports how it ended.
    virtual std::expected<void, std::string> start_drag(DragRequest request,
                                                        std::function<void(DragOutcome)> done) = 0;
    // Ends the program with `code` after the usual exit handling.
    virtual void exit(int code) = 0;
    // Ends the program after the usual exit handling and starts it again.
    virtual void restart() = 0;
};

// The channel id of a channel argument ({"__sonvexChannel": id}); none for anything else.
std::optional<std::uint64_t> channel_id(const Json& value);

// Only http, https and mailto URLs go to the desktop; the error names why one is refused.
std::expected<void, std::string> check_external_url(std::string_view url);

// `path` inside the application directory named by `directory` ("resource" is the only one the
// page uses). Absolute paths and ".." components are refused: a resource never leaves its folder.
std::expected<std::filesystem::path, std::string> resolve_in_directory(const ShellDirs& dirs,
                                                                       std::string_view directory,
                                                                       std::string_view path);

// The message sent on a drag's channel when it ends.
Json drag_outcome_message(DragOutcome outcome);

// False when `name` is not a plug-in command. Otherwise `respond` is called exactly once, now or
// (for dialogs) later on the main loop. `desktop` is null without a window.
bool dispatch_plugin(Application& app, DesktopPort* desktop, const std::string& name, const Json& args,
                     Responder respond);

// Routes one command of the page: plug-in commands here, the program's own to the dispatcher.
// False when the name is neither (the caller answers "unknown command").
bool dispatch_page_command(Application& app, DesktopPort* desktop, const std::string& name, Json args,
                           Responder respond);

}  // namespace app
