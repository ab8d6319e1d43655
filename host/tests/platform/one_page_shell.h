// The handlers of a window test's shell: one page served as /index.html that sends "ready" once
// it listens and its result to `result_command`, which ends the main loop; every command is
// answered with null.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_shell.h"

namespace platform_test {

inline platform::WebShellHandlers one_page_handlers(const char* page, bool& ready, const std::string& result_command,
                                                    nlohmann::json& result) {
    platform::WebShellHandlers handlers;
    handlers.serve = [page](const std::string& path) {
        if (path == "/index.html") return platform::SchemeReply{200, "text/html; charset=utf-8", {}, page};
        return platform::SchemeReply{404, "text/plain", {}, "not found"};
    };
    handlers.ipc = [&ready, &result, result_path = "/__ipc/" + result_command](
                       const std::string& path, std::string body, platform::ReplyFn reply) {
        if (path == "/__ipc/ready") ready = true;
        if (path == result_path) {
            result = nlohmann::json::parse(body);
            gtk_main_quit();
        }
        reply(platform::SchemeReply{200, "application/json", {{"x-sonvex-answer", "ok"}}, "null"});
    };
    return handlers;
}

}  // namespace platform_test
