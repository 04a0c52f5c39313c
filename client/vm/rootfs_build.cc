/*
 * Turns the computer's apt set-up into one mmdebstrap command and runs it. Run first reads the
 * release and picks the source lines, refusing early when something is lacking. It then starts the
 * program and passes each line of output to rootfsProgress, which turns it into steps and counts
 * for the caller. The same output is kept, so that on failure rootfsBuildFailure can look in it
 * for the cause. The parsers for the two apt source formats both produce aptEntry, so the filter
 * in sources() is written once.
 */
#include "client/vm/rootfs_build.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"

namespace client {

namespace {

inline constexpr const char* kNoProgram =
    "没有找到 mmdebstrap，无法在这台电脑上制作沙箱用的 Linux 环境。请先安装 Debian 的 mmdebstrap 软件包"
    "（sudo apt-get install mmdebstrap）后再试。";
inline constexpr const char* kDebianSuite = "bookworm";
inline constexpr const char* kNotDebian =
    "这台电脑不是 Debian 或 Ubuntu。沙箱用的 Linux 环境要从 Debian 的软件源（deb.debian.org）制作，需要："
    "mmdebstrap 程序、Debian 软件源的签名钥匙（debian-archive-keyring，放在 /usr/share/keyrings/debian-archive-keyring.gpg）"
    "和能连上 deb.debian.org 的网络。准备好这些后再试。";
inline constexpr const char* kFromDebian =
    "这台电脑不是 Debian 或 Ubuntu：沙箱用的 Linux 环境从 Debian 的软件源（deb.debian.org）制作。";
inline constexpr const char* kNoUserNamespace =
    "这台电脑不允许普通用户使用用户命名空间（user namespace），无法以普通用户身份制作沙箱用的 Linux 环境。"
    "请让管理员开启（sysctl kernel.unprivileged_userns_clone=1，并在 /etc/subuid 和 /etc/subgid 里给这个用户分配编号），"
    "或者用 root 运行一次 tembra agent setup。";

inline constexpr const char* kNoSubordinateIDs =
    "这个用户在 /etc/subuid 和 /etc/subgid 里没有可用的子用户编号，mmdebstrap 无法以普通用户身份制作沙箱用的 Linux 环境。"
    "请让管理员分配（例如 sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 用户名，"
    "并装好 uidmap 软件包），或者用 root 运行一次 tembra agent setup。";

// apt's sizes are decimal: "29.7 MB", "151 kB", "6924 B".
int64_t aptBytes(std::string_view number, std::string_view unit) {
  // strtod yields 0 for text that is no number, and a unit not listed below, "B" included, counts
  // as bytes. "2.46" with "MB" gives 2460000.
  const double n = std::strtod(std::string(number).c_str(), nullptr);
  double scale = 1;
  if (unit == "kB") scale = 1e3;
  if (unit == "MB") scale = 1e6;
  if (unit == "GB") scale = 1e9;
  return int64_t(n * scale);
}

// Splits at spaces and tabs, with runs of them counting as one break. The pieces are views into
// the given line, so its buffer must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    // Trailing blanks leave end equal to at, and no empty field is added.
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes beyond ASCII,
  // hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One entry of the apt sources, in either format.
struct aptEntry {
  std::vector<std::string> types, uris, suites, components;
  std::string signedBy;  // a keyring file; empty when none is named
  bool inlineKey = false;  // the key itself stands in the entry: a third party's way
};

// Like fields(), but with copies that may outlive the text; the callers store them in entries or
// split a temporary string.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : fields(text)) out.emplace_back(w);
  return out;
}

// "deb [signed-by=/k arch=amd64] URI SUITE COMPONENT..."
std::vector<aptEntry> oneLineEntries(std::string_view text) {
  std::vector<aptEntry> out;
  for (auto line : base::Split(text, "\n")) {
    // Without a '#', find gives npos and substr keeps the whole line. A line that is all comment
    // becomes empty and falls out at the word count below.
    line = base::TrimSpace(line.substr(0, line.find('#')));
    std::vector<std::string> w = words(line);
    // The shortest usable entry has a type, a URI and a suite.
    if (w.size() < 3) continue;
    aptEntry e;
    e.types.push_back(w[0]);
    size_t at = 1;
    // Options may hold blanks, so the words are joined up to the one that ends in "]".
    // "[arch=amd64 signed-by=/k]" arrives as two words, and the URI is then at index 3. If no word
    // closes the bracket, at runs past the end and the check after this block drops the line.
    if (w[at].starts_with("[")) {
      std::string opts;
      for (; at < w.size(); ++at) {
        opts += " " + w[at];
        if (w[at].ends_with("]")) break;
      }
      ++at;
      opts.erase(std::remove_if(opts.begin(), opts.end(), [](char c) { return c == '[' || c == ']'; }), opts.end());
      for (const std::string& o : words(opts)) {
        // 10 is the length of "signed-by=". The other options are not carried over.
        if (o.starts_with("signed-by=")) e.signedBy = o.substr(10);
      }
    }
    // Both w[at] and w[at + 1] are read below, so a line that ends after its options or its URI is
    // dropped here.
    if (at + 1 >= w.size()) continue;
    e.uris.push_back(w[at]);
    e.suites.push_back(w[at + 1]);
    e.components.assign(w.begin() + long(at) + 2, w.end());
    out.push_back(std::move(e));
  }
  return out;
}

// Paragraphs of "Field: value" lines; a line that begins with a space continues its field.
std::vector<aptEntry> deb822Entries(std::string_view text) {
  std::vector<aptEntry> out;
  std::map<std::string, std::string> para;
  std::string last;
  bool inlineKey = false;
  // Closes the current paragraph. A field that was not given reads as empty through para[], so a
  // paragraph without Enabled counts as enabled. The state is cleared even when nothing was added,
  // or a disabled paragraph's fields would leak into the next one.
  const auto flush = [&] {
    if (!para.empty() && lower(base::TrimSpace(para["enabled"])) != "no") {
      aptEntry e{.types = words(para["types"]),
                 .uris = words(para["uris"]),
                 .suites = words(para["suites"]),
                 .components = words(para["components"]),
                 .signedBy = inlineKey ? "" : std::string(base::TrimSpace(para["signed-by"])),
                 .inlineKey = inlineKey};
      out.push_back(std::move(e));
    }
    para.clear();
    last.clear();
    inlineKey = false;
  };
  for (auto line : base::Split(text, "\n")) {
    if (base::TrimSpace(line).empty()) {
      flush();
      continue;
    }
    if (line.starts_with("#")) continue;
    if (line.starts_with(" ") || line.starts_with("\t")) {
      // An indented line under Signed-By is taken as the body of an embedded key. Only the fact is
      // recorded, which is enough for sources() to leave the entry out.
      if (last == "signed-by") inlineKey = true;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    last = lower(base::TrimSpace(line.substr(0, colon)));
    para[last] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  // The last paragraph need not be followed by a blank line, so it is closed here.
  flush();
  return out;
}

std::vector<aptEntry> entriesIn(const std::string& aptDir) {
  std::vector<aptEntry> out;
  if (auto text = base::fs::ReadFile(base::fs::Join(aptDir, "sources.list"))) out = oneLineEntries(*text);
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code forms do not throw: a missing sources.list.d simply yields no files, and an
  // error on the way ends the walk with what was found.
  for (std::filesystem::directory_iterator it(base::fs::Join(aptDir, "sources.list.d"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    // The test is on the end of the name, so "old.list.save" and "off.list.disabled" are passed
    // over.
    if (path.ends_with(".list") || path.ends_with(".sources")) files.push_back(path);
  }
  // Directory order is unspecified; sorting keeps the order of the source arguments the same from
  // run to run.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    auto text = base::fs::ReadFile(f);
    if (!text) continue;
    auto more = f.ends_with(".list") ? oneLineEntries(*text) : deb822Entries(*text);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// The components each family's archive has.
bool archiveComponent(std::string_view family, std::string_view c) {
  static const std::vector<std::string_view> debian = {"main", "contrib", "non-free", "non-free-firmware"};
  static const std::vector<std::string_view> ubuntu = {"main", "restricted", "universe", "multiverse"};
  // Any family other than "ubuntu" is checked against Debian's list.
  const auto& known = family == "ubuntu" ? ubuntu : debian;
  return std::find(known.begin(), known.end(), c) != known.end();
}

// Whether this process may make a user namespace, the way mmdebstrap's unshare mode does.
bool userNamespaceAllowed() {
  // The attempt is made in a child because unshare changes the process that calls it. The child
  // also has a single thread, which the kernel requires for CLONE_NEWUSER. It leaves by _exit, so
  // the parent's exit handlers and buffered output are not run or written twice.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The earliest line that holds any of the words wins, whatever the order of the words. The result
// is a view into output, empty when nothing matches.
std::string_view firstLineWith(std::string_view output, std::initializer_list<std::string_view> words) {
  for (auto line : base::Split(output, "\n")) {
    for (auto w : words) {
      if (line.find(w) != std::string_view::npos) return base::TrimSpace(line);
    }
  }
  return {};
}

}  // namespace

rootfsBuild::rootfsBuild() : Root(::geteuid() == 0) {}

std::vector<std::string> rootfsBuild::sources() const {
  const osRelease rel = release();
  std::vector<std::string> out;
  if (rel.Suite.empty()) return out;
  // The security suite has two spellings: "bookworm-security", and "/updates" after the code name
  // as older Debian releases wrote it.
  const std::vector<std::string> suites = {rel.Suite, rel.Suite + "-security", rel.Suite + "-updates",
                                           rel.Suite + "/updates"};
  for (const aptEntry& e : entriesIn(AptDir)) {
    // One deb822 entry can carry "deb deb-src"; it is kept for its "deb", and only a "deb" line is
    // written out below.
    if (std::find(e.types.begin(), e.types.end(), "deb") == e.types.end()) continue;
    // A keyring of the archive's own ("debian-archive-keyring.gpg", "ubuntu-archive-
    // keyring.gpg"); a third party's entry names its own.
    if (e.inlineKey || (!e.signedBy.empty() && e.signedBy.find("archive-keyring") == std::string::npos)) continue;
    std::vector<std::string> comps;
    for (const std::string& c : e.components) {
      if (archiveComponent(rel.Family, c)) comps.push_back(c);
    }
    // One unknown component rejects the whole entry instead of being trimmed off. "virginia main
    // upstream import backport" keeps only "main", 1 of 4, and is dropped. An entry without
    // components is dropped as well.
    if (comps.empty() || comps.size() != e.components.size()) continue;
    const std::string opts = e.signedBy.empty() ? "" : " [signed-by=" + e.signedBy + "]";
    for (const std::string& uri : e.uris) {
      // A personal package archive serves the suite's name and components too.
      if (uri.starts_with("cdrom:") || uri.find("://ppa.launchpad") != std::string::npos) continue;
      for (const std::string& suite : e.suites) {
        // The comparison is exact, so "bookworm-backports" and "bookworm-pgdg" do not pass for
        // "bookworm".
        if (std::find(suites.begin(), suites.end(), suite) == suites.end()) continue;
        std::string line = "deb" + opts + " " + uri + " " + suite;
        for (const std::string& c : comps) line += " " + c;
        // The same source may stand in several files; the first place is kept. Lines that differ
        // only in signed-by count as different.
        if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
      }
    }
  }
  return out;
}

// Counts entries before the filter in sources(), so that Run can tell a computer with no sources
// from one whose sources are all unsuitable.
bool rootfsBuild::anySources() const { return !entriesIn(AptDir).empty(); }

osRelease rootfsBuild::release() const {
  auto text = base::fs::ReadFile(OSRelease);
  if (!text) return {};
  std::map<std::string, std::string> v;
  for (auto line : base::Split(*text, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view val = base::TrimSpace(line.substr(eq + 1));
    // The size check keeps a lone quote, which is both front and back, from being stripped as a
    // pair.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      val = val.substr(1, val.size() - 2);
    }
    v[std::string(base::TrimSpace(line.substr(0, eq)))] = std::string(val);
  }
  // ID and ID_LIKE are searched as one list. Linux Mint's "linuxmint ubuntu debian" holds both
  // families, so the test for "ubuntu" has to come before the one for "debian".
  const std::vector<std::string> like = words(v["ID"] + " " + v["ID_LIKE"]);
  const auto is = [&](std::string_view f) { return std::find(like.begin(), like.end(), f) != like.end(); };
  osRelease r;
  // An Ubuntu derivative (Linux Mint, say) names its own release in VERSION_CODENAME and
  // Ubuntu's, whose archive it draws from, in UBUNTU_CODENAME.
  if (is("ubuntu")) {
    r.Family = "ubuntu";
    r.Suite = !v["UBUNTU_CODENAME"].empty() ? v["UBUNTU_CODENAME"] : v["VERSION_CODENAME"];
  } else if (is("debian")) {
    r.Family = "debian";
    // May stay empty while Family is set; Run reports that as a missing code name, not as a
    // foreign system.
    r.Suite = v["VERSION_CODENAME"];
  }
  return r;
}

std::vector<std::string> rootfsBuild::proxyOptions(const base::Context& ctx) const {
  std::vector<std::string> out;
  auto program = base::proc::LookPath(AptConfig);
  // Without apt-config, or when it fails, the build goes on with no proxy options; this is not a
  // refusal.
  if (!program) return out;
  auto r = base::proc::Run(ctx, {.path = *program, .args = {"dump"}});
  if (!r.status.Success()) return out;
  // Lines as `Acquire::http::Proxy "http://proxy:3128/";`, and a host's own as
  // `Acquire::http::Proxy::deb.example.org "DIRECT";`.
  for (auto line : base::Split(r.output, "\n")) {
    line = base::TrimSpace(line);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sp);
    std::string_view value = base::TrimSpace(line.substr(sp + 1));
    const auto parts = base::Split(key, "::");
    // The third part must be exactly "proxy". "Acquire::https::Proxy::deb.debian.org" passes with
    // four parts, while "Acquire::http::Proxy-Auto-Detect" does not.
    if (parts.size() < 3 || lower(parts[0]) != "acquire" || lower(parts[2]) != "proxy") continue;
    if (value.ends_with(";")) value.remove_suffix(1);
    if (value.size() < 3 || value.front() != '"' || value.back() != '"') continue;  // empty, or a list
    out.push_back("--aptopt=" + std::string(key) + " " + std::string(value));
  }
  return out;
}

void rootfsProgress::report(std::string text) {
  // The callback may be empty, in which case reports are dropped. Stage and unpacking reports
  // carry the byte counts too, so the progress bar keeps its place between downloads.
  if (out_) out_(SetupStep{.Text = std::move(text), .Done = fetchedBytes_, .Total = needBytes_});
}

void rootfsProgress::Line(std::string_view line) {
  line = base::TrimSpace(line);
  static const std::pair<std::string_view, std::string_view> stages[] = {
      {"I: running apt-get update", "正在读取软件源的索引…"},
      {"I: downloading packages", "正在下载软件包…"},
      {"I: extracting archives", "正在解开基础软件包…"},
      {"I: installing essential packages", "正在安装基础软件包…"},
      {"I: installing remaining packages", "正在安装其余软件包…"},
      {"I: running --customize-hook", "正在写入沙箱的版本信息…"},
      {"I: cleaning package lists", "正在清理下载的软件包…"},
  };
  for (const auto& [prefix, text] : stages) {
    // A stage is announced once when it begins; a repeated line for the same stage reports
    // nothing.
    if (line.starts_with(prefix) && stage_ != text) {
      stage_ = text;
      return report(std::string(text));
    }
  }
  const auto f = fields(line);
  // "0 upgraded, 69 newly installed, ..." and "Need to get 29.7 MB of archives."
  if (f.size() >= 4 && f[3] == "newly" && f[2].size() > 0) {
    // apt runs more than once in a build and prints a new count each time, so the counts add up: 3
    // and then 1 make 4. The bytes needed are summed the same way.
    packages_ += std::strtoll(std::string(f[2]).c_str(), nullptr, 10);
    return;
  }
  if (f.size() >= 5 && f[0] == "Need" && f[1] == "to" && f[2] == "get") {
    needBytes_ += aptBytes(f[3], f[4]);
    return;
  }
  // A package's "Get:65 <site> bookworm/main amd64 git amd64 1:2.39.5 [7264 kB]"; the
  // index files have fewer words before their size.
  if (line.starts_with("Get:")) {
    const auto size = std::find_if(f.begin(), f.end(), [](std::string_view w) { return w.starts_with("["); });
    // In a package line the size is the eighth word, index 7. "Get:4 <site> bookworm/main amd64
    // Packages [8790 kB]" has it at index 5 and is skipped, since "Need to get" does not include
    // index files. The second test makes sure the unit word exists, and also covers a line with no
    // bracket at all.
    if (size - f.begin() < 6 || f.end() - size < 2) return;
    fetched_++;
    // The size spans two words, "[37.6" and "kB]"; the brackets are cut off and the result is
    // 37600.
    fetchedBytes_ += aptBytes(size->substr(1), (size + 1)->substr(0, (size + 1)->find(']')));
    return report(fmt::format("已下载 {} / {} 个软件包（{:.1f} / {:.1f} MB）", fetched_, packages_,
                              double(fetchedBytes_) / 1e6, double(needBytes_) / 1e6));
  }
  if (line.starts_with("Unpacking ")) {
    unpacked_++;
    return report(fmt::format("已解包 {} / {} 个软件包", unpacked_, packages_));
  }
}

// The reason apt gave for an index it could not read, in the person's words.
std::string indexReason(std::string_view why) {
  // Rows with fewer than four needles are filled up with empty views. These must be skipped in the
  // search, since an empty needle is found in any text.
  struct reason {
    std::array<std::string_view, 4> needles;
    const char* text;
  };
  static const reason reasons[] = {
      {{"Could not resolve", "Temporary failure resolving"}, "找不到这个网址的服务器（域名解析失败）"},
      {{"Connection refused", "Could not connect", "Unable to connect", "Network is unreachable"}, "连不上这个服务器"},
      {{"Connection timed out", "timed out"}, "连接超时"},
      {{"407"}, "代理要求登录（407）"},
      {{"404"}, "服务器上没有这个版本的索引（404）"},
      {{"403"}, "服务器拒绝访问（403）"},
      {{"does not have a Release file"}, "这个软件源没有 Release 文件"},
      {{"NO_PUBKEY", "not signed", "couldn't be verified", "Signed-By"}, "签名核对不了（缺少它的签名钥匙）"},
      {{"Certificate verification failed", "certificate"}, "服务器的 HTTPS 证书核对不了"},
  };
  // The order of the rows decides, not the position in the text: "Could not connect ... connection
  // timed out" is reported as unable to connect, because that row comes before the timeout.
  for (const auto& [needles, text] : reasons) {
    for (auto n : needles) {
      if (!n.empty() && why.find(n) != std::string_view::npos) return text;
    }
  }
  return "读取失败";
}

// The first index apt could not read: its "Err:N URI SUITE ..." line and the reason on the
// line below, or a line "The repository 'URI SUITE Release' ...".
std::optional<base::Error> failedIndex(std::string_view output) {
  const auto lines = base::Split(output, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    std::string source;
    std::string_view why;
    if (line.starts_with("Err:")) {
      const auto f = fields(line);
      if (f.size() < 3) continue;
      source = std::string(f[1]) + " " + std::string(f[2]);
      // An "Err:" line at the very end has no reason below it; the empty text then gets the
      // general wording from indexReason.
      why = i + 1 < lines.size() ? base::TrimSpace(lines[i + 1]) : std::string_view();
    } else if (const size_t at = line.find("The repository '"); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + 16);
      rest = rest.substr(0, rest.find('\''));
      if (rest.ends_with(" Release")) rest.remove_suffix(8);
      source = std::string(rest);
      why = line;
    } else {
      continue;
    }
    return base::Errorf("软件源 {} 的索引读取失败：{}。请检查这个软件源和这台电脑的网络（或代理）后再试。（{}）", source,
                        indexReason(why), why);
  }
  return std::nullopt;
}

base::Error rootfsBuildFailure(std::string_view output, std::string_view status) {
  // The causes are tried from the most specific to the least. A failed index comes first because
  // it names the source, while mmdebstrap's own closing "E:" line says only that apt-get update
  // failed.
  if (auto e = failedIndex(output)) return *e;
  const std::string_view net =
      firstLineWith(output, {"Could not connect", "Could not resolve", "Temporary failure resolving",
                             "Network is unreachable", "Connection timed out", "Failed to fetch", "Unable to connect"});
  if (!net.empty()) {
    return base::Errorf("连不上软件源，下载不了软件包。请检查这台电脑的网络（或代理）后再试。（{}）", net);
  }
  // mmdebstrap names unshare in its ordinary lines too; only its errors count.
  std::string_view why = firstLineWith(output, {"E: "});
  // Tested before the namespace words, so an error that mentions both is answered with the advice
  // about subordinate ids.
  for (auto w : {"/etc/subuid", "/etc/subgid", "newuidmap", "newgidmap"}) {
    if (why.find(w) != std::string_view::npos) return base::Errorf("{}（{}）", kNoSubordinateIDs, why);
  }
  for (auto w : {"user namespace", "unshare"}) {
    if (why.find(w) != std::string_view::npos) return base::Errorf("{}（{}）", kNoUserNamespace, why);
  }
  if (why.empty()) {
    const std::string_view rest = base::TrimSpace(output);
    // With no error line, the last line printed is shown. If there is only one line, rfind returns
    // npos, and npos + 1 wraps to 0, which keeps it whole. With no output at all the status stands
    // in.
    why = rest.empty() ? status : base::TrimSpace(rest.substr(rest.rfind('\n') + 1));
  }
  return base::Errorf("制作沙箱用的 Linux 环境失败（mmdebstrap {}）：{}", status, why);
}

base::Result<void> rootfsBuild::Run(const base::Context& ctx, const std::string& tarPath,
                                    const SetupProgress& progress) const {
  auto program = base::proc::LookPath(Program);
  const osRelease rel = release();
  std::string codename = rel.Suite;
  std::vector<std::string> from;
  // An os-release file that does not exist also gives an empty family, but says nothing about the
  // system. That case goes to the other branch and ends in the message that names the file.
  if (rel.Family.empty() && base::fs::Exists(OSRelease)) {
    // Not a system of Debian's family: its own package sources cannot make the root, so
    // it is made from Debian's archive, with Debian's tools and key.
    if (!program || !base::fs::Exists(DebianKeyring)) return base::Error(kNotDebian);
    if (progress) progress(SetupStep{.Text = kFromDebian});
    codename = kDebianSuite;
    for (const char* s : {"bookworm", "bookworm-updates"}) {
      from.push_back(fmt::format("deb [signed-by={}] http://deb.debian.org/debian {} main", DebianKeyring, s));
    }
    from.push_back(fmt::format("deb [signed-by={}] http://deb.debian.org/debian-security bookworm-security main",
                               DebianKeyring));
  } else {
    if (!program) return base::Error(kNoProgram);
    if (!anySources()) {
      return base::Errorf("这台电脑没有 apt 软件源（{} 和 {} 里都没有），无法制作沙箱用的 Linux 环境。",
                          base::fs::Join(AptDir, "sources.list"), base::fs::Join(AptDir, "sources.list.d"));
    }
    // Has to come before sources(), which returns nothing for an empty suite; otherwise the person
    // would be told that the archive is missing from the sources.
    if (codename.empty()) {
      return base::Errorf("读不出这台电脑的 Debian 版本代号（{} 里没有 VERSION_CODENAME），无法制作沙箱用的 Linux 环境。",
                          OSRelease);
    }
    from = sources();
    if (from.empty()) {
      return base::Errorf(
          "这台电脑的 apt 软件源里没有 {} {} 本身的软件源（第三方的软件源和光盘不能用来制作），无法制作沙箱用的 Linux 环境。"
          "请在 {} 里加上发行版的软件源后再试。",
          rel.Family == "ubuntu" ? "Ubuntu" : "Debian", codename, base::fs::Join(AptDir, "sources.list"));
    }
  }
  // Root mode needs no user namespace, so the probe is made only for an ordinary user, before
  // mmdebstrap is started.
  if (!Root && !userNamespaceAllowed()) return base::Error(kNoUserNamespace);

  std::string include;
  for (const char* p : kRootfsPackages) include += (include.empty() ? "" : ",") + std::string(p);
  // The release line marks a finished root; the mount points exist because the sandbox's
  // root is read-only and runsc would otherwise have to make them on the host.
  const std::string hook = fmt::format(
      "mkdir -p \"$1/workspace\" \"$1/run/tembra-agent\" && printf '%s\\n' '{}debian-{} mmdebstrap' > "
      "\"$1/etc/hive-release\"",
      kHiveRootfsRelease, codename);
  // mmdebstrap runs the customize hook after the packages are installed and passes the new root's
  // directory as $1, which is why the hook's paths begin with it.
  base::proc::Command cmd{.path = *program,
                          .args = {Root ? "--mode=root" : "--mode=unshare", "--variant=minbase", "--verbose",
                                   "--include=" + include, "--customize-hook=" + hook},
                          .output = base::proc::Output::kCombined,
                          .parentDeathSignal = SIGTERM};
  // Manuals, translations and documents are of no use to an agent and a third of the size.
  for (const char* p : {"/usr/share/man/*", "/usr/share/locale/*", "/usr/share/doc/*", "/usr/share/info/*"}) {
    cmd.args.push_back(fmt::format("--dpkgopt=path-exclude={}", p));
  }
  cmd.args.push_back("--dpkgopt=path-include=/usr/share/doc/*/copyright");
  for (std::string& o : proxyOptions(ctx)) cmd.args.push_back(std::move(o));
  // The plain arguments have a fixed order: suite, target, then the sources, all after the
  // options.
  cmd.args.push_back(codename);
  cmd.args.push_back(tarPath);
  cmd.args.insert(cmd.args.end(), from.begin(), from.end());

  (void)base::fs::Remove(tarPath);
  auto child = base::proc::Start(cmd);
  if (!child) return base::Errorf("启动不了 mmdebstrap（{}）：{}", *program, child.error().message());
  // mmdebstrap cleans up after itself when asked to stop; a kill would leave its mounts.
  auto stop = ctx.OnDone([p = child->get()] { (void)p->Kill(SIGTERM); });
  rootfsProgress reader(progress);
  std::string pending, output;
  auto waited = (*child)->WaitOutput(
      [&](std::string_view chunk) {
        // A chunk can end in the middle of a line. The rest waits in pending until its newline
        // arrives, so that the reader gets whole lines only.
        pending += chunk;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          reader.Line(line);
          // The text may grow to 256 KiB and is then cut to its last 128 KiB, so the costly shift
          // happens now and then and not on every line.
          output += line + "\n";
          // What is kept for the failure message is the end, where apt says what went wrong.
          if (output.size() > 256 * 1024) output.erase(0, output.size() - 128 * 1024);
        }
      },
      base::kSecond * 5);
  // The cancel hook holds a bare pointer to the child and has no work left once the wait is over.
  stop.reset();
  // A last line without a newline is kept for the failure message, though it was not passed to the
  // reader.
  output += pending;
  // Checked before the exit status, because a cancelled mmdebstrap fails too and would otherwise
  // be reported as a broken build. A build that finishes just as it is cancelled loses its tar as
  // well.
  if (ctx.Done()) {
    (void)base::fs::Remove(tarPath);
    return *ctx.Err();
  }
  if (!waited.status.Success()) {
    (void)base::fs::Remove(tarPath);
    auto why = waited.status.Err();
    return rootfsBuildFailure(output, why ? why->message() : "failed");
  }
  return base::Ok();
}

}  // namespace client
