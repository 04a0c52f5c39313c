// systemctl_standin: `systemctl --user` for a computer whose user manager a test plays.
// Tests install it as "systemctl" in a folder on PATH. Its state lies in the folder named
// by $SYSTEMCTL_STANDIN: "calls" gets one line per call (the arguments joined by spaces),
// "active/<unit>" marks a started unit, and a file "no-bus" there makes every call answer
// as systemctl does where no user manager runs. Unit files are read where the user manager
// reads them: $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user.
//
//   systemctl --user show-environment
//   systemctl --user daemon-reload
//   systemctl --user enable [--now] UNIT      links it into the [Install] WantedBy= target
//   systemctl --user disable [--now] UNIT
//   systemctl --user start|stop UNIT
//   systemctl --user is-active UNIT           "active" (0) or "inactive" (3)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

fs::path unitDir() {
  if (std::string c = env("XDG_CONFIG_HOME"); !c.empty() && c.front() == '/') return fs::path(c) / "systemd/user";
  return fs::path(env("HOME")) / ".config/systemd/user";
}

// The targets of the unit's [Install] WantedBy= lines.
std::vector<std::string> wantedBy(const fs::path& unit) {
  std::ifstream in(unit);
  std::vector<std::string> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) section = line;
    if (section == "[Install]" && line.starts_with("WantedBy=")) {
      std::istringstream words(line.substr(9));
      for (std::string w; words >> w;) out.push_back(w);
    }
  }
  return out;
}

int start(const fs::path& state, const std::string& unit) {
  if (!fs::exists(unitDir() / unit)) {
    std::fprintf(stderr, "Failed to start %s: Unit %s not found.\n", unit.c_str(), unit.c_str());
    return 5;
  }
  fs::create_directories(state / "active");
  std::ofstream(state / "active" / unit) << "active\n";
  return 0;
}

void stop(const fs::path& state, const std::string& unit) {
  std::error_code ec;
  fs::remove(state / "active" / unit, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path state = env("SYSTEMCTL_STANDIN");
  if (!state.empty()) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    std::ofstream(state / "calls", std::ios::app) << line << "\n";
  }
  if (state.empty() || fs::exists(state / "no-bus")) {
    std::fprintf(stderr, "Failed to connect to bus: No medium found\n");
    return 1;
  }
  if (args.empty() || args[0] != "--user") {
    std::fprintf(stderr, "systemctl_standin: only the user manager is played here\n");
    return 1;
  }
  args.erase(args.begin());
  bool now = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "--now") {
      now = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    std::fprintf(stderr, "systemctl_standin: no verb\n");
    return 1;
  }
  const std::string& verb = words[0];
  const std::string unit = words.size() > 1 ? words[1] : "";
  const fs::path file = unitDir() / unit;
  if (verb == "show-environment") {
    std::printf("HOME=%s\nPATH=%s\n", env("HOME").c_str(), env("PATH").c_str());
    return 0;
  }
  if (verb == "daemon-reload") return 0;
  if (verb == "enable") {
    if (unit.empty() || !fs::exists(file)) {
      std::fprintf(stderr, "Failed to enable unit: Unit file %s does not exist.\n", unit.c_str());
      return 1;
    }
    for (const std::string& target : wantedBy(file)) {
      const fs::path link = unitDir() / (target + ".wants") / unit;
      fs::create_directories(link.parent_path());
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_symlink(file, link);
      std::fprintf(stderr, "Created symlink %s → %s.\n", link.c_str(), file.c_str());
    }
    return now ? start(state, unit) : 0;
  }
  if (verb == "disable") {
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(unitDir(), ec)) {
      const fs::path link = d.path() / unit;
      if (d.path().extension() == ".wants" && fs::is_symlink(link)) {
        fs::remove(link);
        std::fprintf(stderr, "Removed \"%s\".\n", link.c_str());
      }
    }
    if (now) stop(state, unit);
    return 0;
  }
  if (verb == "start") return start(state, unit);
  if (verb == "stop") {
    stop(state, unit);
    return 0;
  }
  if (verb == "is-active") {
    const bool active = fs::exists(state / "active" / unit);
    std::printf("%s\n", active ? "active" : "inactive");
    return active ? 0 : 3;
  }
  std::fprintf(stderr, "Unknown command verb '%s'.\n", verb.c_str());
  return 1;
}
