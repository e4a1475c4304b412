/*
 * Plays the watcher side of the tray protocol on a private bus connection and then drives the
 * registered item as a client. The constructor exports the watcher object and takes its name. An
 * incoming registration fills item_, which supplies the destination of every later request.
 * Clicks, property reads and menu requests go through call(), which starts an asynchronous D-Bus
 * call and spins the main loop until the answer arrives. Wait for an item before using any of
 * them.
 */
#include "support/status_notifier_panel.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include "support/harness.h"
#include "support/main_loop.h"

namespace tavrin::testing {

namespace {

// GDBus checks incoming calls against this description, so the handlers below see only members
// declared here, with arguments of the declared types. A new method or property needs an entry
// here as well as a branch in the handler.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

StatusNotifierPanel::StatusNotifierPanel(const std::string& bus_address) {
  GError* error = nullptr;
  // The message-bus flag makes GDBus send the initial Hello, which gives this connection its
  // unique name; owning a name and calling other peers depend on it.
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) harness_failure("status notifier panel", error->message);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (node == nullptr) harness_failure("status notifier panel", error->message);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* panel = static_cast<StatusNotifierPanel*>(data);
        // A later registration overwrites the earlier one, so item_ holds the latest item.
        // RegisterStatusNotifierHost changes nothing and just gets the empty reply below.
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          // The "&s" format lends a pointer into parameters, so the text must be copied into item_
          // before the handler returns.
          g_variant_get(parameters, "(&s)", &service);
          // An item names either its object path (on the caller's connection) or its bus name (the
          // object then sits at the protocol's usual path).
          if (service[0] == '/') {
            // With sender ":1.42" and service "/org/example/Tray", item_ becomes that pair, and
            // later calls go straight to the caller's unique name.
            panel->item_ = {sender, service};
          } else {
            panel->item_ = {service, "/StatusNotifierItem"};
          }
        }
        // Both declared methods have no out arguments, so a null value stands for the empty tuple.
        // Without this reply the registering side would wait until its own time-out.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer data) -> GVariant* {
        auto* panel = static_cast<StatusNotifierPanel*>(data);
        std::string_view name = property;
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        // The one declared property left is RegisteredStatusNotifierItems. It is an empty array
        // before registration; afterwards it holds bus name and path joined, such as
        // ":1.42/StatusNotifierItem".
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (panel->item_) {
          g_variant_builder_add(&items, "s", (panel->item_->first + panel->item_->second).c_str());
        }
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, so whoever sees the watcher's name appear
  // can already call it. The `this` pointer given to the handlers stays in use until the
  // destructor unregisters the object.
  registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                    &vtable, this, nullptr, &error);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go now.
  g_dbus_node_info_unref(node);
  if (registration_ == 0) harness_failure("status notifier panel", error->message);

  owner_id_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<StatusNotifierPanel*>(data)->owned_ = true; },
      nullptr, this, nullptr);
  // The name-acquired callback is delivered through the main context, so owned_ can only turn true
  // while the loop runs.
  if (!run_main_loop_until([&] { return owned_; }, 10)) harness_failure("status notifier panel", "the watcher's name was not granted");
}

// Gives up the name and the object while the connection still exists, then closes it and drops the
// last step's reference.
StatusNotifierPanel::~StatusNotifierPanel() {
  g_bus_unown_name(owner_id_);
  g_dbus_connection_unregister_object(connection_, registration_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

bool StatusNotifierPanel::wait_for_item(int seconds) {
  // Returns at once when an item is already there, because registration is recorded in item_
  // rather than waited for as an event.
  return run_main_loop_until([&] { return item_.has_value(); }, seconds);
}

// Turns an asynchronous call into a blocking one. A synchronous GDBus call would stall the main
// context, and a tray living in this same process could then never answer. The caller owns the
// returned tuple and must unref it; a floating parameters value is consumed by the call.
GVariant* StatusNotifierPanel::call(const std::string& destination, const std::string& path, const char* interface,
                                    const char* method, GVariant* parameters) {
  // Lives on this stack frame while the callback holds its address, so the function must not
  // return before done is set.
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } outcome;
  g_dbus_connection_call(
      connection_, destination.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (out->reply == nullptr) {
          out->error = error->message;
          g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  // The call itself gives up after 10000 ms, which is less than these 15 seconds, so an unanswered
  // call normally ends as an error in the callback and is reported by the next check.
  if (!run_main_loop_until([&] { return outcome.done; }, 15)) harness_failure("status notifier panel", std::string(method) + " was not answered");
  if (outcome.reply == nullptr) harness_failure("status notifier panel", std::string(method) + " failed: " + outcome.error);
  return outcome.reply;
}

GVariant* StatusNotifierPanel::property_value(const std::string& name) {
  if (!item_) harness_failure("status notifier panel", "no item registered");
  GVariant* reply = call(item_->first, item_->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  GVariant* value = nullptr;
  // Get answers with a tuple holding a variant; this unwraps both layers. The value has its own
  // reference, so it outlives reply and passes to the caller.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string StatusNotifierPanel::menu_path() {
  GVariant* value = property_value("Menu");
  // Reads the raw string, since g_variant_print, as used by item_property, would put quotes around
  // the path.
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return path;
}

std::string StatusNotifierPanel::item_property(const std::string& name) {
  GVariant* value = property_value(name);
  // FALSE leaves out type annotations, so an object path prints as '/Menu' and not as objectpath
  // '/Menu'.
  gchar* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(value);
  return result;
}

void StatusNotifierPanel::left_click() {
  if (!item_) harness_failure("status notifier panel", "no item registered");
  // The reply carries nothing of use, but waiting for it means the item has answered by the time
  // this returns.
  g_variant_unref(call(item_->first, item_->second, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
}

void StatusNotifierPanel::right_click() {
  if (!item_) harness_failure("status notifier panel", "no item registered");
  g_variant_unref(
      call(item_->first, item_->second, "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 0, 0)));
}

std::vector<StatusNotifierPanel::MenuEntry> StatusNotifierPanel::menu() {
  const gchar* no_properties[] = {nullptr};
  // Asks for the children of entry 0, the menu's root, to depth 1, so submenus are not expanded.
  // An empty name list requests all properties.
  GVariant* reply = call(item_->first, menu_path(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, no_properties));
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is (id, properties, children); index 2 picks the children array.
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant because the array's type is av, so it is unboxed before
    // its id and properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    // An entry without a label, such as a separator, stays in the list with an empty one, so
    // positions match the menu. The borrowed text is copied before properties is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

void StatusNotifierPanel::choose(int id) {
  // The id must be one that menu() returned. The int32 is an unused payload and 0u the timestamp;
  // the menu's path is read afresh for each event.
  g_variant_unref(call(item_->first, menu_path(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
}

}  // namespace tavrin::testing
