#pragma once
// The application menu and the popup menus, attached to the running application.
#include "framework/app.h"

namespace orvo_desktop {

// The `popup_menu` command: reads its arguments and runs the rest as a task.
void cmd_popup_menu(framework::Invocation& inv);

}  // namespace orvo_desktop
