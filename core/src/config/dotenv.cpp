/*
 * Parses .env text into an ordered list of key/value entries, and loads the nearest .env file
 * found by walking up from the working directory. Parser makes one pass over the text, with pos_
 * and line_ moving only forward. run alternates skip_to_entry and parse_entry, and stops at the
 * first error, which it reports with the line where that entry began. Each accepted entry is also
 * stored in defined_, so a later $NAME can fall back to it when the lookup has no value.
 */
#include "config/dotenv.h"

#include <fmt/format.h>

#include <unordered_map>

namespace bw::config {
namespace {

// Keys may contain '.', but substitution names may not. After "A.B=1", the text "$A.B" looks up A
// and keeps ".B" as literal text.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  Parser(std::string_view text,
         const std::function<std::optional<std::string>(const std::string&)>& lookup)
      : s_(text), lookup_(lookup) {}

  // Entries parsed before an error stay in the result. A repeated key is pushed twice, and
  // defined_ keeps its last value.
  DotenvResult run() {
    DotenvResult out;
    while (skip_to_entry()) {
      size_t start_line = line_;
      auto entry = parse_entry();
      if (!entry) {
        out.error = fmt::format("line {}: {}", start_line, error_);
        break;
      }
      defined_[entry->first] = entry->second;
      out.entries.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  // Every consumer moves through advance, so line_ counts each newline consumed, including
  // newlines inside quoted values.
  void advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) advance();
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') advance();
    if (!at_end()) advance();
  }

  // Skips blank and comment lines; true when an entry starts at pos_.
  bool skip_to_entry() {
    while (!at_end()) {
      skip_blanks();
      if (at_end()) return false;
      char c = peek();
      // A leading '\r' marks an empty CRLF line.
      if (c == '\n' || c == '\r' || c == '#') {
        skip_line();
        continue;
      }
      return true;
    }
    return false;
  }

  std::optional<std::pair<std::string, std::string>> parse_entry() {
    // Only "export" followed by one space is recognised. "export\tX=1" reads the key "export" and
    // then fails with "expected '=' after export".
    if (s_.substr(pos_).starts_with("export ")) {
      pos_ += 7;
      skip_blanks();
    }
    size_t key_start = pos_;
    while (!at_end() && is_key_char(peek())) advance();
    std::string key(s_.substr(key_start, pos_ - key_start));
    if (key.empty()) return fail("expected a variable name");
    skip_blanks();
    if (at_end() || peek() != '=') return fail("expected '=' after " + key);
    advance();
    skip_blanks();
    std::string value;
    if (!at_end() && peek() == '\'') {
      if (!single_quoted(value)) return std::nullopt;
      if (!rest_is_comment()) return std::nullopt;
    } else if (!at_end() && peek() == '"') {
      if (!double_quoted(value)) return std::nullopt;
      if (!rest_is_comment()) return std::nullopt;
    } else {
      unquoted(value);
    }
    return std::make_pair(std::move(key), std::move(value));
  }

  std::nullopt_t fail(std::string msg) {
    error_ = std::move(msg);
    return std::nullopt;
  }

  // The value may span lines, and its contents are taken verbatim, with no escapes or
  // substitution.
  bool single_quoted(std::string& out) {
    advance();
    size_t start = pos_;
    while (!at_end() && peek() != '\'') advance();
    if (at_end()) return fail("unterminated single quote"), false;
    out.assign(s_.substr(start, pos_ - start));
    advance();
    return true;
  }

  bool double_quoted(std::string& out) {
    advance();
    while (!at_end() && peek() != '"') {
      char c = peek();
      // A backslash that is the last byte of the text is treated as literal, and the value then
      // fails as unterminated.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        advance();
        char e = peek();
        advance();
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"':
          case '\\':
          case '$':
          case '\'': out += e; break;
          // Unknown escapes keep the backslash, so \q stays as "\q".
          default:
            out += '\\';
            out += e;
        }
      } else if (c == '$') {
        substitute(out);
      } else {
        out += c;
        advance();
      }
    }
    if (at_end()) return fail("unterminated double quote"), false;
    advance();
    return true;
  }

  void unquoted(std::string& out) {
    while (!at_end() && peek() != '\n') {
      char c = peek();
      // '#' starts a comment only at the start of the value or after a blank. "a#b" stays whole,
      // while "a #b" gives "a".
      if (c == '#' && (out.empty() || is_blank(out.back()))) break;
      // A backslash escapes the next character, but not a newline; a trailing backslash therefore
      // stays literal.
      if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '\n') {
        advance();
        out += peek();
        advance();
      } else if (c == '$') {
        substitute(out);
      } else {
        out += c;
        advance();
      }
    }
    skip_line();
    while (!out.empty() && (is_blank(out.back()) || out.back() == '\r')) out.pop_back();
  }

  // After a closing quote only blanks and a comment may follow on the line.
  bool rest_is_comment() {
    skip_blanks();
    if (!at_end() && peek() == '\r') advance();
    if (at_end() || peek() == '\n' || peek() == '#') {
      skip_line();
      return true;
    }
    return fail("unexpected text after closing quote"), false;
  }

  // At a '$': appends the value of $NAME or ${NAME}, or a literal '$' when no name follows.
  void substitute(std::string& out) {
    advance();
    std::string name;
    if (!at_end() && peek() == '{') {
      // The search for '}' is not limited to the current line. With no '}' anywhere after it, only
      // '$' is emitted, and the '{' is then read as ordinary text.
      size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) {
        out += '$';
        return;
      }
      name.assign(s_.substr(pos_ + 1, close - pos_ - 1));
      while (pos_ <= close) advance();
    } else {
      while (!at_end() && is_name_char(peek())) {
        name += peek();
        advance();
      }
      if (name.empty()) {
        out += '$';
        return;
      }
    }
    // The process environment wins over earlier entries of the file, and an unknown name adds
    // nothing.
    if (auto v = lookup_(name)) {
      out += *v;
    } else if (auto it = defined_.find(name); it != defined_.end()) {
      out += it->second;
    }
  }

  std::string_view s_;
  const std::function<std::optional<std::string>(const std::string&)>& lookup_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::string error_;
  std::unordered_map<std::string, std::string> defined_;
};

}  // namespace

DotenvResult parse_dotenv(std::string_view text,
                          const std::function<std::optional<std::string>(const std::string&)>&
                              lookup) {
  return Parser(text, lookup).run();
}

// From "/home/u/p" this tries /home/u/p/.env, /home/u/.env, /home/.env and then /.env. The first
// regular file found ends the search even if it cannot be read. A parse error is ignored, and the
// entries before it are still applied.
void load_dotenv(ConfigEnv& env) {
  auto dir = env.current_dir();
  if (!dir || dir->empty()) return;
  std::string d = *dir;
  for (;;) {
    // The root is handled separately so the path is "/.env" rather than "//.env".
    std::string path = d == "/" ? "/.env" : d + "/.env";
    if (env.is_file(path)) {
      auto text = env.read_file(path);
      if (!text) return;
      auto parsed = parse_dotenv(*text, [&](const std::string& name) { return env.var(name); });
      for (const auto& [k, v] : parsed.entries) env.set_var_if_unset(k, v);
      return;
    }
    if (d == "/") return;
    size_t slash = d.rfind('/');
    // A directory without any '/' ends the search.
    if (slash == std::string::npos) return;
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
}

}  // namespace bw::config
