/*
 * Carries out the note commands on a folder of files and registers them with the dispatcher. A
 * handler copies the folder setting, reads its arguments and calls the matching body, then turns
 * the result into JSON or a rejection text. Bodies given an id validate it before they touch the
 * file it names. Those that change a note's text or name answer with an entry loaded again
 * afterwards, under the id the note finally got. Creating and renaming share move_to_free_name,
 * which settles races over a name at the moment of the move instead of relying on an earlier
 * check.
 */
#include "notes/note_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "commands/args.hpp"
#include "state/app_state.hpp"
#include "notes/note_files.hpp"
#include "notes/note_names.hpp"
#include "notes/note_text.hpp"
#include "notes/notes_folder.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

// Names that others take between our check and our rename are skipped over; this many
// in a row means something keeps creating them, and the call gives up.
constexpr int kMoveAttempts = 1000;

std::string invalid_id_text(std::string_view id) { return "“" + std::string(id) + "”不是有效的笔记名称。"; }

// Folds only A to Z; other bytes must match exactly, so names that differ in the case of an
// accented letter count as different here.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Moves `from` to the note `id` without replacing anything; when that name was taken in
// the meantime, to the next free name for `stem`. Answers the id it took.
Result<std::string> move_to_free_name(const fs::path& from, const fs::path& folder, std::string id,
                                     std::string_view stem, std::string_view failure_prefix) {
  for (int attempt = 1;; ++attempt) {
    // Checked on each round, because `id` may have been replaced by a new proposal at the end of
    // the last one.
    if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
    const int err = rename_no_replace(from, note_path(folder, id));
    if (err == 0) return id;
    // Only EEXIST is worth another name; other errors end the loop at once, and so does the
    // thousandth EEXIST, which is then reported with its own error text.
    if (err != EEXIST || attempt == kMoveAttempts)
      return make_err(std::string(failure_prefix) + os_error_text(err));
    id = unique_note_id(folder, stem);
  }
}

// Cuts only the end and keeps leading white space. The trimmed view points into `text`, so the
// pointer difference is the length of the leading part: for two spaces, "ab" and a line feed it is
// 2, and 2 + 2 keeps the first four bytes.
std::string_view trim_end_white_space(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  return text.substr(0, trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The x-extension header as the file's extension: absent or not plain visible ASCII
// gives "png"; otherwise the value unchanged but for lower-case letters.
std::string image_extension(const RawPayload& payload) {
  auto header = payload.headers.find("x-extension");
  if (header == payload.headers.end()) return "png";
  std::string ext = header->second;
  for (char& c : ext) {
    const auto byte = static_cast<unsigned char>(c);
    // One such byte makes the whole header count as absent. A printable but unknown value such as
    // "bmp" passes here and is refused later by is_image_extension.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return "png";
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Matches exactly, so the value must already be in lower case. It also limits what can reach the
// file name as an extension.
bool is_image_extension(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "svg";
}

}  // namespace

Result<std::vector<NoteEntry>> notes_list(std::string_view dir_setting) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  auto listing = NoteListing::open(*folder);
  if (!listing) return make_err("无法读取笔记文件夹：" + os_error_text(listing.error()));
  std::vector<NoteEntry> entries;
  while (auto entry = next_note_entry(*listing)) entries.push_back(std::move(*entry));
  // Has to come before the std::unique step, which drops only neighbouring equals; sorting by time
  // and id puts identical entries side by side.
  sort_note_entries(entries);
  // On a case-sensitive file system "x.md" and "x.MD" both read the note "x": list it once.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

Result<std::string> note_read(std::string_view dir_setting, std::string_view id) {
  // Uses resolve_notes_dir, which has no error to report, so a folder that cannot be used shows up
  // as the failed read below.
  const fs::path folder = resolve_notes_dir(dir_setting);
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  auto text = read_note_text(folder, id);
  if (!text) return make_err("无法读取笔记“" + std::string(id) + "”：" + text.error());
  return text;
}

// Stores `content` as given, without the trimming that note_append does, and does not ask whether
// the note exists beforehand.
Result<NoteEntry> note_write(std::string_view dir_setting, std::string_view id, std::string_view content) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  if (auto written = write_note_file(note_path(*folder, id), content); !written) return Err{std::move(written.error())};
  return load_note_entry(*folder, id);
}

Result<NoteEntry> note_create(std::string_view dir_setting, std::string_view title, std::string_view content) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  const std::string stem = title_to_stem(title);
  // Only a first proposal: another program can take the name before the move, so the final id is
  // the one in `moved`.
  const std::string id = unique_note_id(*folder, stem);
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  // Written under a temporary name first and then moved to a name nobody has taken, so a
  // note that appears meanwhile under the same name is never replaced.
  auto temp = write_note_temp(note_path(*folder, id), content);
  if (!temp) return Err{std::move(temp.error())};
  auto moved = move_to_free_name(*temp, *folder, id, stem, "无法保存笔记：");
  // The temporary file still holds the content when the move fails; it is removed here so that no
  // stray file is left behind.
  if (!moved) {
    ::unlink(temp->c_str());
    return Err{std::move(moved.error())};
  }
  return load_note_entry(*folder, *moved);
}

Result<NoteEntry> note_append(std::string_view dir_setting, std::string_view id, std::string_view content) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  auto text = read_note_text(*folder, id);
  if (!text) return make_err("无法读取笔记“" + std::string(id) + "”：" + text.error());
  // Both views point into strings that must stay alive until `joined` is built. A note "a\n\n"
  // with the addition " b " becomes "a\n\nb\n".
  const std::string_view old = trim_end_white_space(*text);
  const std::string_view added = trim_whitespace(content);
  std::string joined;
  // An empty or all-blank note gets no separator, so the added text starts on its first line.
  if (!old.empty()) joined.append(old).append("\n\n");
  joined.append(added).push_back('\n');
  // The joined text goes out as the complete new content of the note, not as an append to the open
  // file.
  if (auto written = write_note_file(note_path(*folder, id), joined); !written) return Err{std::move(written.error())};
  return load_note_entry(*folder, id);
}

