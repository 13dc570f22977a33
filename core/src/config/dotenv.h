// The .env file: parsing (pure) and loading into the environment.
//
// Syntax, as the common dotenv convention has it:
//   # comment                 blank lines and comment lines are skipped
//   export KEY=value          an optional "export " prefix
//   KEY = value # comment     unquoted: trimmed, " #" starts a comment, $VAR and ${VAR}
//                             are substituted
//   KEY='literal $text'       single quotes: taken as is, may span lines
//   KEY="a\nb ${VAR}"         double quotes: \n \r \t \" \\ \$ escapes and substitution,
//                             may span lines
// Keys are letters, digits, "_" and ".". A malformed entry stops parsing; the entries before
// it stand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_env.h"

namespace bw::config {

struct DotenvResult {
  std::vector<std::pair<std::string, std::string>> entries;
  // Set when parsing stopped early: describes the malformed entry.
  std::optional<std::string> error;
};

// `lookup` resolves a substituted variable that the file has not defined above; the file's
// own earlier entries are consulted only when `lookup` finds nothing.
DotenvResult parse_dotenv(std::string_view text,
                          const std::function<std::optional<std::string>(const std::string&)>&
                              lookup);

// Finds ".env" in the working directory or its nearest ancestor that has one and sets each
// variable it defines that is not set yet. Missing or unreadable files are ignored.
void load_dotenv(ConfigEnv& env);

}  // namespace bw::config
