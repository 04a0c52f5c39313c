// Preloaded into the desktop program, this plays the indicator library's lost race: the
// library's proxy to the tray host is never made, as when the host is seen before the
// session bus has reached the library, so the library never registers its item.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* iface, GCancellable* cancellable,
                                 GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                        const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (iface != nullptr && std::strcmp(iface, "org.kde.StatusNotifierWatcher") == 0) return;
  real(connection, flags, info, name, path, iface, cancellable, callback, data);
}
