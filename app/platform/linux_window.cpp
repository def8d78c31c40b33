// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view. The page posts its
// bridge calls as JSON text to the script message handler "qorl"; each call runs on
// a worker thread of ours, and its answer is evaluated back on the GTK main loop.
// File inputs get WebKitGTK's own file chooser; the page's exports (links with a
// download attribute) are saved in the user's Downloads folder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/platform/bridge_message.h"
#include "app/platform/download_name.h"
#include "app/platform/window.h"

namespace qorl::platform {
namespace {

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Lives on run_window's stack; workers reach it until they are joined.
struct WindowState {
  WebKitWebView* view = nullptr;  // main loop only; null once the window is gone
  const BridgeCall* call = nullptr;
  std::mutex workers_mutex;
  std::vector<Worker> workers;
};

struct Answer {
  WindowState* state;
  std::string script;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  if (answer->state->view)
    webkit_web_view_evaluate_javascript(answer->state->view, answer->script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void run_call(WindowState* state, BridgeMessage msg, std::shared_ptr<std::atomic<bool>> done) {
  bool ok = false;
  try {
    ok = (*state->call)(msg.method, msg.args);
  } catch (...) {
    ok = false;  // a failing call answers false; the window goes on
  }
  // g_idle_add is safe from any thread and runs the answer on the main loop.
  g_idle_add(deliver_answer, new Answer{state, resolve_script(msg.id, ok)});
  done->store(true);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto msg = parse_bridge_message(text);
  g_free(text);
  if (!msg) return;
  std::lock_guard<std::mutex> lock(state->workers_mutex);
  // Finished workers are joined here, so a long session does not collect them.
  std::erase_if(state->workers, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  state->workers.push_back({std::thread(run_call, state, std::move(*msg), done), done});
}

// The XDG Downloads folder (~/Downloads where none is configured), made if missing,
// under a name no file there has; the page's suggested name otherwise.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const gchar* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::string dir =
      configured ? configured : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0755);
  const std::string path = free_download_path(dir, suggested ? suggested : "");
  gchar* uri = path.empty() ? nullptr : g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // A file that appears meanwhile under the chosen name fails the download rather
  // than being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<WindowState*>(data)->view = nullptr;
  gtk_main_quit();
}

}  // namespace

void run_window(const WindowOptions& look, const WindowHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");

  WindowState state;
  state.call = &hooks.call;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::qorl", G_CALLBACK(on_message), &state);
  webkit_user_content_manager_register_script_message_handler(ucm, "qorl");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);  // the view holds it
  state.view = WEBKIT_WEB_VIEW(view);
  // The context is the process's default one, which outlives the window.
  g_signal_connect(webkit_web_view_get_context(state.view), "download-started",
                   G_CALLBACK(on_download_started), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), look.width, look.height);
  GdkGeometry hints{};
  hints.min_width = look.min_width;
  hints.min_height = look.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The desktop entry's icon, for the task bar and window switcher.
  gtk_window_set_icon_name(GTK_WINDOW(window), "qorl");
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &state);
  if (hooks.opened) hooks.opened(window);

  webkit_web_view_load_uri(state.view, look.url.c_str());
  gtk_widget_show_all(window);
  if (!look.notice.empty()) {
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT,
                               GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", look.notice.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }
  gtk_main();

  // Calls still running finish first; their answers find no view and are dropped.
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(state.workers_mutex);
    workers.swap(state.workers);
  }
  for (auto& w : workers) w.thread.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace qorl::platform
