/*
 * Answers the page's "plugin:" commands by turning their JSON arguments into typed requests for
 * the DesktopPort. dispatch_page_command sends names with that prefix to dispatch_plugin, which
 * checks the access grant first and then picks a branch by exact name. The helpers check arguments
 * before they look for a window, so a malformed request is reported as such even when desktop is
 * null. shell_open, drag_start and process_exit return an answer that dispatch_plugin passes to
 * respond, while dialog takes the responder along and can answer from a callback.
 */
#include "app/plugin_commands.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "app/application.h"
#include "app/command_args.h"
#include "app/updater_commands.h"
#include "wire/wire_names.h"

namespace app {

namespace {

constexpr std::string_view kChannelKey = "__sonvexChannel";
constexpr std::string_view kResourceDirectory = "resource";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The optional text member `key` of an options object: absent or null gives "".
std::expected<std::string, std::string> optional_text(const Json& options, const char* key, std::string_view cmd) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return std::unexpected(invalid_args(std::string("options.") + key, cmd,
                                            "invalid type: " + describe_json(*it) + ", expected a string"));
    }
    return it->get<std::string>();
}

// Absent or null means false. Nothing is converted, so the string "true" or the number 1 is an
// error.
std::expected<bool, std::string> optional_flag(const Json& options, const char* key, std::string_view cmd) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
        return std::unexpected(invalid_args(std::string("options.") + key, cmd,
                                            "invalid type: " + describe_json(*it) + ", expected a boolean"));
    }
    return it->get<bool>();
}

std::expected<FileDialogRequest, std::string> read_dialog(const Json& args, std::string_view cmd, bool save) {
    FileDialogRequest req;
    req.save = save;
    // Stays an empty object when args is no object or has no options, so the lookups below find
    // nothing and the request keeps its defaults.
    Json options = Json::object();
    if (args.is_object()) {
        if (auto it = args.find("options"); it != args.end() && !it->is_null()) {
            if (!it->is_object()) {
                return std::unexpected(invalid_args("options", cmd,
                                                    "invalid type: " + describe_json(*it) + ", expected a map"));
            }
            options = *it;
        }
    }
    auto title = optional_text(options, "title", cmd);
    if (!title) return std::unexpected(title.error());
    auto default_path = optional_text(options, "defaultPath", cmd);
    if (!default_path) return std::unexpected(default_path.error());
    req.title = *title;
    // The page holds paths as wire text, the form dialog answers with, so a default path is
    // converted back before the desktop sees it.
    req.default_path = wire_names::from_wire(*default_path);
    // A save dialog does not read these two members: they stay false, and a wrong type in them
    // goes unreported.
    if (!save) {
        auto dir = optional_flag(options, "directory", cmd);
        if (!dir) return std::unexpected(dir.error());
        auto multiple = optional_flag(options, "multiple", cmd);
        if (!multiple) return std::unexpected(multiple.error());
        req.directory = *dir;
        req.multiple = *multiple;
    }
    if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
        auto bad = [&](const std::string& why) { return std::unexpected(invalid_args("options.filters", cmd, why)); };
        if (!it->is_array()) return bad("invalid type: " + describe_json(*it) + ", expected a sequence");
        for (const auto& f : *it) {
            // The contains tests come before each lookup because f is const: operator[] cannot add
            // a missing member to it. One bad filter refuses the whole dialog.
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
                !f["extensions"].is_array()) {
                return bad("each filter is {name, extensions}");
            }
            DialogFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) return bad("extensions are strings");
                filter.extensions.push_back(e.get<std::string>());
            }
            req.filters.push_back(std::move(filter));
        }
    }
    return req;
}

CommandAnswer needs_window(std::string_view name) {
    return err("`" + std::string(name) + "` needs the application window");
}

void dialog(DesktopPort* desktop, const std::string& name, const Json& args, bool save, Responder respond) {
    auto req = read_dialog(args, name, save);
    if (!req) return respond(err(req.error()));
    if (!desktop) return respond(needs_window(name));
    // Read before the request is moved away, because the callback still needs it to choose the
    // shape of its answer.
    bool multiple = req->multiple;
    // A std::function may be copied along with its callable, so the responder sits behind a
    // shared_ptr and each copy of the callback reaches the same one.
    auto shared = std::make_shared<Responder>(std::move(respond));
    desktop->file_dialog(std::move(*req), [shared, multiple](std::optional<std::vector<std::string>> chosen) {
        // Cancelling is no error: it and an empty choice both answer ok with no value.
        if (!chosen || chosen->empty()) return (*shared)(ok());
        // Chosen paths go to the page as wire text: a folder of any name can become a library.
        if (multiple) {
            // With multiple set the answer is a list even for one path; otherwise it is the first
            // path as plain text.
            Json list = Json::array();
            for (auto& p : *chosen) list.push_back(wire_names::to_wire(p));
            return (*shared)(ok(std::move(list)));
        }
        (*shared)(ok(wire_names::to_wire(chosen->front())));
    });
}

