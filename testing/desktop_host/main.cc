// A stand-in for the desktop around the desktop program, on a private session bus: the tray
// host (org.kde.StatusNotifierWatcher), the notification server and the file manager
// (org.freedesktop.FileManager1). It prints one line per thing that arrives:
//
//   ready                                   once all three names are owned
//   item id=<Id> title=<Title> menu=<path>  a tray item registered (its properties)
//   menu <id>=<label>|<id>=<label>…         the item's menu (com.canonical.dbusmenu GetLayout)
//   notify <summary>\t<body>
//   showitems <uri>
//
// and takes commands on its standard input, one a line: "click <label>" sends the menu
// item with that label a "clicked" event, "secondary" calls the item's SecondaryActivate,
// "menu" reads the menu again, and the item's properties first when they could not be
// read before.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The session bus connection, set once in main before the loop starts and used by every call to
// the tray item.
GDBusConnection* bus = nullptr;
// Where the last registered item lives. An empty itemService means nothing has registered yet, and
// an empty menuPath means the Menu property has not been read. These and menuIds are touched only
// by callbacks on the main loop, never by the input thread, so they need no lock.
std::string itemService, itemPath, menuPath;
// Rebuilt by each successful readMenu. If two entries share a label, the later id wins.
std::map<std::string, int> menuIds;  // label -> id
int owned = 0;

// A program whose main loop is busy starting its web view answers late; a call that gave
// up early would leave the item unread.
constexpr int kCallMs = 30000;

// Flushes each line, because a pipe is fully buffered and a reader waiting for one line would
// otherwise not see it.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Asks the item for one property and blocks the main loop until the reply or kCallMs. A failed
// call and a value of another type both give "", so callers cannot tell these from an empty
// property.
std::string stringProperty(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, itemService.c_str(), itemPath.c_str(), "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (!r) return "";
  GVariant* v;
  g_variant_get(r, "(v)", &v);
  std::string out;
  // Id and Title are plain strings, while Menu may come as an object path; g_variant_get_string
  // reads both.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Fetches the whole tree (parent 0, depth -1, no property filter) but lists only the top level.
// Entries 1 "Open" and 2 "Quit" print as "menu 1=Open|2=Quit". When the call fails, menuIds keeps
// the labels of the previous read.
void readMenu() {
  GVariant* r = g_dbus_connection_call_sync(
      bus, itemService.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  if (!r) {
    say("menu-error");
    return;
  }
  // Child 0 of the reply is the layout's revision number; the root node is child 1.
  GVariant* layout = g_variant_get_child_value(r, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::string line = "menu ";
  menuIds.clear();
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each one must be unboxed before its fields can be
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id;
    GVariant* props;
    GVariant* sub;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    const gchar* label = nullptr;
    // The "&s" format borrows the text from props, so it is copied into l before props is
    // released. An entry without a label, such as a separator, leaves the pointer null and is
    // listed as "<id>=".
    g_variant_lookup(props, "label", "&s", &label);
    std::string l = label ? label : "";
    menuIds[l] = id;
    if (i) line += "|";
    line += std::to_string(id) + "=" + l;
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  say(line);
}

// Stores the Menu path first, since readMenu and the click command both depend on it. If it stays
// empty, the "menu" command comes back here to try again.
void inspectItem() {
  menuPath = stringProperty("Menu");
  say("item id=" + stringProperty("Id") + " title=" + stringProperty("Title") + " menu=" + menuPath);
  if (!menuPath.empty()) readMenu();
}

// main picks the interfaces out of this by position (0, 1, 2), so their order must match the paths
// there. GIO also checks incoming arguments against these signatures before onCall runs, which
// lets onCall unpack them without checks of its own.
const char* kXml = R"(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
 </interface>
 <interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
 </interface>
</node>)";

// Handles the methods of all three interfaces and tells them apart by method name alone, so a name
// may not mean two things. Each branch must answer inv exactly once, because returning a value
// also gives up the invocation.
void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const gchar* arg;
    g_variant_get(params, "(&s)", &arg);
    std::string a = arg;
    // Items register with either an object path or a bus name. For "/a/b" the service is the
    // caller's own connection name and the path is "/a/b"; for "org.x.Item" that name is the
    // service and the path is the conventional one. A later registration replaces the earlier
    // item.
    itemService = a[0] == '/' ? sender : a;
    itemPath = a[0] == '/' ? a : "/StatusNotifierItem";
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Read the item after answering: it may wait for the answer before it serves.
    g_idle_add([](gpointer) -> gboolean { inspectItem(); return G_SOURCE_REMOVE; }, nullptr);
    return;
  }
  if (m == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The strings are borrowed from params and need no freeing; the null pointers skip the
    // actions, hints and timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
    say(std::string("notify ") + summary + "\t" + body);
    // Ids start at 1 because the notification specification does not allow a server to return 0.
    static guint32 next = 1;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next++));
    return;
  }
  if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    return;
  }
  if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "desktop_host", "tembra", "1", "1.2"));
    return;
  }
  if (m == "ShowItems" || m == "ShowFolders") {
    GVariant* uris = g_variant_get_child_value(params, 0);
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      GVariant* u = g_variant_get_child_value(uris, i);
      say((m == "ShowItems" ? "showitems " : "showfolders ") + std::string(g_variant_get_string(u, nullptr)));
      g_variant_unref(u);
    }
    g_variant_unref(uris);
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // CloseNotification ends up here: it declares no output, so an empty reply fits.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
  std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // What is left is the list of registered items, written as service and path joined, such as
  // ":1.5/StatusNotifierItem". Before a registration the list is empty.
  std::string full = itemService.empty() ? "" : itemService + itemPath;
  const gchar* items[] = {full.c_str(), nullptr};
  return g_variant_new_strv(items, full.empty() ? 0 : 1);
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  // main asks for three names, so the third callback means that all are held. This count must
  // change along with that list.
  if (++owned == 3) say("ready");
}