Result<NoteEntry> note_rename(std::string_view dir_setting, std::string_view id, std::string_view title) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  const std::string stem = title_to_stem(title);
  // Without this early return the note's own file would make its name look taken, and an unchanged
  // title could give it a different name.
  if (stem == id) return load_note_entry(*folder, id);
  const fs::path from = note_path(*folder, id);
  std::string first_choice;
  if (ascii_iequal(stem, id)) {
    // Only the letter case changes. Where the new name is the same file (a file system
    // that ignores case), rename in place; where it is another note, that note stays and
    // the move takes the next free name.
    if (same_file(from, note_path(*folder, stem))) {
      if (::rename(from.c_str(), note_path(*folder, stem).c_str()) != 0)
        return make_err("无法重命名笔记：" + os_error_text(errno));
      return load_note_entry(*folder, stem);
    }
    // Tried directly, without unique_note_id; if another note holds this name, the move gets
    // EEXIST and asks for a free one.
    first_choice = stem;
  } else {
    first_choice = unique_note_id(*folder, stem);
  }
  auto moved = move_to_free_name(from, *folder, first_choice, stem, "无法重命名笔记：");
  if (!moved) return Err{std::move(moved.error())};
  return load_note_entry(*folder, *moved);
}

Status<> note_delete(std::string_view dir_setting, std::string_view id) {
  const fs::path folder = resolve_notes_dir(dir_setting);
  if (!is_valid_note_id(id)) return make_err(invalid_id_text(id));
  // Deleting a note that is already gone is an error too: unlink fails and its reason goes into
  // the rejection.
  if (::unlink(note_path(folder, id).c_str()) != 0) return make_err("无法删除笔记：" + os_error_text(errno));
  return ok_status();
}

Result<std::string> note_save_image(std::string_view dir_setting, const RawPayload* payload, std::time_t now) {
  if (payload == nullptr) return make_err("图片应以二进制数据传入。");
  // Exactly 20 * 1024 * 1024 = 20971520 bytes still pass; an empty image is refused with the same
  // text. These checks and the extension check come before the folder is touched, so a refused
  // image leaves nothing on disk.
  if (payload->bytes.empty() || payload->bytes.size() > kMaxNoteImageBytes) return make_err("图片不能超过 20 MB。");
  const std::string ext = image_extension(*payload);
  if (!is_image_extension(ext)) return make_err("不支持的图片类型 ." + ext + "。");
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  const fs::path assets = *folder / "assets";
  std::error_code ec;
  // An existing assets folder is not an error: create_directories then leaves `ec` clear.
  fs::create_directories(assets, ec);
  if (ec) return make_err("无法创建 assets 文件夹：" + os_error_text(ec.value()));
  auto name = create_image_file(assets, now, ext, payload->bytes);
  if (!name) return make_err("无法保存图片：" + os_error_text(name.error()));
  // The path is relative to the notes folder and uses a forward slash.
  return "assets/" + *name;
}

