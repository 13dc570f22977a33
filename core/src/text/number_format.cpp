/*
 * Formats doubles and floats as text in three styles built on one decomposition. shortest turns a
 * value into its shortest round-tripping decimal digits and a power of ten. append_plain and
 * append_exponent lay those out, and the JSON, display and debug entry points choose between them
 * by magnitude.
 */
#include "text/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bw::text {
namespace {

// value = 0 or digits * 10^exp10, with digits free of trailing zeros.
struct Shortest {
  bool negative = false;
  char digits[32] = {};
  int len = 0;
  int exp10 = 0;
};

// Example: 1234.5 prints as 1.2345e+03, giving digits 12345, len 5 and exp 3, so exp10 = 3 - 4 =
// -1.
template <class F>
Shortest shortest(F v) {
  Shortest s;
  s.negative = std::signbit(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds d[.ddd]e±XX
  const char* p = buf;
  const char* end = r.ptr;
  int exp = 0;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', end - buf));
  for (; p < e; ++p) {
    if (*p != '.') s.digits[s.len++] = *p;
  }
  // A '+' sign is skipped before the exponent is parsed.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  while (s.len > 1 && s.digits[s.len - 1] == '0') --s.len;
  // scientific d.ddd e X  ==  digits * 10^(X - (len-1))
  s.exp10 = exp - (s.len - 1);
  // Zero prints as 0e+00; exp10 is reset so that every zero has a single representation.
  if (s.len == 1 && s.digits[0] == '0') s.exp10 = 0;
  return s;
}

void append_plain(std::string& out, const Shortest& s, bool force_fraction) {
  // Positional notation. kk is the position of the decimal point relative to the digits.
  int kk = s.len + s.exp10;
  if (s.exp10 >= 0) {
    out.append(s.digits, s.len);
    out.append(static_cast<size_t>(s.exp10), '0');
    if (force_fraction) out += ".0";
  } else if (kk > 0) {
    out.append(s.digits, kk);
    out += '.';
    out.append(s.digits + kk, s.len - kk);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(s.digits, s.len);
  }
}

void append_exponent(std::string& out, const Shortest& s) {
  int kk = s.len + s.exp10;
  out += s.digits[0];
  if (s.len > 1) {
    out += '.';
    out.append(s.digits + 1, s.len - 1);
  }
  out += 'e';
  // The printed exponent is kk - 1, so 1e20 (digits 1, exp10 20, kk 21) prints as "1e20".
  out += std::to_string(kk - 1);
}

bool is_zero(const Shortest& s) { return s.len == 1 && s.digits[0] == '0'; }

template <class F>
std::string debug_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  Shortest s = shortest(v);
  std::string out;
  if (s.negative) out += '-';
  int kk = s.len + s.exp10;
  // Exponent form applies once more than 16 integer digits would be needed, or at 0.0001 and below
  // (kk <= -4).
  if (is_zero(s) || (kk > -4 && kk <= 16)) {
    append_plain(out, s, true);
  } else {
    append_exponent(out, s);
  }
  return out;
}

template <class F>
std::string display_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  Shortest s = shortest(v);
  std::string out;
  if (s.negative) out += '-';
  // Always positional and never with a forced ".0", so 3.0 prints as "3" and 1e20 as twenty-one
  // digits.
  append_plain(out, s, false);
  return out;
}

}  // namespace

void format_json_to(std::string& out, double v) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  Shortest s = shortest(v);
  if (s.negative) out += '-';
  int kk = s.len + s.exp10;
  // Plain down to kk = -4, so 0.00001 prints plain here but as 1e-5 in debug form. Zero always
  // prints plain, and negative zero prints as -0.0.
  if (is_zero(s) || (kk > -5 && kk <= 16)) {
    append_plain(out, s, true);
  } else {
    append_exponent(out, s);
  }
}

std::string format_json(double v) {
  std::string out;
  format_json_to(out, v);
  return out;
}

std::string format_display(double v) { return display_impl(v); }
std::string format_display(float v) { return display_impl(v); }
std::string format_debug(double v) { return debug_impl(v); }
std::string format_debug(float v) { return debug_impl(v); }

}  // namespace bw::text
