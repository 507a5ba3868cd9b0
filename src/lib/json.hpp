// The JSON layer: one writer and one strict reader for every record the program keeps,
// sends or receives, plus the free-form value type (nlohmann::json).
//
// A record lists its members once, next to its struct:
//
//   struct FunctionCall { std::string name; std::string arguments; };
//   constexpr auto json_record(json::Tag<FunctionCall>) {
//     return json::record<FunctionCall>("FunctionCall",
//         json::field("name", &FunctionCall::name),
//         json::field("arguments", &FunctionCall::arguments).defaulted());
//   }
//
//   enum class SetState { pending, applied };
//   constexpr auto json_enum(json::Tag<SetState>) {
//     return json::enumeration("SetState", json::name(SetState::pending, "pending"),
//                              json::name(SetState::applied, "applied"));
//   }
//
// Both functions are found by argument-dependent lookup, so they live in the record's
// own namespace. Members are written in the listed order; std::optional members are left
// out when empty (nullopt) and read as nullopt when missing or null; `.defaulted()` keeps
// the member's initial value when the key is missing; `.skip_empty()` / `.skip_if(p)` leave
// a member out of written forms. A member of type nlohmann::json takes any JSON value.
//
// Reader errors use the usual wording ("missing field `role`", "invalid type:
// integer `5`, expected a string", "trailing characters", ...). Errors from text end with
// " at line L column C"; errors from an already parsed value have no position.
//
// Types that need their own form specialise json::Codec<T> (see the end of this file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zephlor::json {

template <class T>
struct Tag {};

// The deepest nesting of arrays and objects the reader takes (the document's own array or
// object is the first level); the next level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// ---------------------------------------------------------------------------------------
// Text helpers

// Appends `s` as a quoted JSON string: only `"` and `\` get a backslash, \b \t \n \f \r,
// other bytes below 0x20 as \u00xx (lower-case hex), everything else unchanged UTF-8.
// Invalid UTF-8 sequences are replaced with U+FFFD (lib/text.hpp), so the output is always valid.
void append_quoted(std::string& out, std::string_view s);
// A double the way the JSON writer and the reader's messages show it ("0.2", "1.0", "1e20").
std::string format_double(double v);
// The double nearest to the shortest text that reads back as `v`, so that a float is
// written as 0.2 rather than the digits it shows once widened.
double widen_shortest(float v);

// How reader errors name a value they did not expect: "string \"x\"", "integer `5`", "map"...
std::string describe_found_value(const nlohmann::json& found);

// ---------------------------------------------------------------------------------------
// Writers. Both have the same interface so that records write into either.

// Writes JSON text into one growing buffer: compact by default, or the two-space pretty
// layout ("key": value, one member a line, no line feed after the last brace).
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null_value();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);  // non-finite numbers are written as null
  void string(std::string_view s);
  void value(const nlohmann::json& v);  // objects in the value's own (ascending key) order
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // True when something written nests deeper than the reader takes (kMaxDepth).
  bool too_deep() const { return deepest_ > kMaxDepth; }

 private:
  void before_value();
  void newline_indent();
  void open(bool array);
  void close();

  struct Frame {
    bool array;
    bool empty;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
  std::size_t deepest_ = 0;
};

// Builds an nlohmann::json value (objects keep ascending key order).
class ValueBuilder {
 public:
  void null_value() { place(nullptr); }
  void boolean(bool v) { place(v); }
  void integer(std::int64_t v) { place(v); }
  void unsigned_integer(std::uint64_t v) { place(v); }
  void number(double v);
  void string(std::string_view s);
  void value(const nlohmann::json& v) { place(v); }
  void begin_object() { stack_.push_back(place(nlohmann::json::object())); }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { stack_.push_back(place(nlohmann::json::array())); }
  void end_array() { stack_.pop_back(); }
  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* place(nlohmann::json v);
  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// ---------------------------------------------------------------------------------------
// Readers.

// A reader failure; only thrown inside this layer and turned into an error text by
// from_json / from_value / parse.
struct ReadError {
  std::string text;
};

// A number as the text held it: non-negative integer, negative integer or floating point.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Strict pull reader over JSON text, with fixed rules and error texts.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // The next byte after whitespace (not consumed), or -1 at the end.
  int peek();
  void eat() { ++pos_; }
  std::size_t position() const { return pos_; }

