#include "platform/clipboard_files.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::clipboard {
namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeCopied = "x-special/gnome-copied-files";
// How long a call from another thread waits for the GTK thread to take the clipboard.
constexpr std::chrono::seconds kLoopWait{5};

struct Payload {
  std::string uri_list;
  std::string gnome_copied;
  std::vector<std::string> paths;
};

// The files of the offer that holds the clipboard now, for callers on any thread.
struct Held {
  std::mutex mu;
  const Payload* current = nullptr;
  std::vector<std::string> paths;
};
Held& held() {
  static Held h;
  return h;
}

void on_get(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* p = static_cast<const Payload*>(data);
  const std::string& text = info == 0 ? p->uri_list : p->gnome_copied;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// GTK calls this when another owner takes the clipboard, or when we replace our own offer.
void on_clear(GtkClipboard*, gpointer data) {
  auto* p = static_cast<Payload*>(data);
  {
    auto& h = held();
    std::lock_guard lock(h.mu);
    if (h.current == p) {
      h.current = nullptr;
      h.paths.clear();
    }
  }
  delete p;
}

// Runs on the GTK thread.
std::expected<void, std::string> take_clipboard(const std::vector<std::string>& uris,
                                                std::vector<std::string> paths) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return std::unexpected(std::string("the desktop clipboard is not available"));
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>(kUriList), 0, 0},
      {const_cast<gchar*>(kGnomeCopied), 0, 1},
  };
  auto* payload = new Payload{uri_list_text(uris), gnome_copied_files_text(uris), std::move(paths)};
  if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), on_get, on_clear, payload)) {
    delete payload;
    return std::unexpected(std::string("the clipboard refused the file URIs"));
  }
  {
    // Set after GTK cleared the previous offer (set_with_data clears it first).
    auto& h = held();
    std::lock_guard lock(h.mu);
    h.current = payload;
    h.paths = payload->paths;
  }
  // Offer the content to a clipboard manager so it outlives this program where one runs.
  gtk_clipboard_set_can_store(cb, targets, G_N_ELEMENTS(targets));
  return {};
}

// Runs fn on the thread that runs GTK's main loop and waits for its answer.
std::expected<void, std::string> on_gtk_thread(std::function<std::expected<void, std::string>()> fn) {
  if (!gdk_display_get_default())
    return std::unexpected(std::string("no display: the clipboard needs a graphical session"));
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return fn();

  struct Job {
    std::function<std::expected<void, std::string>()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::expected<void, std::string> result;
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        auto r = j->fn();
        {
          std::lock_guard lock(j->mu);
          j->result = std::move(r);
          j->done = true;
        }
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->mu);
  if (!job->cv.wait_for(lock, kLoopWait, [&] { return job->done; }))
    return std::unexpected(std::string("the clipboard's event loop is not running"));
  return job->result;
}

std::string display_path(const std::string& p) {
  gchar* d = g_filename_display_name(p.c_str());
  std::string out = d ? d : p;
  g_free(d);
  return out;
}

struct Headless {
  std::mutex mu;
  std::thread thread;
  bool running = false;
};
Headless& headless() {
  static Headless h;
  return h;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> file_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  for (const auto& p : paths) {
    if (p.empty()) return std::unexpected(std::string("an empty path names no file"));
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    gchar* uri = ec ? nullptr : g_filename_to_uri(abs.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected("could not form a file URL for " + display_path(p));
    uris.emplace_back(uri);
    g_free(uri);
  }
  return uris;
}

std::string uri_list_text(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& u : uris) out += u + "\r\n";
  return out;
}

std::string gnome_copied_files_text(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& u : uris) out += "\n" + u;
  return out;
}

std::expected<void, std::string> copy_files_to_clipboard(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(std::string("No files provided"));
  // Every URI is made before the clipboard is touched, so a bad path leaves it as it was.
  auto uris = file_uris(paths);
  if (!uris) return std::unexpected(uris.error());
  std::vector<std::string> absolute;
  for (const auto& p : paths) {
    std::error_code ec;
    absolute.push_back(std::filesystem::absolute(p, ec).string());
  }
  return on_gtk_thread([u = std::move(*uris), a = std::move(absolute)]() mutable { return take_clipboard(u, std::move(a)); });
}

std::vector<std::string> held_files() {
  auto& h = held();
  std::lock_guard lock(h.mu);
  return h.paths;
}

bool start_headless_gtk() {
  auto& h = headless();
  std::lock_guard lock(h.mu);
  if (h.running) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 starting, 1 running, 2 failed
  h.thread = std::thread([&] {
    // GTK belongs to this thread from here on.
    const bool ok = gtk_init_check(nullptr, nullptr);
    {
      // Told under the lock: the waiter's mutex and condition live on its stack and are gone as
      // soon as it has seen the state.
      std::lock_guard l(mu);
      state = ok ? 1 : 2;
      cv.notify_all();
    }
    if (ok) gtk_main();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return state != 0; });
  if (state == 2) {
    h.thread.join();
    return false;
  }
  h.running = true;
  return true;
}

void stop_headless_gtk() {
  auto& h = headless();
  std::lock_guard lock(h.mu);
  if (!h.running) return;
  g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  h.thread.join();
  h.running = false;
}

}  // namespace platform::clipboard
