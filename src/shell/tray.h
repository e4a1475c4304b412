// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over dbusmenu.
//
// The item lives at /StatusNotifierItem on the process's session-bus connection and is registered
// with the org.kde.StatusNotifierWatcher whenever one appears (a panel that starts or restarts
// later still finds it). A panel calls Activate on a left click: that runs `on_activate` and opens
// no menu. A right click shows the menu: the panel reads it over dbusmenu (/MenuBar) and reports
// the chosen item, or asks the item with ContextMenu to pop the same menu up itself.
// While no watcher is on the bus the icon goes into the older (XEmbed) notification area instead,
// where a left click runs `on_activate` and a right click pops the menu up.
//
// Thread contract: UI thread only (D-Bus calls are dispatched on the default main context).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/badge.h"

namespace tavrin::shell {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

class Tray {
 public:
  struct Callbacks {
    std::function<void()> on_activate;
    std::function<void(std::string_view id)> on_menu_item;
  };

  // Exports the item with its menu and icon. Fails when the session bus cannot be reached or the
  // object cannot be exported.
  static core::Result<std::unique_ptr<Tray>> create(std::string_view id, std::string_view title,
                                                    std::vector<TrayMenuItem> menu, Callbacks callbacks,
                                                    const std::filesystem::path& icon_file, const RgbaImage& icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows another image (the same picture as a file for panels that load the icon by its name);
  // `description` becomes the tooltip.
  void set_icon(const std::filesystem::path& icon_file, const RgbaImage& icon, std::string_view description);

  // The menu's labels, in order.
  std::vector<std::string> menu_labels() const;
  // Relabels the items whose id is listed (other items and ids unknown to the menu are left
  // alone); panels showing the menu are told of the change.
  void set_menu_labels(const std::vector<TrayMenuItem>& items);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::shell
