/*
 * Hands out the bridge script as a view of kBridgeScriptText.
 */
#include "main/bridge_script.h"

#include "main_bridge_script_text.h"

namespace orvo_desktop {

std::string_view bridge_script() { return kBridgeScriptText; }

}  // namespace orvo_desktop
