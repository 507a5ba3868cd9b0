/*
 * Reads JSON text in one forward pass and reports failures by throwing ReadError, which parse()
 * turns into a Result. The TextReader methods share one cursor, pos_: peek() skips whitespace and
 * shows the next byte without taking it, and the readers then consume from there. Typed callers
 * drive the token and container methods themselves, while read_value() builds a JSON tree and
 * skip_value() checks and drops a value. Containers follow a fixed order of begin, next, value and
 * end, with depth_ counting the open ones. The value_* functions and detail helpers give already
 * parsed values the same error wording, without a position.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json.hpp"
#include "lib/json_scan.hpp"

namespace zephlor::json {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string position_suffix(std::string_view text, std::size_t index) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
}

// A found string as the reader's messages quote it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up fail the `c < 0x20` test and pass
  // through unchanged, keeping UTF-8 text readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_int: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: break;
  }
  return "floating point `" + format_double(n.f) + "`";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

// Appends one code point as one to four UTF-8 bytes, the lead byte carrying the top bits and each
// later byte six more. 0x20AC becomes E2 82 AC. Surrogates are not checked here; parse_escape
// rules them out before it calls.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for a character that is no hex digit; hex_escape tests for that before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the -1 peek() returns at the end of the text can be passed in and is simply
// no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ------------------------------------------------------------------------------------
// Errors

void TextReader::fail(std::string message) const {
  // pos_ is already past the offending input, so the reported column is that of the last byte
  // consumed.
  throw ReadError{std::move(message) + position_suffix(text_, pos_)};
}

void TextReader::fail_peek(std::string message) const {
  // For a byte that was looked at but not consumed: the extra 1 makes the column point at it. At
  // the end of the text the index is held to the text's size, which also keeps position_suffix
  // inside its bounds.
  throw ReadError{std::move(message) + position_suffix(text_, std::min(text_.size(), pos_ + 1))};
}

// Never returns. It must be called while the wrong value is still unread, because it reads that
// value to quote it in the message. A scalar is consumed first, so the position is its end: a
// boolean wanted where the text is `"ab"` reports column 4. If the value is itself malformed, its
// own syntax error is thrown instead.
void TextReader::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
      eat();
      found = describe_number(parse_number_after_sign(false));
      break;
    case '"': {
      eat();
      std::string s;
      parse_string(&s);
      found = "string " + debug_quoted(s);
      break;
    }
    // Arrays and objects are named by their kind alone and left unread, so their contents are
    // neither checked nor quoted.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        found = describe_number(parse_number_after_sign(true));
        break;
      }
      fail_peek("expected value");
  }
  fail(invalid_type_text(found, expected));
}

// Gives a parsed value the same wording that TextReader::invalid_type gives one still in the text,
// so both routes produce the same message apart from the position.
std::string describe_found_value(const nlohmann::json& found) {
  using T = nlohmann::json::value_t;
  switch (found.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return describe_number(detail::number_of(found));
    case T::string: return "string " + debug_quoted(found.get_ref<const std::string&>());
    case T::binary:
    case T::array: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

void value_invalid_type(const nlohmann::json& found, std::string_view expected) {
  throw ReadError{invalid_type_text(describe_found_value(found), expected)};
}

void value_fail(std::string message) { throw ReadError{std::move(message)}; }

namespace detail {

// The wording depends on `count`: none, one, two joined by "or", or a list. With names a, b and c
// the result ends in "expected one of `a`, `b`, `c`". `names` is not touched when `count` is 0.
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `";
  out.append(found).append("`, ");
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  if (count == 1) return out + "`" + std::string(names[0]) + "`";
  if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

// `r` is null when the number came from a parsed value, and the message then has no position. Both
// branches throw, so the text is moved from only once.
void fail_integer_range(TextReader* r, const Number& n, std::string_view expected) {
  std::string text = "invalid value: " + describe_number(n) + ", expected " + std::string(expected);
  if (r != nullptr) r->fail(std::move(text));
  value_fail(std::move(text));
}

void fail_float_type(TextReader* r, double v, std::string_view expected) {
  Number n;
  n.kind = Number::Kind::floating;
  n.f = v;
  std::string text = invalid_type_text(describe_number(n), expected);
  if (r != nullptr) r->fail(std::move(text));
  value_fail(std::move(text));
}

// Brings a parsed number to the form the text reader produces: non-negative integers are
// unsigned_int and only negative ones signed_int. `v` must hold a number.
Number number_of(const nlohmann::json& v) {
  Number n;
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // too and reading those as int64_t would garble anything above its maximum.
  if (v.is_number_unsigned()) {
    n.kind = Number::Kind::unsigned_int;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) {
      n.kind = Number::Kind::unsigned_int;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::signed_int;
      n.i = i;
    }
  } else {
    n.kind = Number::Kind::floating;
    n.f = v.get<double>();
  }
  return n;
}

}  // namespace detail

// ------------------------------------------------------------------------------------
// Tokens

int TextReader::peek() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // The cast keeps bytes in 0 to 255, so a 0xFF byte in the text cannot be mistaken for the -1
  // that marks the end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Bounds nesting, and with it the recursion of skip_value() and read_value_at_depth(). Callers run
// it before eating the bracket, so the error points at the bracket that went too deep. Each
// successful call is paired with the leave() in end_object() or end_array().
void TextReader::enter() {
  if (++depth_ > static_cast<int>(kMaxDepth)) fail_peek("recursion limit exceeded");
}

// `rest` is the word without its first letter, which the caller has eaten. What follows the word
// is not examined: for `nullx` this succeeds, and the x is rejected by whichever read comes next.
void TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    char c = text_[pos_++];
    if (c != expected) fail("expected ident");
  }
}

// On false nothing but whitespace has been consumed, so the caller can go on to read the value.
// Once an `n` is seen there is no way back: anything but `null` throws.
bool TextReader::read_null_if_present() {
  if (peek() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

bool TextReader::read_bool() {
  int c = peek();
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

void TextReader::read_string(std::string& out, std::string_view expected) {
  // The check precedes eat() because invalid_type() needs the value whole, opening quote included.
  if (peek() != '"') invalid_type(expected);
  eat();
  // parse_string() appends, so old contents have to go first.
  out.clear();
  parse_string(&out);
}

// Copies runs of plain bytes in one go; escapes, control bytes and the closing quote
// stop the run. Invalid UTF-8 is reported after the closing quote, as the reader's texts expect.
void TextReader::parse_string(std::string* out) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  // `run` marks the first byte not yet copied to `out`, and `i` is the scan position. pos_ is only
  // updated on leaving the loop or around an escape, so each failing path must set it before
  // calling fail().
  std::size_t run = pos_;
  std::size_t i = pos_;
  bool bad_utf8 = false;
  while (true) {
    i += detail::find_special(p + i, n - i);
    if (i >= n) {
      pos_ = n;
      fail("EOF while parsing a string");
    }
    auto c = static_cast<unsigned char>(p[i]);
    // A valid multi-byte sequence is stepped over whole and stays part of the run. An invalid byte
    // is stepped over alone and remembered, so an unterminated string or bad escape further on is
    // reported in its place.
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p + i), n - i);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      i += len;
      continue;
    }
    if (c == '"') {
      if (out != nullptr) {
        if (i - run > (std::size_t{1} << 20)) reserve_output(*out, out->size() + (i - run));
        out->append(p + run, i - run);
      }
      pos_ = i + 1;
      if (bad_utf8) fail("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      // Copies what precedes the backslash before parse_escape() appends the decoded character;
      // the next run then starts behind the escape. For `ab\ncd` the appends are "ab", a newline
      // and "cd".
      if (out != nullptr) out->append(p + run, i - run);
      pos_ = i + 1;
      parse_escape(out);
      run = i = pos_;
      continue;
    }
    pos_ = i + 1;
    fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Reads exactly four hex digits at pos_. All four are consumed even when one is bad, so the error
// position is the end of the group.
std::uint16_t TextReader::hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail("EOF while parsing a string");
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) fail("invalid escape");
  return static_cast<std::uint16_t>(value);
}

// After the backslash. `out` null means the string is being skipped: then the code
// points of \u escapes are not checked, only their four hex digits.
void TextReader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) fail("EOF while parsing a string");
  char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: fail("invalid escape");
  }
  if (c != 'u') {
    if (out != nullptr) out->push_back(plain);
    return;
  }
  std::uint16_t unit = hex_escape();
  // When skipping, a surrogate pair needs no special care: its second half is met by
  // parse_string() as an escape of its own.
  if (out == nullptr) return;
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    push_utf8(*out, unit);
    return;
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    if (text_[pos_++] != expected) fail("unexpected end of hex escape");
  }
  std::uint16_t low = hex_escape();
  if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
  // Each half supplies ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  // The largest pair gives 0x10FFFF, so the result fits four UTF-8 bytes.
  push_utf8(*out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00u));
}

Number TextReader::read_number(std::string_view expected) {
  int c = peek();
  if (c == '-') {
    eat();
    return parse_number_after_sign(false);
  }
  if (is_digit(c)) return parse_number_after_sign(true);
  invalid_type(expected);
}

// With `positive` true the first digit is still unread; with false the minus sign has just been
// eaten. The number's spelling decides its kind: `1.0` and `1e2` are floating although they are
// whole.
Number TextReader::parse_number_after_sign(bool positive) {
  // Steps back over the minus sign, as the floating-point conversion below needs the complete
  // token.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  char first = text_[pos_++];
  // Unlike peek() this does not skip whitespace, so `1 2` ends after the 1 instead of running on
  // into the next digit.
  auto peek_raw = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero stands alone before any fraction or exponent: `01` is rejected, `0.1` is
    // fine.
    if (is_digit(peek_raw())) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_raw())) {
      auto d = static_cast<std::uint64_t>(text_[pos_++] - '0');
      // Tests before multiplying, so the sum cannot wrap. 18446744073709551615 still fits; with a
      // final 6 the limit is one lower, overflow is set and the number becomes floating. The
      // remaining digits are still consumed.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else if (!overflow) significand = significand * 10 + d;
    }
  } else {
    fail("invalid number");
  }
  bool is_float = overflow;
  if (peek_raw() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek_raw())) {
      if (peek_raw() == -1) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(peek_raw())) ++pos_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    is_float = true;
    ++pos_;
    if (peek_raw() == '+' || peek_raw() == '-') ++pos_;
    if (!is_digit(peek_raw())) {
      if (peek_raw() == -1) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (is_digit(peek_raw())) ++pos_;
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::unsigned_int;
      n.u = significand;
      return n;
    }
    // -0 and numbers below the 64-bit signed range stay floating point.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::signed_int;
      // The negation is done in unsigned arithmetic because the magnitude can be 2^63, which has
      // no positive int64_t. There it yields the bit pattern of the lowest int64_t.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.kind = Number::Kind::floating;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  // The grammar has been checked by now, so range is the only failure left to handle. from_chars
  // also ignores the locale, so the decimal point is a dot everywhere.
  auto res = std::from_chars(b, e, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range is either too large (an error) or too small (zero).
    std::string_view token(b, static_cast<std::size_t>(e - b));
    std::size_t epos = token.find_first_of("eE");
    long long exponent = 0;
    if (epos != std::string_view::npos) {
      std::string_view digits = token.substr(epos + 1);
      bool neg = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing the long long.
      for (char d : digits) exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000LL);
      if (neg) exponent = -exponent;
    }
    std::string_view mantissa = token.substr(0, epos);
    if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
    long long int_digits = static_cast<long long>(std::min(mantissa.find('.'), mantissa.size()));
    // The exponent plus the count of digits before the point estimates the magnitude. `1e400`
    // gives 401 and fails; `1e-400` gives -399 and becomes zero.
    if (exponent + int_digits > 0) fail("number out of range");
    n.f = positive ? 0.0 : -0.0;
  } else if (!std::isfinite(n.f)) {
    fail("number out of range");
  }
  if (!positive && n.f == 0) n.f = -0.0;
  return n;
}

// ------------------------------------------------------------------------------------
// Containers

void TextReader::begin_object(std::string_view expected) {
  if (peek() != '{') invalid_type(expected);
  enter();
  eat();
}

// Start with `first` true and call until it returns false, reading colon() and one value after
// each true. The closing brace is left for end_object().
bool TextReader::next_key(std::string& key, bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (c == -1) fail_peek("EOF while parsing an object");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `}`");
    eat();
    c = peek();
  }
  first = false;
  if (c == '"') {
    eat();
    key.clear();
    parse_string(&key);
    return true;
  }
  // Reached only after a comma, since a brace met earlier has already returned false.
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void TextReader::colon() {
  int c = peek();
  if (c == ':') {
    eat();
    return;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// After next_key() has returned false the brace is certain to be here. The other branches serve
// callers that stop asking for keys sooner.
void TextReader::end_object() {
  int c = peek();
  if (c == '}') {
    eat();
    leave();
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

void TextReader::begin_array(std::string_view expected) {
  if (peek() != '[') invalid_type(expected);
  enter();
  eat();
}

// Works like next_key(), but stops at the element's first byte without judging it. In `[,1]` the
// comma is therefore rejected by the value read that follows.
bool TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == -1) fail_peek("EOF while parsing a list");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    eat();
    c = peek();
    if (c == ']') fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
  }
  first = false;
  return true;
}

// A caller that reads a set number of elements and then calls this gets an error if more follow.
void TextReader::end_array() {
  int c = peek();
  if (c == ']') {
    eat();
    leave();
    return;
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void TextReader::finish() {
  if (peek() != -1) fail_peek("trailing characters");
}

// ------------------------------------------------------------------------------------
// Free-form values

void TextReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n': eat(); parse_ident("ull"); return;
    case 't': eat(); parse_ident("rue"); return;
    case 'f': eat(); parse_ident("alse"); return;
    case '-': eat(); parse_number_after_sign(false); return;
    // The null output turns off copying and surrogate checks, while quotes, control bytes, escapes
    // and UTF-8 are still verified. Skipped numbers get the full check, so `1e400` fails here too.
    case '"': eat(); parse_string(nullptr); return;
    case '[': {
      enter();
      eat();
      bool first = true;
      while (next_element(first)) skip_value();
      end_array();
      return;
    }
    case '{': {
      enter();
      eat();
      bool first = true;
      // scratch_ is shared by all nesting levels and overwritten by inner objects, which is
      // harmless because the key is not used after this call. Keys are decoded, so their
      // surrogates are checked even while skipping.
      while (next_key(scratch_, first)) {
        colon();
        skip_value();
      }
      end_object();
      return;
    }
    default:
      if (is_digit(c)) {
        parse_number_after_sign(true);
        return;
      }
      fail_peek("expected value");
  }
}

nlohmann::json TextReader::read_value() { return read_value_at_depth(); }

nlohmann::json TextReader::read_value_at_depth() {
  int c = peek();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n': eat(); parse_ident("ull"); return nullptr;
    case 't': eat(); parse_ident("rue"); return true;
    case 'f': eat(); parse_ident("alse"); return false;
    case '"': {
      eat();
      std::string s;
      parse_string(&s);
      return s;
    }
    case '[': {
      enter();
      eat();
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) arr.push_back(read_value_at_depth());
      end_array();
      return arr;
    }
    case '{': {
      enter();
      eat();
      nlohmann::json obj = nlohmann::json::object();
      bool first = true;
      // Local to each level: the nested read below runs before `key` is used for the store, so a
      // shared buffer would hold an inner object's key by then.
      std::string key;
      while (next_key(key, first)) {
        colon();
        obj[key] = read_value_at_depth();  // a repeated key keeps the last value
      }
      end_object();
      return obj;
    }
    default: break;
  }
  Number n;
  if (c == '-') {
    eat();
    n = parse_number_after_sign(false);
  } else if (is_digit(c)) {
    n = parse_number_after_sign(true);
  } else {
    fail_peek("expected value");
  }
  // Integers are stored as 64-bit integers and not as doubles, which keeps values such as
  // 9007199254740993 exact.
  switch (n.kind) {
    case Number::Kind::unsigned_int: return n.u;
    case Number::Kind::signed_int: return n.i;
    case Number::Kind::floating: break;
  }
  return n.f;
}

// Accepts exactly one value with optional whitespace around it; finish() rejects anything after
// it. Only ReadError becomes an error result, so other exceptions, such as a failed allocation,
// pass through to the caller.
Result<nlohmann::json> parse(std::string_view text) {
  try {
    TextReader r(text);
    nlohmann::json v = r.read_value();
    r.finish();
    return v;
  } catch (ReadError& e) {
    return make_err(std::move(e.text));
  }
}

}  // namespace zephlor::json