CommandAnswer shell_open(Application& app, DesktopPort* desktop, const std::string& name, const Json& args) {
    // The setting comes first, so a program with URL opening turned off refuses before it looks at
    // the arguments.
    if (!app.context().config.shell_open) return err("opening URLs is not enabled for this program");
    Args a(name, args);
    auto url = a.string("path");
    if (!url) return err(url.error());
    // A program to open the URL with would be a way to run anything: none is configured.
    if (args.is_object()) {
        if (auto it = args.find("with"); it != args.end() && !it->is_null()) {
            return err("`" + name + "` refused: no program is configured to open URLs with");
        }
    }
    if (auto checked = check_external_url(*url); !checked) return err(checked.error());
    if (!desktop) return needs_window(name);
    if (auto opened = desktop->open_uri(*url); !opened) return err(opened.error());
    return ok();
}

CommandAnswer drag_start(Application& app, DesktopPort* desktop, const std::string& name, const Json& args) {
    Args a(name, args);
    auto items = a.strings("item");
    if (!items) return err(items.error());
    if (items->empty()) return err(invalid_args("item", name, "no files to drag"));
    // Rewrites the list in place, so the request carries converted paths and the test sees the
    // real first character. One path such as "a.txt" refuses the whole drag.
    for (auto& p : *items) {
        p = wire_names::from_wire(p);  // the page names files as the search service does
        if (p.empty() || p.front() != '/') return err(invalid_args("item", name, "file paths must be absolute"));
    }
    std::string icon;
    if (args.contains("image") && !args["image"].is_null()) {
        auto image = a.string("image");
        if (!image) return err(image.error());
        icon = *image;
    }
    // The channel is required because the outcome of the drag goes to the page through it: the
    // command itself is answered as soon as the drag has started.
    if (!args.contains("onEvent")) return err(invalid_args("onEvent", name, "missing field `onEvent`"));
    auto channel = channel_id(args["onEvent"]);
    if (!channel) return err(invalid_args("onEvent", name, "expected a callback channel"));
    if (!desktop) return needs_window(name);
    // The callback holds app by reference and a copy of the id, so app must outlive the drag while
    // args need not.
    auto started = desktop->start_drag(DragRequest{std::move(*items), std::move(icon)},
                                       [&app, id = *channel](DragOutcome outcome) {
                                           app.send_channel(id, drag_outcome_message(outcome));
                                       });
    if (!started) return err(started.error());
    return ok();
}

CommandAnswer process_exit(DesktopPort* desktop, const std::string& name, const Json& args) {
    int code = 0;
    if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
        auto c = Args(name, args).i64("code");
        if (!c) return err(c.error());
        // Compared as 64-bit values before the cast, which could otherwise change the number: with
        // a 32-bit int, 2147483648 is refused and 2147483647 passes.
        if (*c < std::numeric_limits<int>::min() || *c > std::numeric_limits<int>::max()) {
            return err(invalid_args("code", name, "out of range for an exit code"));
        }
        code = static_cast<int>(*c);
    }
    if (!desktop) return needs_window(name);
    desktop->exit(code);
    return ok();
}

}  // namespace