Status<> notes_open_folder(std::string_view dir_setting, platform::Opener& opener) {
  auto folder = ensure_notes_dir(dir_setting);
  if (!folder) return Err{std::move(folder.error())};
  if (auto opened = opener.open(folder->string()); !opened)
    return make_err("无法打开 " + folder->string() + "：" + opened.error());
  return ok_status();
}

std::string notes_dir_setting(const AppState& state) {
  // The copy is made before the lock is released, so callers work on files without holding up the
  // settings.
  std::lock_guard lock(state.settings->mu);
  return state.settings->value.notes.dir;
}

namespace {

CommandReply entry_reply(const Result<NoteEntry>& entry) {
  if (!entry) return reject_text(entry.error());
  return JsonText{json::to_json(*entry)};
}

// Adds a command whose body needs the notes folder setting of the registered state.
template <class Body>
void add_note_command(Dispatcher& dispatcher, const char* name, Body body) {
  // `body` is copied into the handler, which runs long after this function has returned. The
  // setting is read on each call, so a changed folder applies from the next command on.
  dispatcher.add(name, RunMode::sync, [body](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return body(args, notes_dir_setting(**state));
  });
}

// Reads the string arguments `first` and `second`, in that order, and hands them on.
template <class Body>
CommandReply with_two_strings(CommandArgs& args, const char* first, const char* second, Body body) {
  auto a = args.string(first);
  // When both arguments are bad, the reply names only the problem with the first.
  if (!a) return reject_text(a.error());
  auto b = args.string(second);
  if (!b) return reject_text(b.error());
  return body(*a, *b);
}

}  // namespace

void register_note_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Opener> opener) {
  add_note_command(dispatcher, "notes_list", [](CommandArgs&, const std::string& dir) -> CommandReply {
    auto entries = notes_list(dir);
    if (!entries) return reject_text(entries.error());
    return JsonText{json::to_json(*entries)};
  });
  add_note_command(dispatcher, "note_read", [](CommandArgs& args, const std::string& dir) -> CommandReply {
    auto id = args.string("id");
    if (!id) return reject_text(id.error());
    auto text = note_read(dir, *id);
    if (!text) return reject_text(text.error());
    return json_string(*text);
  });
  add_note_command(dispatcher, "note_write", [](CommandArgs& args, const std::string& dir) {
    // Capturing `dir` by reference is fine because with_two_strings calls the inner lambda before
    // it returns; the same holds for the handlers below that use it.
    return with_two_strings(args, "id", "content", [&](auto& id, auto& content) {
      return entry_reply(note_write(dir, id, content));
    });
  });
  add_note_command(dispatcher, "note_create", [](CommandArgs& args, const std::string& dir) {
    return with_two_strings(args, "title", "content", [&](auto& title, auto& content) {
      return entry_reply(note_create(dir, title, content));
    });
  });
  add_note_command(dispatcher, "note_append", [](CommandArgs& args, const std::string& dir) {
    return with_two_strings(args, "id", "content", [&](auto& id, auto& content) {
      return entry_reply(note_append(dir, id, content));
    });
  });
  add_note_command(dispatcher, "note_rename", [](CommandArgs& args, const std::string& dir) {
    return with_two_strings(args, "id", "title", [&](auto& id, auto& title) {
      return entry_reply(note_rename(dir, id, title));
    });
  });
  add_note_command(dispatcher, "note_delete", [](CommandArgs& args, const std::string& dir) -> CommandReply {
    auto id = args.string("id");
    if (!id) return reject_text(id.error());
    if (auto deleted = note_delete(dir, *id); !deleted) return reject_text(deleted.error());
    return json_null();
  });
  add_note_command(dispatcher, "note_save_image", [](CommandArgs& args, const std::string& dir) -> CommandReply {
    // A call without raw bytes passes null, which note_save_image turns into its own rejection
    // text.
    const RawPayload* payload = args.raw() ? &*args.raw() : nullptr;
    auto path = note_save_image(dir, payload, std::time(nullptr));
    if (!path) return reject_text(path.error());
    return json_string(*path);
  });
  // Holding the shared pointer by value keeps the opener alive as long as the handler exists.
  add_note_command(dispatcher, "notes_open_folder", [opener](CommandArgs&, const std::string& dir) -> CommandReply {
    if (auto opened = notes_open_folder(dir, *opener); !opened) return reject_text(opened.error());
    return json_null();
  });
}

}  // namespace zephlor
