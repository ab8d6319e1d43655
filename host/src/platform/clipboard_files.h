// Files on the desktop clipboard, the way file managers and DAWs paste them: the GTK clipboard
// offering text/uri-list and x-special/gnome-copied-files. The clipboard lives on the GTK main
// loop's thread; calls from other threads are handed to it and waited for.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform::clipboard {

// The file URI of each path (relative paths are taken from the working directory; the bytes of a
// name that is not UTF-8 are escaped like any other), or the text of the first path that cannot
// be one. Nothing touches the clipboard.
std::expected<std::vector<std::string>, std::string> file_uris(const std::vector<std::string>& paths);

// The two offered forms: "uri\r\n" per file, and "copy\n" followed by the URIs one per line.
std::string uri_list_text(const std::vector<std::string>& uris);
std::string gnome_copied_files_text(const std::vector<std::string>& uris);

// Puts the files on the clipboard, replacing what it held. An empty list, or any path that
// cannot become a URI, is refused and the clipboard is left as it was.
std::expected<void, std::string> copy_files_to_clipboard(const std::vector<std::string>& paths);

// The files (absolute paths) of our last copy while it still holds the clipboard; empty once
// another program has taken the clipboard. Callable from any thread.
std::vector<std::string> held_files();

// For programs without a window (the headless runner): runs GTK's main loop on a thread of its
// own so the clipboard can be owned and served. False when there is no display to connect to, or
// when GTK already runs in this process. Call once.
bool start_headless_gtk();
// Ends that loop and joins its thread; nothing when it was not started.
void stop_headless_gtk();

}  // namespace platform::clipboard
