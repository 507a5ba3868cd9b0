/*
 * Reads typed arguments out of one IPC call and words the rejection when one doesn't fit. The
 * keyed readers go through `member`, which tells three cases apart: an error for a bytes call, a
 * null pointer for an absent key, and a pointer to the value. Each reader then decides whether
 * absence is allowed and checks the JSON type without converting between types. `state` and
 * `settings` bypass `member`, since the first comes from the app and the second has a reader of
 * its own.
 */
#include "commands/args.hpp"
#include "lib/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/settings.hpp"
#include "state/app_state.hpp"

namespace zephlor {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel id of "__CHANNEL__:<digits>", digits with an optional leading plus.
std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  // `std::from_chars` accepts no plus sign, so one is removed here: "+7" gives 7, while "++7" and
  // "-7" give none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The digits must reach the end of the text and fit 32 bits, so "12a" and "4294967296" both give
  // none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) { return json::describe_found_value(value); }

std::string invalid_type_text(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// The frame shared by missing keys and wrong types; a bad `save` of `solver_stop` starts with
// "invalid args `save` for command `solver_stop`: ".
std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + std::string(reason);
}

std::string CommandArgs::missing(std::string_view key) const {
  return invalid(key, "command " + call_.command + " missing required key " + std::string(key));
}

Result<std::shared_ptr<AppState>> CommandArgs::state() const {
  auto state = app_.state();
  if (!state) {
    return make_err("state not managed for field `state` on command `" + call_.command +
                    "`. You must call `.manage()` before using this command");
  }
  return state;
}

// The pointer refers into the call's own arguments, so it must not be kept beyond the call.
Result<const nlohmann::json*> CommandArgs::member(std::string_view key) const {
  if (call_.raw) {
    return make_err(invalid(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
  }
  // Arguments that are not an object have no members, so a required reader answers with its
  // missing-key text instead of a type error.
  if (!call_.args.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = call_.args.find(std::string(key));
  if (it == call_.args.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

// A JSON null is a present value here and is refused as a wrong type, as in the other required
// readers; only the optional ones take null for absent.
Result<std::string> CommandArgs::string(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m) return make_err(missing(key));
  if (!(*m)->is_string()) return make_err(invalid(key, invalid_type_text(**m, "a string")));
  return (*m)->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m) return make_err(missing(key));
  if (!(*m)->is_boolean()) return make_err(invalid(key, invalid_type_text(**m, "a boolean")));
  return (*m)->get<bool>();
}

// Two layers come back: the result fails on a wrong type or a bytes call, and the optional inside
// it is empty for an absent or null member.
Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string()) return make_err(invalid(key, invalid_type_text(**m, "a string")));
  return std::optional<std::string>((*m)->get<std::string>());
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_strings(std::string_view key) const {
  using List = std::optional<std::vector<std::string>>;
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m || (*m)->is_null()) return List();
  if (!(*m)->is_array()) return make_err(invalid(key, invalid_type_text(**m, "a sequence")));
  std::vector<std::string> items;
  items.reserve((*m)->size());
  for (const auto& item : **m) {
    // One item of another type rejects the whole list, and the text names that item; an empty
    // array is a present, empty list.
    if (!item.is_string()) return make_err(invalid(key, invalid_type_text(item, "a string")));
    items.push_back(item.get<std::string>());
  }
  return List(std::move(items));
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m || (*m)->is_null()) return std::optional<bool>();
  if (!(*m)->is_boolean()) return make_err(invalid(key, invalid_type_text(**m, "a boolean")));
  return std::optional<bool>((*m)->get<bool>());
}

Result<std::uint64_t> CommandArgs::index(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m) return make_err(missing(key));
  const nlohmann::json& v = **m;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached by integers held as signed, which covers the negative ones: 5 is returned, -1 is an
  // invalid value, and 5.0 is a float and so an invalid type below.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return make_err(invalid(key, "invalid value: " + describe_json_value(v) + ", expected u64"));
  }
  return make_err(invalid(key, invalid_type_text(v, "u64")));
}

// The one keyed reader that can't fail, so its caller can't tell an absent member from an explicit
// null or a bytes call.
nlohmann::json CommandArgs::value(std::string_view key) const {
  auto m = member(key);
  return (m && *m) ? **m : nlohmann::json();
}

Result<std::shared_ptr<Channel>> CommandArgs::channel(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err{m.error()};
  if (!*m) return make_err(missing(key));
  if (!(*m)->is_string()) return make_err(invalid(key, invalid_type_text(**m, "a string")));
  const auto& text = (*m)->get_ref<const std::string&>();
  auto id = parse_channel_id(text);
  if (!id) {
    // Text in the wrong format is quoted back without the usual frame, so this message names
    // neither the key nor the command.
    return make_err("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
  }
  // An id is looked up among the calling window's own channels; a call without a window ends like
  // an unknown id.
  std::shared_ptr<Channel> channel = call_.window ? call_.window->channel(*id) : nullptr;
  if (!channel) return make_err(invalid(key, "the calling window has no channel " + std::to_string(*id)));
  return channel;
}

Result<Settings> CommandArgs::settings() const {
  // A bytes call has no JSON arguments to hand over, so the pointer is null for it.
  return read_settings_argument(call_.command, call_.raw ? nullptr : &call_.args);
}

}  // namespace zephlor
