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
  std::function<void(const std::string&)> onMenu;
};

Tray* tray = nullptr;  // one per process, lives as long as it

void onItem(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tembra-id"));
  if (tray && id) tray->onMenu(id);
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
  tray = new Tray{bus, nullptr, std::move(onMenu)};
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
  return {};
}

}  // namespace desktop::shell
