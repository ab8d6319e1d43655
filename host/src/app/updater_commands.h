// The updater plug-in's commands as the page calls them: "plugin:updater|check" {timeout},
// "plugin:updater|download" {onEvent, rid}, "plugin:updater|install" {updateRid, bytesRid} and
// "plugin:resources|close" {rid}. The plug-in is made on first use from the updater's settings
// after the feed binding, the configured key, the version and the program path captured at
// start-up; its work runs on the blocking pool and answers from there.
#pragma once

#include <string>

#include "app/command_answer.h"
#include "app/dispatcher.h"
#include "platform/updater.h"

namespace app {

class Application;

// The plug-in's settings for this application.
platform::updater::Settings updater_settings(const Application& app);

// False when `name` is not one of the four commands; otherwise `respond` is called exactly once.
bool dispatch_updater(Application& app, const std::string& name, const Json& args, Responder respond);

// At exit: a check or download still running ends at its next look instead of holding the exit.
void cancel_updates(Application& app);

}  // namespace app
