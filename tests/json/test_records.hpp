// Small records shaped like the program's own, used by the reader and writer tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace zephlor::testing_records {

struct Call {
  std::string name;
  std::string arguments;
  bool operator==(const Call&) const = default;
};

struct Msg {
  std::string role;
  // Optional, so that a member that was absent can be told from one that was present and empty.
  std::optional<std::string> content;
  std::optional<std::vector<Call>> calls;
  std::vector<std::string> images;
  bool operator==(const Msg&) const = default;
};

enum class State { pending, applying, applied, rejected };

struct Counters {
  std::uint32_t pid = 0;
  std::int64_t at = 0;
  double ratio = 0;
  bool flag = false;
  State state = State::pending;
  // Holds any JSON value and starts as null; the depth test nests arrays in it to reach the
  // reader's limit.
  nlohmann::json extra;
  bool operator==(const Counters&) const = default;
};

// The parameter is unnamed and unused: its type alone selects which record's description is
// returned.
constexpr auto json_record(json::Tag<Call>) {
  return json::record<Call>("Call", json::field("name", &Call::name),
                            json::field("arguments", &Call::arguments).defaulted());
}

constexpr auto json_record(json::Tag<Msg>) {
  // skip_empty leaves an empty images list out of the text, so defaulted has to accept its absence
  // when reading; without it {"role":"user"} would not read back to an equal record.
  return json::record<Msg>("Msg", json::field("role", &Msg::role), json::field("content", &Msg::content),
                           json::field("calls", &Msg::calls),
                           json::field("images", &Msg::images).defaulted().skip_empty());
}

constexpr auto json_enum(json::Tag<State>) {
  // Ties each enumerator to its text, so State::rejected is written as "rejected" and not as a
  // number.
  return json::enumeration("State", json::name(State::pending, "pending"), json::name(State::applying, "applying"),
                           json::name(State::applied, "applied"), json::name(State::rejected, "rejected"));
}

constexpr auto json_record(json::Tag<Counters>) {
  // The order of these fields is the order in the written text, from pid to extra.
  return json::record<Counters>("Counters", json::field("pid", &Counters::pid).defaulted(),
                                json::field("at", &Counters::at).defaulted(),
                                json::field("ratio", &Counters::ratio).defaulted(),
                                json::field("flag", &Counters::flag).defaulted(),
                                json::field("state", &Counters::state).defaulted(),
                                json::field("extra", &Counters::extra).defaulted());
}

}  // namespace zephlor::testing_records
