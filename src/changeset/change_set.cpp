/*
 * Converts change sets and their state names to and from text. The conversions are driven by the
 * tables declared with the types, and both directions of a name lookup walk the same table, so a
 * name added there works both ways.
 */
#include "changeset/change_set.hpp"

namespace zephlor {

namespace {

template <class E>
std::string_view name_of(E value) {
  for (const auto& n : json_enum(json::Tag<E>{}).names) {
    if (n.value == value) return n.name;
  }
  // An empty name marks a value that the table does not list.
  return {};
}

template <class E>
Result<E> from_name(std::string_view name) {
  const auto desc = json_enum(json::Tag<E>{});
  // Filled while searching, so when nothing matches it holds the full list for the error:
  // "Proposed" fails on case and is reported with all eight OpStatus names.
  std::array<std::string_view, desc.names.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (desc.names[i].name == name) return desc.names[i].value;
    names[i] = desc.names[i].name;
  }
  return make_err(json::detail::unknown_variant(name, names.data(), names.size()));
}

}  // namespace

std::string_view op_status_name(OpStatus status) { return name_of(status); }
std::string_view set_state_name(SetState state) { return name_of(state); }
Result<OpStatus> op_status_from_name(std::string_view name) { return from_name<OpStatus>(name); }
Result<SetState> set_state_from_name(std::string_view name) { return from_name<SetState>(name); }

Result<std::string> change_set_to_json(const ChangeSet& set) { return json::to_readable_json(set); }

nlohmann::json change_set_to_value(const ChangeSet& set) { return json::to_value(set); }

Result<ChangeSet> change_set_from_json(std::string_view text) {
  return json::from_json<ChangeSet>(text);
}

// The copy is deep: changing its operations leaves `set` untouched.
ChangeSet clone_change_set(const ChangeSet& set) { return set; }

Result<std::string> change_set_response(ChangeSet set) { return change_set_to_json(set); }

Result<std::string> change_sets_response(std::vector<ChangeSet> sets) {
  std::string out = json::to_json(sets);
  sets.clear();
  return out;
}

}  // namespace zephlor