std::optional<std::uint64_t> channel_id(const Json& value) {
    // Exactly one member is allowed, so {"__sonvexChannel": 7} gives 7 and the same object with a
    // second member gives none.
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find(kChannelKey);
    if (it == value.end() || !it->is_number_unsigned()) {
        // A JSON number built from a signed C++ integer is not marked unsigned, so it is accepted
        // here when it is not negative; -1, 7.5 and "7" give none.
        if (it != value.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

std::expected<void, std::string> check_external_url(std::string_view url) {
    auto refuse = [&](const std::string& why) {
        return std::unexpected("refused to open `" + std::string(url) + "`: " + why);
    };
    // Runs over the whole URL before any splitting. Bytes from 0x80 up pass, so UTF-8 text is not
    // refused here.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return refuse("URLs must not hold spaces or control characters");
    }
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse("not an absolute URL");
    // Schemes are case-insensitive, so "HTTPS" has to match like "https".
    std::string scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//")) return refuse("not an absolute URL");
        std::string_view authority = rest.substr(2);
        // Without a delimiter find_first_of gives npos and the whole rest is the authority. User
        // information is then cut at the last "@": "user@host:80" leaves "host:80", while "user@"
        // and ":80" name no host.
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (authority.empty() || authority.front() == ':') return refuse("the URL names no host");
        return {};
    }
    if (scheme == "mailto") {
        if (rest.empty()) return refuse("the mail link names no address");
        return {};
    }
    return refuse("only http, https and mailto URLs are opened");
}

std::expected<std::filesystem::path, std::string> resolve_in_directory(const ShellDirs& dirs,
                                                                       std::string_view directory,
                                                                       std::string_view path) {
    if (directory != kResourceDirectory) {
        return std::unexpected("unsupported directory `" + std::string(directory) + "`");
    }
    if (!dirs.resources_dir) return std::unexpected("the resource directory is unknown: " + dirs.resources_dir.error());
    std::filesystem::path rel(path);
    // An absolute path has to be refused before the join, since appending its root with /= would
    // replace the resource directory.
    if (rel.is_absolute()) return std::unexpected("`" + std::string(path) + "` is not a relative path");
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    for (const auto& part : rel) {
        if (part == "..") return std::unexpected("`" + std::string(path) + "` leaves the resource directory");
    }
    std::filesystem::path out = *dirs.resources_dir;
    // Drops "." and the empty part that a trailing slash gives: "a/./b/" adds a and b. Nothing
    // looks at the disk, so the result may not exist.
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

Json drag_outcome_message(DragOutcome outcome) {
    Json msg = Json::object();
    msg["result"] = outcome == DragOutcome::Dropped ? "Dropped" : "Cancelled";
    return msg;
}

bool dispatch_plugin(Application& app, DesktopPort* desktop, const std::string& name, const Json& args,
                     Responder respond) {
    if (!std::string_view(name).starts_with(kPluginPrefix)) return false;
    // The grant is checked before anything of the command runs, its arguments included.
    if (!app.context().plugin_command_granted(name)) {
        respond(err("`" + name + "` is not allowed: the command is not in the page's access grant"));
        return true;
    }
    if (name == "plugin:window|inner_size") {
        // The comma form answers and reports the command as handled in one statement; returning
        // false here would tell the caller that this is no plug-in command.
        if (!desktop) return respond(needs_window(name)), true;
        auto [w, h] = desktop->inner_size();
        Json size = Json::object();
        size["width"] = w;
        size["height"] = h;
        respond(ok(std::move(size)));
    } else if (name == "plugin:window|scale_factor") {
        if (!desktop) return respond(needs_window(name)), true;
        respond(ok(desktop->scale_factor()));
    } else if (name == "plugin:dialog|open") {
        dialog(desktop, name, args, false, std::move(respond));
    } else if (name == "plugin:dialog|save") {
        dialog(desktop, name, args, true, std::move(respond));
    } else if (name == "plugin:path|resolve_directory") {
        Args a(name, args);
        auto directory = a.string("directory");
        if (!directory) return respond(err(directory.error())), true;
        std::string path;
        // An absent or null path stays empty, which resolves to the directory itself.
        if (args.contains("path") && !args["path"].is_null()) {
            auto p = a.string("path");
            if (!p) return respond(err(p.error())), true;
            path = *p;
        }
        auto resolved = resolve_in_directory(app.dirs(), *directory, path);
        respond(resolved ? ok(resolved->string()) : err(resolved.error()));
    } else if (name == "plugin:shell|open") {
        respond(shell_open(app, desktop, name, args));
    } else if (name == "plugin:shell|execute" || name == "plugin:shell|spawn") {
        respond(err("`" + name + "` refused: no program is configured for it"));
    } else if (name == "plugin:drag|start_drag") {
        respond(drag_start(app, desktop, name, args));
    } else if (name == "plugin:process|exit") {
        respond(process_exit(desktop, name, args));
    } else if (dispatch_updater(app, name, args, respond)) {
        // The updater answers from the blocking pool.
    } else if (name == "plugin:process|restart") {
        if (!desktop) return respond(needs_window(name)), true;
        desktop->restart();
        respond(ok());
    } else {
        // A granted name with no branch above ends here, so it still gets an answer and true is
        // returned.
        respond(err("`" + name + "` is not available in this program"));
    }
    return true;
}

bool dispatch_page_command(Application& app, DesktopPort* desktop, const std::string& name, Json args,
                           Responder respond) {
    if (std::string_view(name).starts_with(kPluginPrefix)) {
        // args is passed by reference and ends with this call, so work that answers later must own
        // its data, as the callback in dialog does.
        return dispatch_plugin(app, desktop, name, args, std::move(respond));
    }
    return dispatch(app, name, std::move(args), std::move(respond));
}

}  // namespace app
