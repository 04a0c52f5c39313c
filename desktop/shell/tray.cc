// The tray item, a StatusNotifierItem through the Ayatana indicator library: the icon is a
// file in a theme folder of our own, the tooltip is the item's title, and the menu is a
// GTK menu that the library exports over the session bus.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "base/fs.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_internal.h"

namespace desktop::shell {

namespace {

struct Tray {
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  std::string path;  // where the indicator exports its item
  std::function<void(const std::string&)> onMenu;
};

Tray* tray = nullptr;  // one per process, lives as long as it

void onItem(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tembra-id"));
  if (tray && id) tray->onMenu(id);
}

bool hostOnBus(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// The indicator library watches for the tray host and fetches the session bus, each
// through a thread of GLib's; on a busy machine the host can be seen first, and the
// library, which then has no bus in hand, drops its answer to the host and never
// registers the item (GLib prints a critical from g_dbus_proxy_new). The item itself is
// exported all the same, so an item still unregistered a few seconds after its creation,
// with a host on the bus, is registered here by its path.
gboolean registerIfLost(gpointer) {
  gboolean connected = FALSE;
  g_object_get(tray->indicator, "connected", &connected, nullptr);
  if (connected || !tray->bus || !hostOnBus(tray->bus)) return G_SOURCE_REMOVE;
  g_printerr("[tray] the item has not reached the tray host; registering it by its path\n");
  g_dbus_connection_call(
      tray->bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
      "RegisterStatusNotifierItem", g_variant_new("(s)", tray->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      [](GObject* bus, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
        if (r) g_variant_unref(r);
        if (err) g_printerr("[tray] the tray host refused the item: %s\n", err->message);
        g_clear_error(&err);
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

// The library's own name for the item's path: the id with every character that a path
// element cannot hold made '_'.
std::string itemPath(const std::string& id) {
  std::string element = id;
  for (char& c : element) {
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  }
  return "/org/ayatana/NotificationItem/" + element;
}

}  // namespace

base::Result<void> CreateTray(const std::string& id, const std::string& iconPng, const std::string& tooltip,
                              const std::vector<MenuItem>& items, const std::string& secondaryTarget,
                              std::function<void(const std::string& id)> onMenu) {
  GdkPixbuf* pix = internal::DecodePng(iconPng);
  if (!pix) return base::Error("no icon");
  g_object_unref(pix);
  // The indicator names its icon; the host finds the file in the theme folder given.
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime ? runtime : g_get_tmp_dir()) + "/tembramesh-tray-" + id;
  if (auto ok = base::fs::MkdirAll(dir); !ok) return ok.error().wrap("tray icon");
  if (auto ok = base::fs::WriteAtomic(dir + "/tembramesh.png", iconPng, 0644); !ok) return ok.error().wrap("tray icon");

  // The indicator fetches the session bus and watches for the tray host, both on their own;
  // when the host's answer comes in before the bus has been handed to the indicator, it
  // never registers, and the item is lost for the program's life. With the bus already
  // open the hand-over is an idle call, queued before any answer from the bus can come.
  // Without a session bus there is no tray host either; the program goes on without one.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_printerr("[tray] no session bus: %s\n", err ? err->message : "no error given");
    g_clear_error(&err);
  }
  tray = new Tray{bus, nullptr, itemPath(id), std::move(onMenu)};
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* secondary = nullptr;
  for (const auto& it : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(it.text.c_str());
    g_object_set_data_full(G_OBJECT(mi), "tembra-id", g_strdup(it.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(onItem), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    gtk_widget_show(mi);
    if (it.id == secondaryTarget) secondary = mi;
  }
  tray->indicator = app_indicator_new(id.c_str(), "tembramesh", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(tray->indicator, dir.c_str());
  app_indicator_set_icon_full(tray->indicator, "tembramesh", tooltip.c_str());
  app_indicator_set_title(tray->indicator, tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  if (secondary) app_indicator_set_secondary_activate_target(tray->indicator, secondary);
  // Whether the item reached a tray host, in the program's output: without it a missing
  // icon says nothing of why.
  g_signal_connect(tray->indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                     g_printerr("[tray] %s the tray host\n", connected ? "registered with" : "lost");
                   }),
                   nullptr);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (bus) g_timeout_add_seconds(5, registerIfLost, nullptr);
  return {};
}

}  // namespace desktop::shell
