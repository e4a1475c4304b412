/*
 * Puts an icon with a menu on the desktop by answering D-Bus calls on the session bus.
 * Tray::create connects, exports the object, builds the menu and then starts watching for the
 * panel's watcher; from there the main loop drives the code. The watch handlers switch between
 * registering with a panel and showing a GtkStatusIcon, while panel calls and menu choices end in
 * the two Callbacks. Icon, title and description live in Impl and are read when a panel asks for
 * them, so a change is stored first and announced by signal afterwards.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Goes both to the dbusmenu server and into the Menu property; the two must agree or a panel looks
// for the menu in the wrong place.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this description before they reach the handlers. A property added
// here also needs a branch in on_get_property, and the item interface must stay the first one,
// since create registers interfaces[0].
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon as the item protocol carries it: one image of 32-bit ARGB pixels in network byte order.
GVariant* pixmap_variant(const RgbaImage* image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // Without an image the array stays empty but keeps its type, which is what the overlay,
  // attention and tooltip pixmaps need.
  if (image != nullptr && image->width > 0 && image->height > 0) {
    std::vector<std::uint8_t> argb(image->pixels.size());
    // Moves alpha from last to first: the bytes 10, 20, 30, 255 become 255, 10, 20, 30. The i + 3
    // bound keeps an incomplete last pixel from being read past its end.
    for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
      argb[i] = image->pixels[i + 3];
      argb[i + 1] = image->pixels[i];
      argb[i + 2] = image->pixels[i + 1];
      argb[i + 3] = image->pixels[i + 2];
    }
    // The fixed array copies the bytes, so argb may go out of scope. The "@" takes that ready-made
    // variant as it is.
    g_variant_builder_add(&builder, "(ii@ay)", image->width, image->height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// Holds everything the callbacks need. Its address is the user data of the D-Bus object, the name
// watch and the GTK signals, so it must stay in one place on the heap until the destructor has
// disconnected them.
struct Tray::Impl {
  std::string id;
  std::string title;
  Callbacks callbacks;
  fs::path icon_file;
  RgbaImage icon;
  std::string description;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // For both this and watch, 0 means not set up, and the destructor then skips them.
  guint registration = 0;
  guint watch = 0;
  // Ends a registration call still in flight when the tray goes away.
  GCancellable* cancellable = g_cancellable_new();

  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  // Each entry keeps the reference from its creation, which the destructor drops; the root menu
  // item holds its own.
  std::vector<DbusmenuMenuitem*> menu_entries;
  // The same menu as a GTK menu, popped up when a panel asks the item to show it itself.
  GtkWidget* popup = nullptr;
  // Borrowed pointers, in the order of menu_entries: the popup owns these widgets and they go when
  // it is destroyed.
  std::vector<GtkWidget*> popup_items;
  // While no panel takes items: an icon in the older notification area, where there is one.
  GtkStatusIcon* status_icon = nullptr;

  // Also runs on a half-built Impl when create fails, hence the null and zero checks. The watch
  // and the object are removed before the data their handlers use, and the bus reference goes last
  // because unregistering still needs the connection.
  ~Impl() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    for (DbusmenuMenuitem* entry : menu_entries) {
      // Something else may still hold the entry, so the handler pointing at this Impl has to go
      // before our reference does.
      g_signal_handlers_disconnect_by_data(entry, this);
      g_object_unref(entry);
    }
    use_status_icon(false);
    if (popup != nullptr) {
      gtk_widget_destroy(popup);
      g_object_unref(popup);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }

  // Fills both menus in one pass from the same list, so they have the same order, labels and ids.
  // Called once per Impl, since it overwrites the pointers without releasing earlier ones.
  void build_menus(const std::vector<TrayMenuItem>& items) {
    menu_server = dbusmenu_server_new(kMenuPath);
    menu_root = dbusmenu_menuitem_new();
    popup = gtk_menu_new();
    // Takes a reference of our own, so the pointer stays valid until the destructor destroys the
    // menu and drops it.
    g_object_ref_sink(popup);
    for (const auto& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
      // The id is copied because the list need not outlive this call; g_free releases the copy
      // together with the entry. The same data key is used on the popup's widgets and read back in
      // chosen and set_menu_labels.
      g_object_set_data_full(G_OBJECT(entry), "tavrin-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_menu_entry), this);
      dbusmenu_menuitem_child_append(menu_root, entry);
      menu_entries.push_back(entry);

      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(widget), "tavrin-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_popup_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
      gtk_widget_show(widget);
      popup_items.push_back(widget);
    }
    // Set after the loop, so the server gets a root that already has all its entries.
    dbusmenu_server_set_root(menu_server, menu_root);
  }

  // Both menus end here, which works because either kind of item is a GObject carrying its id
  // under the same key.
  void chosen(gpointer item) {
    const char* chosen_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavrin-id"));
    if (chosen_id != nullptr && callbacks.on_menu_item) callbacks.on_menu_item(chosen_id);
  }
  static void on_menu_entry(DbusmenuMenuitem* entry, guint, gpointer data) { static_cast<Impl*>(data)->chosen(entry); }
  static void on_popup_item(GtkMenuItem* item, gpointer data) { static_cast<Impl*>(data)->chosen(item); }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string_view name = method;
    // Answered first: the panel must not wait for what the click does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      if (impl->callbacks.on_activate) impl->callbacks.on_activate();
    } else if (name == "ContextMenu") {
      // At the point the panel names, in screen coordinates. The click happened in the panel's
      // process, so the menu gets a stand-in for it: the pointer's right button, now.
      GdkRectangle point{0, 0, 1, 1};
      // GDBus has already checked the arguments against kItemXml, so they are two integers here.
      g_variant_get(parameters, "(ii)", &point.x, &point.y);
      GdkWindow* root = gdk_get_default_root_window();
      GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
      // gdk_event_free drops a reference to the event's window, so the event must be given one of
      // its own.
      click->button.window = GDK_WINDOW(g_object_ref(root));
      click->button.button = 3;
      click->button.time = GDK_CURRENT_TIME;
      click->button.x_root = point.x;
      click->button.y_root = point.y;
      // GTK looks in the event for the device to grab while the menu is open.
      gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
      // Joins the menu's top left corner to that of the 1x1 rectangle: for a call with 1800, 30
      // the menu starts at 1800, 30, and GTK may shift it to fit the monitor.
      gtk_menu_popup_at_rect(GTK_MENU(impl->popup), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
      gdk_event_free(click);
    }
    // SecondaryActivate (a middle click) and Scroll do nothing.
  }

  // Returns a floating variant that GDBus takes over, or null with error set. Values are read from
  // Impl on each call, so nothing has to be pushed when they change.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string(impl->id.c_str());
    if (name == "Title") return g_variant_new_string(impl->title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // A full file path rather than a name from an icon theme; IconPixmap offers the same picture
    // as pixels.
    if (name == "IconName") return g_variant_new_string(impl->icon_file.c_str());
    if (name == "IconPixmap") return pixmap_variant(&impl->icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmap_variant(nullptr);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // The four parts are icon name, icon pixmaps, title and text. The title keeps its value from
    // create, while the text follows set_icon.
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(nullptr), impl->title.c_str(),
                           impl->description.c_str());
    }
    // Tells the panel that the item has an action of its own besides the menu, so a left click
    // should call Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Reached for a property that kItemXml declares but no branch above answers; GDBus turns away
    // undeclared ones itself.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void use_status_icon(bool on) {
    // Asking for the state already in force does nothing, so the watch handlers and the destructor
    // can call this without checking first.
    if (on && status_icon == nullptr) {
      status_icon = gtk_status_icon_new_from_file(icon_file.c_str());
      gtk_status_icon_set_tooltip_text(status_icon, description.c_str());
      g_signal_connect(status_icon, "activate", G_CALLBACK(&Impl::on_status_icon_activate), this);
      g_signal_connect(status_icon, "popup-menu", G_CALLBACK(&Impl::on_status_icon_menu), this);
    } else if (!on && status_icon != nullptr) {
      g_signal_handlers_disconnect_by_data(status_icon, this);
      g_object_unref(status_icon);
      status_icon = nullptr;
    }
  }
  void update_status_icon() {
    // With a panel in charge there is nothing to update; an icon created later reads the current
    // file and description.
    if (status_icon == nullptr) return;
    gtk_status_icon_set_from_file(status_icon, icon_file.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, description.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  static void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->callbacks.on_activate) impl->callbacks.on_activate();
  }
  static void on_status_icon_menu(GtkStatusIcon*, guint, guint, gpointer data) {
    // With a null event GTK uses the one it is handling now, so the button and time passed to the
    // signal are not needed.
    gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(data)->popup), nullptr);
  }

  // No watcher (at start, or the panel went away): the notification-area icon stands in.
  static void on_no_watcher(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->use_status_icon(true);
  }

  // A watcher appeared (at start or later): tell it about the item.
  static void on_watcher(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->use_status_icon(false);
    // Sent to the unique name of the watcher that has just appeared, so a successor cannot receive
    // it by mistake. The argument is our own unique name, and the watcher finds the item there at
    // the standard path.
    g_dbus_connection_call(
        connection, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        impl->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
          // Gets no pointer to Impl, because a cancelled call still finishes here after the
          // destructor has run. That case is expected and is not logged.
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              core::logger("vund_lib::shell")->warn("the panel refused the tray icon error={}", error->message);
            }
            g_error_free(error);
          }
        },
        nullptr);
  }

  // The null destination broadcasts to whoever listens. The parameters are null too, so this suits
  // the signals without arguments and not NewStatus, which carries a string.
  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

core::Result<std::unique_ptr<Tray>> Tray::create(std::string_view id, std::string_view title,
                                                 std::vector<TrayMenuItem> menu, Callbacks callbacks,
                                                 const fs::path& icon_file, const RgbaImage& icon) {
  auto impl = std::make_unique<Impl>();
  impl->id = id;
  impl->title = title;
  impl->description = title;
  impl->callbacks = std::move(callbacks);
  impl->icon_file = icon_file;
  impl->icon = icon;
  // Takes ownership of error and frees it once its message has been copied into the text.
  auto failure = [](std::string_view what, GError* error) {
    std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return core::AppError::other("tray", text);
  };
  GError* error = nullptr;
  // Each early return from here on destroys impl, whose destructor releases what was set up so
  // far.
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) return failure("cannot reach the session bus for the tray icon", error);
  impl->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (impl->node == nullptr) return failure("cannot describe the tray icon", error);
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
  // The raw pointer stays valid after the return, because moving the unique_ptr into the Tray does
  // not move the Impl.
  impl->registration = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0], &vtable,
                                                         impl.get(), nullptr, &error);
  if (impl->registration == 0) return failure("cannot export the tray icon", error);
  impl->build_menus(menu);
  // Last, so that the object and the menu exist before a panel hears of them. One of the two
  // handlers soon runs from the main loop, depending on whether a watcher is there, and that
  // decides which icon is shown first.
  impl->watch = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_watcher, &Impl::on_no_watcher, impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// The fields must be stored before the signals go out, because a panel answers a signal by reading
// the properties again. NewToolTip is needed as well, since the description is part of ToolTip.
void Tray::set_icon(const fs::path& icon_file, const RgbaImage& icon, std::string_view description) {
  impl_->icon_file = icon_file;
  impl_->icon = icon;
  impl_->description = description;
  impl_->update_status_icon();
  impl_->emit("NewIcon");
  impl_->emit("NewToolTip");
}

// Changes the label in both menus, so that they stay alike whichever one a panel shows. It cannot
// add, remove or reorder items.
void Tray::set_menu_labels(const std::vector<TrayMenuItem>& items) {
  auto id_of = [](gpointer object) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(object), "tavrin-id"));
    return std::string_view(id != nullptr ? id : "");
  };
  for (const auto& item : items) {
    // dbusmenu sends the changed property to the panels itself.
    for (DbusmenuMenuitem* entry : impl_->menu_entries) {
      if (id_of(entry) == item.id) dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
    }
    for (GtkWidget* widget : impl_->popup_items) {
      if (id_of(widget) == item.id) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.label.c_str());
    }
  }
}

std::vector<std::string> Tray::menu_labels() const {
  std::vector<std::string> labels;
  // Reading the popup alone is enough, since build_menus and set_menu_labels give both menus the
  // same labels.
  for (GtkWidget* item : impl_->popup_items) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  return labels;
}

}  // namespace tavrin::shell
