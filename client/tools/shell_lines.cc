/*
 * Builds shell text by two ways of quoting: values go between double quotes with the special
 * characters escaped, and words go between single quotes only when they need it. shellBlock puts
 * the first form under a heading and adds the commands exactly as given.
 */
#include "client/tools/shell_lines.h"

namespace client {

std::string shellExport(std::string_view name, std::string_view value) {
  std::string out = "export " + std::string(name) + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string shellWord(std::string_view word) {
  // An empty word has to be quoted as '', or the shell would drop the argument.
  bool plain = !word.empty();
  for (char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_-./:@%+,=").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shellBlock(const std::vector<std::pair<std::string, std::string>>& vars,
                       const std::vector<std::string>& commands) {
  std::string out = "  " + std::string(kShellHeading) + "\n";
  for (const auto& [name, value] : vars) out += "    " + shellExport(name, value) + "\n";
  for (const auto& c : commands) out += "    " + c + "\n";
  return out;
}

}  // namespace client