  // Errors at the current position, or at the peeked byte (the position of the byte looked at).
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;
  // Describes the value at the current position ("integer `5`", "map", ...) and fails
  // with "invalid type: {found}, expected {expected}".
  [[noreturn]] void invalid_type(std::string_view expected);

  void read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool();
  Number read_number(std::string_view expected);
  // Reads `null` when it comes next; otherwise consumes nothing.
  bool read_null_if_present();
  void skip_value();
  nlohmann::json read_value();

  // Objects: begin_object checks for '{' (else invalid type) and enters it; next_key
  // returns false at '}' without consuming it; end_object consumes the '}'.
  void begin_object(std::string_view expected);
  bool next_key(std::string& key, bool& first);
  void colon();
  void end_object();
  // Arrays in the same way.
  void begin_array(std::string_view expected);
  bool next_element(bool& first);
  void end_array();

  // Whitespace only may follow the document.
  void finish();

 private:
  void enter();
  void leave() { --depth_; }
  void parse_string(std::string* out);  // after the opening quote; nullptr skips
  void parse_escape(std::string* out);
  std::uint16_t hex_escape();
  Number parse_number_after_sign(bool positive);
  void parse_ident(std::string_view rest);
  nlohmann::json read_value_at_depth();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
};

// Error helpers of the reader over parsed values (no positions).
[[noreturn]] void value_invalid_type(const nlohmann::json& found, std::string_view expected);
[[noreturn]] void value_fail(std::string message);

// ---------------------------------------------------------------------------------------
// Record and enumeration descriptions.

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool has_default = false;
  bool (*skip)(const T&) = nullptr;

  // A missing key keeps the member's initial value instead of failing.
  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  // Leaves the member out of written forms when `p` says so.
  constexpr Field skip_if(bool (*p)(const T&)) const {
    Field f = *this;
    f.skip = p;
    return f;
  }
  constexpr Field skip_empty() const {
    return skip_if([](const T& v) { return v.empty(); });
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

template <class R, class... Fs>
struct Record {
  std::string_view name;  // "Message"; messages say "struct Message"
  std::tuple<Fs...> fields;
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fields) {
  return Record<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
constexpr EnumName<E> name(E value, std::string_view text) {
  return EnumName<E>{value, text};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view type_name;
  std::array<EnumName<E>, N> names;
};

template <class E, class... More>
constexpr Enumeration<E, 1 + sizeof...(More)> enumeration(std::string_view type_name, EnumName<E> first,
                                                          More... rest) {
  return Enumeration<E, 1 + sizeof...(More)>{type_name, {first, rest...}};
}

// Custom forms: specialise with `static constexpr bool custom = true;`,
// `template <class W> static void write(W&, const T&)`,
// `static void read(TextReader&, T&)` and `static void read(const nlohmann::json&, T&)`.
template <class T>
struct Codec {
  static constexpr bool custom = false;
};

template <class T>
concept IsRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept IsEnum = requires { json_enum(Tag<T>{}); };
template <class T>
concept HasCodec = Codec<T>::custom;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T, std::size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  std::apply([&](const auto&... item) {
    std::size_t i = 0;
    (f(item, i++), ...);
  }, t);
}

template <class F>
struct FieldType;
template <class R, class T>
struct FieldType<Field<R, T>> {
  using type = T;
};

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);
[[noreturn]] void fail_integer_range(TextReader* r, const Number& n, std::string_view expected);
[[noreturn]] void fail_float_type(TextReader* r, double v, std::string_view expected);

// Checks a read number against the target integer type; r is null for parsed values.
template <class I>
I to_integer(TextReader* r, const Number& n) {
  constexpr std::string_view expected = integer_name<I>();
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n.u);
      break;
    case Number::Kind::signed_int:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n.i);
      }
      break;
    case Number::Kind::floating:
      fail_float_type(r, n.f, expected);
  }
  fail_integer_range(r, n, expected);
}

Number number_of(const nlohmann::json& v);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Writing any supported type.

template <class W, class T>
void write(W& w, const T& v);

