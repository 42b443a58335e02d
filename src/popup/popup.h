#pragma once
// Native popup menus for the player page: the page's description of a menu, the entries
// built from it within fixed limits, the one-menu-at-a-time gate, and the command's flow
// from the gate to its answer. The toolkit is reached only through PopupHost.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "framework/menu.h"
#include "framework/result.h"

namespace orvo_desktop::popup {

inline constexpr std::string_view kPopupPrefix = "orvo-popup-";
inline constexpr std::size_t kMaxDepth = 3;     // levels 0 to 3 are built
inline constexpr std::size_t kMaxEntries = 60;  // a level, separators included
inline constexpr std::size_t kMaxLabel = 120;   // Unicode scalar values

enum class Kind { Normal, Separator, Checkbox, Radio, Share };

// One entry as the page sends it; every field is optional.
struct Item {
  std::optional<Kind> type;
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<bool> enabled;
  std::optional<bool> checked;
  std::optional<std::string> url;
  std::optional<std::vector<Item>> submenu;
};

struct Position {
  double x = 0;
  double y = 0;
};

struct PopupArgs {
  std::vector<Item> items;
  std::optional<Position> at;
};

// Reads `items` (required) and `at` (optional, null: at the pointer) from the command's
// argument text. A member given twice, a member of the wrong kind, an unknown `type` or an
// array form that is not seven elements long fails through `invalid`, naming the argument.
using InvalidArgument = std::function<framework::Failure(const char* key, const std::string& why)>;
framework::Result<PopupArgs> read_popup_args(std::string_view args_text,
                                             const InvalidArgument& invalid);

// What choosing an entry of the shown menu means; the index in the list is the number in
// the entry's id.
struct PopupAction {
  enum class Kind { Id, Url } kind = Kind::Id;
  std::optional<std::string> text;  // Id: the entry's id (may be none); Url: the link
};

// Builds the entries for one level of the tree within the limits, appending the action of
// each clickable entry to `actions` and numbering it by its place there.
framework::Result<std::vector<framework::MenuItemPtr>> build_popup_items(
    const std::vector<Item>& items, std::size_t depth, std::vector<PopupAction>& actions);

// The application's popup state: one permit for the open menu, and the entry chosen in it.
class Popup {
 public:
  // Takes the permit without waiting; false when a menu is open.
  bool try_take() { return gate_.try_acquire(); }
  void give_back() { gate_.release(); }

  void choose(std::size_t index);
  std::optional<std::size_t> take_choice();

 private:
  std::binary_semaphore gate_{1};
  std::mutex mutex_;
  std::optional<std::size_t> chosen_;
};

// A menu event whose id is "orvo-popup-" and an unsigned decimal number ("+" allowed in
// front) stores that number as the choice; every other id is left alone.
void select_popup_item(Popup& popup, std::string_view id);

// What the command needs of the application. The jobs hand their results to a callback,
// called once, on the asynchronous runtime.
class PopupHost {
 public:
  using Shown = framework::Result<std::vector<PopupAction>>;
  using Taken = framework::Result<std::optional<std::size_t>>;
  virtual ~PopupHost() = default;
  virtual framework::Result<void> check_origin() = 0;
  virtual std::string window_label() = 0;
  // The menu built, shown and closed on the main thread; the actions of its entries.
  virtual void show(const PopupArgs& args, std::function<void(Shown)> done) = 0;
  // The choice taken (and cleared) on the main thread.
  virtual void take_choice(std::function<void(Taken)> done) = 0;
  virtual framework::Result<void> open_https_link(const std::string& url) = 0;
};

// The `popup_menu` command after its arguments were read: `answer` gets the chosen entry's
// id, or null, or the failure. The host and the arguments are kept until it has answered.
void popup_menu(Popup& popup, std::shared_ptr<PopupHost> host,
                std::shared_ptr<const PopupArgs> args,
                std::function<void(framework::CommandResult)> answer);

}  // namespace orvo_desktop::popup
