// A status-notifier watcher and host for the tray test: it owns org.kde.StatusNotifierWatcher on
// the session bus that DBUS_SESSION_BUS_ADDRESS names, as a desktop's panel does, and counts
// itself as the registered host. Each item that registers is printed as one line once its
// properties were read back from it:
//
//   item pid=<pid of the item's connection> service=<bus name><path> id=<Id> status=<Status>
//   title=<Title, its lines joined by |>
//
// (all on one line). "ready" is printed once the name is owned; a lost name ends it with 1.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kIntrospection[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GPtrArray* items;  // "<bus name><path>" of each registered item

typedef struct {
  char* bus;
  char* path;
  guint32 pid;
} Item;

static const char* PropertyText(GVariant* props, const char* name) {
  const char* text = NULL;
  if (!g_variant_lookup(props, name, "&s", &text)) return "";
  return text;
}

static void OnProperties(GObject* source, GAsyncResult* res, gpointer data) {
  Item* item = data;
  GError* error = NULL;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply == NULL) {
    printf("item pid=%u service=%s%s error=%s\n", item->pid, item->bus, item->path, error->message);
    g_error_free(error);
  } else {
    GVariant* props = g_variant_get_child_value(reply, 0);
    // The title's lines (the tray shows one per state) joined, so that an item is one line.
    char* title = g_strdup(PropertyText(props, "Title"));
    g_strdelimit(title, "\n", '|');
    printf("item pid=%u service=%s%s id=%s status=%s title=%s\n", item->pid, item->bus, item->path,
           PropertyText(props, "Id"), PropertyText(props, "Status"), title);
    g_free(title);
    g_variant_unref(props);
    g_variant_unref(reply);
  }
  fflush(stdout);
  g_free(item->bus);
  g_free(item->path);
  g_free(item);
}

static void OnPid(GObject* source, GAsyncResult* res, gpointer data) {
  Item* item = data;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, NULL);
  if (reply != NULL) {
    g_variant_get(reply, "(u)", &item->pid);
    g_variant_unref(reply);
  }
  // The item's properties, read as a host reads them to show it.
  g_dbus_connection_call(
      G_DBUS_CONNECTION(source), item->bus, item->path, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, NULL, OnProperties, item);
}

static void OnCall(GDBusConnection* bus, const char* sender, const char* path,
                   const char* interface, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
  (void)path;
  (void)interface;
  (void)data;
  const char* service = NULL;
  g_variant_get(params, "(&s)", &service);
  if (strcmp(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  // An item names its object path (on the caller's connection) or a bus name of its own.
  Item* item = g_new0(Item, 1);
  if (service[0] == '/') {
    item->bus = g_strdup(sender);
    item->path = g_strdup(service);
  } else {
    item->bus = g_strdup(service);
    item->path = g_strdup("/StatusNotifierItem");
  }
  char* key = g_strconcat(item->bus, item->path, NULL);
  g_ptr_array_add(items, key);
  g_dbus_method_invocation_return_value(invocation, NULL);
  g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                g_variant_new("(s)", key), NULL);
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                         g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, NULL, OnPid, item);
}

static GVariant* OnGet(GDBusConnection* bus, const char* sender, const char* path,
                       const char* interface, const char* name, GError** error, gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)interface;
  (void)error;
  (void)data;
  if (strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&b, "s", items->pdata[i]);
    return g_variant_builder_end(&b);
  }
  if (strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

static const GDBusInterfaceVTable kVtable = {OnCall, OnGet, NULL, {0}};

static void OnBus(GDBusConnection* bus, const char* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  GError* error = NULL;
  if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                        &kVtable, NULL, NULL, &error) == 0) {
    fprintf(stderr, "sni_watcher: %s\n", error->message);
    exit(1);
  }
}

static void OnName(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void OnNameLost(GDBusConnection* bus, const char* name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "sni_watcher: lost or could not own %s\n", name);
  exit(1);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, OnBus, OnName, OnNameLost, info, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