template <class W, class R>
void write_record(W& w, const R& r) {
  const auto desc = json_record(Tag<R>{});
  w.begin_object();
  detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t) {
    const auto& member = r.*(f.member);
    using T = std::decay_t<decltype(member)>;
    if constexpr (detail::IsOptional<T>::value) {
      if (!member.has_value()) return;
    }
    if (f.skip != nullptr && f.skip(member)) return;
    w.key(f.key);
    write(w, member);
  });
  w.end_object();
}

template <class W, class T>
void write(W& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.number(widen_shortest(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) write(w, *v);
    else w.null_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsSpan<T>::value) {
    w.begin_array();
    for (const auto& item : v) write(w, item);
    w.end_array();
  } else if constexpr (IsEnum<T>) {
    const auto desc = json_enum(Tag<T>{});
    for (const auto& n : desc.names) {
      if (n.value == v) {
        w.string(n.name);
        return;
      }
    }
    w.null_value();
  } else if constexpr (IsRecord<T>) {
    write_record(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------------------------------
// Reading any supported type from text.

template <class T>
void read(TextReader& r, T& out);

template <class R>
void read_record(TextReader& r, R& out) {
  const auto desc = json_record(Tag<R>{});
  constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
  // The expected-type text is only built when it is needed.
  if (r.peek() != '{') r.invalid_type(std::string("struct ").append(desc.name));
  r.begin_object({});
  std::array<bool, count> seen{};
  std::string key;
  bool first = true;
  while (r.next_key(key, first)) {
    std::size_t index = count;
    detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t i) {
      if (index == count && key == f.key) index = i;
    });
    if (index == count) {
      r.colon();
      r.skip_value();
      continue;
    }
    if (seen[index]) r.fail("duplicate field `" + key + "`");
    seen[index] = true;
    r.colon();
    detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t i) {
      if (i == index) read(r, out.*(f.member));
    });
  }
  r.end_object();
  detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t i) {
    if (seen[i] || f.has_default) return;
    auto& member = out.*(f.member);
    using T = std::decay_t<decltype(member)>;
    if constexpr (detail::IsOptional<T>::value) {
      member.reset();
    } else {
      r.fail("missing field `" + std::string(f.key) + "`");
    }
  });
}

template <class T>
void read(TextReader& r, T& out) {
  if constexpr (HasCodec<T>) {
    Codec<T>::read(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_integral_v<T>) {
    Number n = r.read_number(detail::integer_name<T>());
    out = detail::to_integer<T>(&r, n);
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n = r.read_number("f64");
    out = static_cast<T>(n.kind == Number::Kind::floating       ? n.f
                         : n.kind == Number::Kind::signed_int ? static_cast<double>(n.i)
                                                              : static_cast<double>(n.u));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = r.read_value();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (r.read_null_if_present()) {
      out.reset();
    } else {
      if (!out.has_value()) out.emplace();
      read(r, *out);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    r.begin_array("a sequence");
    out.clear();
    bool first = true;
    while (r.next_element(first)) {
      out.emplace_back();
      read(r, out.back());
    }
    r.end_array();
  } else if constexpr (IsEnum<T>) {
    const auto desc = json_enum(Tag<T>{});
    int c = r.peek();
    if (c == -1) r.fail_peek("EOF while parsing a value");
    if (c != '"') r.fail_peek("expected value");
    std::string text;
    r.read_string(text);
    for (const auto& n : desc.names) {
      if (n.name == text) {
        out = n.value;
        return;
      }
    }
    std::array<std::string_view, desc.names.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = desc.names[i].name;
    r.fail(detail::unknown_variant(text, names.data(), names.size()));
  } else if constexpr (IsRecord<T>) {
    read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------------------------------
// Reading any supported type from a parsed value (the IPC argument form).

template <class T>
void read(const nlohmann::json& v, T& out);

template <class R>
void read_record(const nlohmann::json& v, R& out) {
  const auto desc = json_record(Tag<R>{});
  constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
  if (!v.is_object()) value_invalid_type(v, std::string("struct ").append(desc.name));
  std::array<bool, count> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t i) {
      if (seen[i] || key != f.key) return;
      seen[i] = true;
      read(it.value(), out.*(f.member));
    });
  }
  detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t i) {
    if (seen[i] || f.has_default) return;
    auto& member = out.*(f.member);
    using T = std::decay_t<decltype(member)>;
    if constexpr (detail::IsOptional<T>::value) {
      member.reset();
    } else {
      value_fail("missing field `" + std::string(f.key) + "`");
    }
  });
}

