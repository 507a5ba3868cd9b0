// The nine note commands. Each body takes the `notes.dir` setting as copied at the call
// and answers with its reply or the user's rejection text; nothing stays in memory
// between calls, every call goes to the folder afresh.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "notes/note_entry.hpp"
#include "platform/opener.hpp"

namespace zephlor {

struct AppState;

inline constexpr std::size_t kMaxNoteImageBytes = 20 * 1024 * 1024;

Result<std::vector<NoteEntry>> notes_list(std::string_view dir_setting);
Result<std::string> note_read(std::string_view dir_setting, std::string_view id);
Result<NoteEntry> note_write(std::string_view dir_setting, std::string_view id, std::string_view content);
Result<NoteEntry> note_create(std::string_view dir_setting, std::string_view title, std::string_view content);
Result<NoteEntry> note_append(std::string_view dir_setting, std::string_view id, std::string_view content);
Result<NoteEntry> note_rename(std::string_view dir_setting, std::string_view id, std::string_view title);
Status<> note_delete(std::string_view dir_setting, std::string_view id);
// `payload` is null for a JSON call. `now` names the file. Replies "assets/<name>".
Result<std::string> note_save_image(std::string_view dir_setting, const RawPayload* payload, std::time_t now);
Status<> notes_open_folder(std::string_view dir_setting, platform::Opener& opener);

// The notes folder setting, copied under the settings lock.
std::string notes_dir_setting(const AppState& state);

void register_note_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Opener> opener);

}  // namespace zephlor
