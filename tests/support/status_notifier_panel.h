// A desktop panel that shows tray icons, played on a session bus for tests. It owns
// org.kde.StatusNotifierWatcher, records the item that registers, and clicks it as a panel does:
// Activate for a left click, ContextMenu for a right click when the item is to show its menu
// itself, and the item's exported menu (dbusmenu GetLayout, then Event "clicked") when the panel
// draws the menu.
//
// Thread contract: the thread that runs the default main context (the UI thread of the process
// under test). Every call that waits runs that context meanwhile, so a tray in the same process
// answers; the panel has a bus connection of its own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace tavrin::testing {

class StatusNotifierPanel {
 public:
  // Connects to the bus at `bus_address` and waits until it owns the watcher's name.
  explicit StatusNotifierPanel(const std::string& bus_address);
  ~StatusNotifierPanel();
  StatusNotifierPanel(const StatusNotifierPanel&) = delete;
  StatusNotifierPanel& operator=(const StatusNotifierPanel&) = delete;

  // Waits until an item has registered; false when none did within `seconds`.
  bool wait_for_item(int seconds = 10);
  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() const { return item_; }

  // A property of the item, as GVariant text ("'Tavrin'", "false", …).
  std::string item_property(const std::string& name);

  // Activate(0, 0) and ContextMenu(0, 0).
  void left_click();
  void right_click();

  struct MenuEntry {
    int id = 0;
    std::string label;
    bool operator==(const MenuEntry&) const = default;
  };
  // The top level of the item's menu (from its Menu property), in order.
  std::vector<MenuEntry> menu();
  // Sends the "clicked" event of a menu entry.
  void choose(int id);

 private:
  // Calls a method and waits for its answer (aborts the test process on failure or time-out).
  GVariant* call(const std::string& destination, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters);

  GVariant* property_value(const std::string& name);
  std::string menu_path();

  GDBusConnection* connection_ = nullptr;
  unsigned owner_id_ = 0;
  bool owned_ = false;
  unsigned registration_ = 0;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace tavrin::testing