// GIO also calls this when a name already has another owner at the start, so a taken name ends the
// program instead of leaving its reader waiting for "ready".
void onNameLost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "desktop_host: cannot own %s\n", name);
  std::exit(1);
}

// Commands from the test, carried to the main loop.
gboolean runCommand(gpointer data) {
  // Takes over the string allocated by the input thread and deletes it at the end; G_SOURCE_REMOVE
  // keeps the callback from running again on the freed string.
  auto* cmd = static_cast<std::string*>(data);
  if (cmd->rfind("click ", 0) == 0) {
    // "click Quit" looks up "Quit", which must match exactly a label from the last menu read.
    auto it = menuIds.find(cmd->substr(6));
    if (it == menuIds.end()) {
      say("no-such-item " + cmd->substr(6));
    } else {
      // The call waits for the program's reply, so "clicked" is printed only once the event has
      // been answered.
      GVariant* r = g_dbus_connection_call_sync(
          bus, itemService.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kCallMs, nullptr, nullptr);
      say(r ? "clicked " + it->first : "click-failed " + it->first);
      if (r) g_variant_unref(r);
    }
  } else if (*cmd == "secondary") {
    GVariant* r = g_dbus_connection_call_sync(bus, itemService.c_str(), itemPath.c_str(), "org.kde.StatusNotifierItem",
                                              "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    say(r ? "secondary-sent" : "secondary-failed");
    if (r) g_variant_unref(r);
  } else if (*cmd == "menu") {
    if (itemService.empty()) say("no-item");
    else if (menuPath.empty()) inspectItem();  // the first read of its properties failed
    else readMenu();
  }
  delete cmd;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "desktop_host: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
  static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
  // The objects are exported before the names are requested, so a client that sees a name appear
  // can call its object at once.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[1], &vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[2], &vtable, nullptr, nullptr, nullptr);
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications", "org.freedesktop.FileManager1"})
    g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, onNameAcquired, onNameLost, nullptr, nullptr);
  // Reading blocks, so it has its own thread. g_idle_add may be called from any thread and hands
  // each line to the main loop, where commands run one at a time in the order they came.
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) g_idle_add(runCommand, new std::string(line));
    std::exit(0);  // the test has gone
  }).detach();
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
