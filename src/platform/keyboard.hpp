// Synthesised keyboard input on the user's behalf.
#pragma once

namespace zephlor::platform {

// Presses the system's voice-typing shortcut (Windows key + H on Windows). False when
// the system did not take the key presses. Linux desktops have no system-wide dictation
// shortcut, so there it is always false.
bool press_voice_typing_shortcut();

}  // namespace zephlor::platform