template <class T>
void read(const nlohmann::json& v, T& out) {
  if constexpr (HasCodec<T>) {
    Codec<T>::read(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) value_invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) value_invalid_type(v, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number()) value_invalid_type(v, detail::integer_name<T>());
    out = detail::to_integer<T>(nullptr, detail::number_of(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) value_invalid_type(v, "f64");
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      if (!out.has_value()) out.emplace();
      read(v, *out);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) value_invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      out.emplace_back();
      read(item, out.back());
    }
  } else if constexpr (IsEnum<T>) {
    const auto desc = json_enum(Tag<T>{});
    if (!v.is_string()) value_invalid_type(v, "string or map");
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& n : desc.names) {
      if (n.name == text) {
        out = n.value;
        return;
      }
    }
    std::array<std::string_view, desc.names.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = desc.names[i].name;
    value_fail(detail::unknown_variant(text, names.data(), names.size()));
  } else if constexpr (IsRecord<T>) {
    read_record(v, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------------------------------
// Entry points.

// Reserves room for a large text; big buffers are backed by huge pages where the system
// offers them, which saves most of the page faults of a fresh multi-megabyte buffer.
void reserve_output(std::string& out, std::size_t capacity);

// A cheap upper guess of the written size (text lengths plus a little per member), so
// that large records are written into one allocation.
template <class T>
std::size_t size_hint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_string() ? v.template get_ref<const std::string&>().size() + 2 : 16;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v.has_value() ? size_hint(*v) : 0;
  } else if constexpr (detail::IsVector<T>::value || detail::IsSpan<T>::value) {
    std::size_t n = 2;
    for (const auto& item : v) n += size_hint(item) + 1;
    return n;
  } else if constexpr (IsRecord<T> && !HasCodec<T>) {
    const auto desc = json_record(Tag<T>{});
    std::size_t n = 2;
    detail::for_each_indexed(desc.fields, [&](const auto& f, std::size_t) {
      n += f.key.size() + 4 + size_hint(v.*(f.member));
    });
    return n;
  } else {
    return 24;
  }
}

// Compact text form, appended to `out` (one buffer, no intermediate value).
template <class T>
void append_json(std::string& out, const T& v) {
  std::size_t hint = size_hint(v);
  if (hint > 4096) reserve_output(out, out.size() + hint + hint / 64);
  Writer w(out);
  write(w, v);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// The compact text form of something that is kept to be read again: refused when it nests
// deeper than the reader takes, since it could never be read back.
template <class T>
Result<std::string> to_readable_json(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  if (w.too_deep()) {
    return make_err("nested more than " + std::to_string(kMaxDepth) + " levels deep, too deep to be read back");
  }
  return out;
}

// Two-space pretty text form.
template <class T>
std::string to_pretty_json(const T& v) {
  std::string out;
  Writer w(out, true);
  write(w, v);
  return out;
}

// The value form (objects list their keys in ascending byte order).
template <class T>
nlohmann::json to_value(const T& v) {
  ValueBuilder b;
  write(b, v);
  return b.take();
}

// Reads one T from the whole text; errors end with " at line L column C".
template <class T>
Result<T> from_json(std::string_view text) {
  try {
    TextReader r(text);
    T out{};
    read(r, out);
    r.finish();
    return out;
  } catch (ReadError& e) {
    return make_err(std::move(e.text));
  }
}

// Reads one T from a parsed value; the same texts without a position.
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  try {
    T out{};
    read(v, out);
    return out;
  } catch (ReadError& e) {
    return make_err(std::move(e.text));
  }
}

// Free-form values: compact text (never throws, never recurses, however deep the value;
// invalid UTF-8 replaced) and the strict reader (same rules, texts and depth limit as
// records). Everything that comes from outside the program is read with `parse`.
std::string dump(const nlohmann::json& v);
Result<nlohmann::json> parse(std::string_view text);

}  // namespace zephlor::json
