/*
 * Answers every request with a refusal and sends no keys.
 */
#include "platform/keyboard.hpp"

namespace zephlor::platform {

bool press_voice_typing_shortcut() { return false; }

}  // namespace zephlor::platform
