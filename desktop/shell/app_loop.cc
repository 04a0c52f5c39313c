// The main loop, posting work to it, and what the system offers the program besides the
// window: languages, the default icon, notifications, the default handler, the file manager
// and the download folder.
#include <execinfo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "desktop/shell/shell.h"
#include "desktop/shell/shell_internal.h"

namespace desktop::shell {

namespace {

std::atomic<int> exitCode{0};
std::atomic<bool> exiting{false};

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string gerror(GError* e, const char* fallback) {
  std::string s = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return s;
}

}  // namespace

namespace {

// A GLib critical is a caller's programming error, and its message names no caller; with
// the stack after it, one that shows only now and then can be found from the log.
void criticalWithStack(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

base::Result<void> InitToolkit() {
  g_set_prgname("tembramesh");  // the window class the desktop entry names
  for (const char* domain : {"GLib", "GLib-GObject", "GLib-GIO", "Gtk"}) {
    g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      criticalWithStack, nullptr);
  }
  // GTK writes its own warning when the display cannot be opened; the caller's message
  // is the one that counts.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return base::Error(std::string("cannot open display: ") + (display ? display : ""));
  }
  return {};
}

int RunLoop() {
  if (!exiting.load()) gtk_main();
  return exitCode.load();
}

void Exit(int code) {
  if (exiting.exchange(true)) return;
  exitCode.store(code);
  Post([] {
    internal::SaveGeometries();
    gtk_main_quit();
  });
}

void Post(std::function<void()> fn) {
  auto* posted = new std::function<void()>(std::move(fn));
  // Invoking on the default context runs the function on the calling thread whenever no
  // loop holds the context, before the loop starts or once it has quit: a worker thread
  // would then drive GTK and the web view itself, which WebKit ends with abort(). Only the
  // loop's own thread, the process's first, may run it at once.
  if (::gettid() == ::getpid()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runPosted, posted, freePosted);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, posted, freePosted);
  }
}

std::vector<std::string> LanguageNames() {
  std::vector<std::string> out;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) out.emplace_back(*n);
  return out;
}

bool SetDefaultIcon(const std::string& png) {
  GdkPixbuf* pix = internal::DecodePng(png);
  if (!pix) return false;
  gtk_window_set_default_icon(pix);
  g_object_unref(pix);
  return true;
}

GdkPixbuf* internal::DecodePng(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

namespace {

base::Result<GVariant*> callSession(const char* name, const char* path, const char* iface, const char* method,
                                    GVariant* args) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return base::Error(gerror(err, "no session bus"));
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) return base::Error(gerror(err, "call failed"));
  return reply;
}

}  // namespace

base::Result<void> Notify(const std::string& appName, const std::string& title, const std::optional<std::string>& body) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", title.c_str(),
                                 body ? body->c_str() : "", &actions, &hints, -1);
  auto reply = callSession("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args);
  if (!reply) return reply.error();
  g_variant_unref(*reply);
  return {};
}

base::Result<void> OpenUri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return base::Error(gerror(err, "cannot open"));
  return {};
}

base::Result<void> ShowItem(const std::string& absolutePath) {
  gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
  if (!uri) return base::Error("not a file path");
  const gchar* uris[] = {uri, nullptr};
  GVariant* args = g_variant_new("(^ass)", uris, "");
  g_free(uri);
  auto reply = callSession("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", args);
  if (!reply) return reply.error();
  g_variant_unref(*reply);
  return {};
}

std::optional<std::string> DownloadDir() {
  // GLib reads user-dirs.dirs once; a folder it does not know is no folder.
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::string(dir);
}

}  // namespace desktop::shell
