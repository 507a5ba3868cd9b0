/*
 * Writes JSON text by appending to a string, and builds nlohmann::json trees one value at a time.
 * Writer keeps a stack with one Frame per open container, which tells whether a comma or an
 * indented line must come first. In an object, key() writes the separator, the name and the colon,
 * then sets after_key_ so the value that follows adds no separator. Calls must nest: a begin needs
 * its matching end, and an object member needs key() before its value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json.hpp"
#include "lib/json_scan.hpp"
#include "lib/text.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zephlor::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

// Copies clean bytes in whole runs and stops only where find_special does. For a, line feed, b it
// stops at 1, copies "a", writes \n, sets run to 2 and copies "b" after the loop.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (true) {
    i += detail::find_special(p + i, n - i);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(reinterpret_cast<const unsigned char*>(p + i), n - i);
      if (!step.valid) {
        out.append(p + run, i - run);
        out.append(kReplacement);
        run = i + step.length;
      }
      // A valid sequence stays in the pending run and is copied with it later; after a bad one, i
      // catches up with run.
      i += step.length;
      continue;
    }
    out.append(p + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

// Shortest round-trip digits, laid out as the wire texts expect: "1.0", "0.2", "1e20", "1.5e-7".
std::string format_double(double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars rejects a leading plus sign, so it is skipped, while a minus sign is kept:
  // "1.5e-07" gives digits "15" and exp10 -7.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero keeps its sign here: -0.0 becomes "-0.0".
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (kk >= length && kk <= 16) {
    // Whole numbers: 1e15 has kk 16 and gets 15 zeros, while 1e16 has kk 17 and takes the exponent
    // form.
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00012 has digits "12" and kk -3, so three zeros follow the point. 1e-6
    // has kk -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Goes through the float's shortest text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612 as a plain cast would give.
double widen_shortest(float v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double wide = static_cast<double>(v);
  std::from_chars(buf, res.ptr, wide);
  return wide;
}

// ------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Must run before a value's own text. A value after a key or at the top level needs no separator;
// an array element gets a comma unless it is the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
}

void Writer::null_value() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(double v) {
  before_value();
  out_.append(format_double(v));
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// Walks the value with a stack of its own: a value from outside may nest far deeper than
// the call stack allows.
void Writer::value(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  // The levels point into `root`, which must stay unchanged during the walk.
  std::vector<Level> levels;
  // Writes a scalar, or opens a container and leaves it on `levels`.
  auto start = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case T::null:
      case T::discarded: null_value(); return;
      case T::boolean: boolean(v.get<bool>()); return;
      case T::number_integer: integer(v.get<std::int64_t>()); return;
      case T::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
      case T::number_float: number(v.get<double>()); return;
      case T::string: string(v.get_ref<const std::string&>()); return;
      case T::binary:
        // JSON has no binary type, so the bytes 1 and 255 become [1,255].
        begin_array();
        for (auto byte : v.get_binary()) unsigned_integer(byte);
        end_array();
        return;
      case T::array: begin_array(); break;
      case T::object: begin_object(); break;
    }
    // Only arrays and objects reach this line; the other cases have returned.
    levels.push_back(Level{&v, v.cbegin()});
  };
  start(root);
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_array()) end_array();
      else end_object();
      levels.pop_back();
      continue;
    }
    // The iterator advances before start() runs, because start() may grow `levels` and leave `top`
    // dangling.
    const auto item = top.next++;
    if (top.container->is_object()) key(item.key());
    start(item.value());
  }
}

void Writer::open(bool array) {
  before_value();
  out_.push_back(array ? '[' : '{');
  stack_.push_back(Frame{array, true});
  deepest_ = std::max(deepest_, stack_.size());
}

// Needs an open container. The frame is popped before the line break so that the bracket lines up
// with the line that opened it; an empty container stays "[]" or "{}" even in pretty form.
void Writer::close() {
  const bool array = stack_.back().array;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(array ? ']' : '}');
}

void Writer::begin_object() { open(false); }

void Writer::key(std::string_view k) {
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent();
  append_quoted(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() { close(); }

void Writer::begin_array() { open(true); }

void Writer::end_array() { close(); }

// ------------------------------------------------------------------------------------
// ValueBuilder

nlohmann::json* ValueBuilder::place(nlohmann::json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  nlohmann::json* top = stack_.back();
  if (top->is_array()) {
    top->push_back(std::move(v));
    return &top->back();
  }
  // A repeated key overwrites the earlier value, so the last one wins.
  nlohmann::json& slot = (*top)[key_];
  slot = std::move(v);
  return &slot;
}

void ValueBuilder::number(double v) {
  if (std::isfinite(v)) place(v);
  else place(nullptr);
}

void ValueBuilder::string(std::string_view s) { place(utf8_lossy(s)); }

void reserve_output(std::string& out, std::size_t capacity) {
  if (capacity <= out.capacity()) return;
  out.reserve(capacity);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB boundaries, so the advice never reaches
  // memory outside the buffer: one spanning 3 to 12.5 MiB is advised from 4 to 12 MiB.
  if (out.capacity() >= 4 * kHuge) {
    auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t last = (begin + out.capacity()) & ~(kHuge - 1);
    // Only advice: the buffer works the same when the system declines.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

std::string dump(const nlohmann::json& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace zephlor::json
