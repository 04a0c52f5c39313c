/*
 * Replaces the flag set's own messages with Chinese ones. parseWordFlags silences the set, parses,
 * and on failure puts together the sentence from flagFailure, the usage line and flagList.
 * flagFailure reads the failure kept in the set, so it is only meaningful after a failed parse.
 */
#include "client/clibase/cli_flags.h"

#include <ostream>

#include <fmt/format.h>

namespace client {
namespace {

// The value's type as the person reads it; a backquoted word of the usage wins over it.
std::string typeWord(std::string_view type) {
  if (type == "string") return "文字";
  if (type == "int" || type == "int64" || type == "uint" || type == "uint64" || type == "float") return "数字";
  if (type == "duration") return "时长";
  return "值";
}

}  // namespace

std::string flagList(const base::flag::FlagSet& fs) {
  std::string out;
  fs.VisitAll([&out](const base::flag::Flag& f) {
    auto [name, usage] = base::flag::UnquoteUsage(f);
    std::string line = "  -" + f.name;
    // A bool flag takes no value word. UnquoteUsage gives back the type name when the usage has no
    // backquoted word, and only then is it translated: "string" becomes 文字, while `分钟` is kept.
    if (!f.value->IsBool()) line += " " + (name == f.value->TypeName() ? typeWord(name) : name);
    line += "\n    \t" + usage;
    // A zero default such as 0, false or empty text is not shown.
    if (!f.value->IsZeroText(f.defValue)) {
      line += "（默认：" + f.defValue + "）";
    }
    out += line + "\n";
  });
  return out;
}

std::string flagFailure(const base::flag::FlagSet& fs) {
  using K = base::flag::Failure::Kind;
  const base::flag::Failure& f = fs.LastFailure();
  switch (f.kind) {
    case K::kUndefined:
      return fmt::format("没有 -{} 这个选项。", f.flag);
    case K::kNeedsValue:
      return fmt::format("-{} 后面要跟一个值。", f.flag);
    case K::kBadValue:
      return fmt::format("-{} 的值“{}”不对。", f.flag, f.value);
    case K::kBadSyntax:
      return fmt::format("“{}”不是选项的写法：选项写成 -名字 或 -名字=值。", f.value);
    case K::kNone:
      break;
  }
  return "选项不对。";
}

std::optional<int> parseWordFlags(base::flag::FlagSet& fs, const std::vector<std::string>& args,
                                  std::string_view usage, std::ostream& out, std::ostream& err) {
  // A stream without a buffer drops what is written to it; being static, it outlives any flag set
  // that refers to it.
  static std::ostream discard(nullptr);  // the flag set's own English lines
  fs.SetOutput(discard);
  auto ok = fs.Parse(args);
  if (ok) return std::nullopt;
  // Help also arrives as a failed parse, so it must be told apart before anything is reported as a
  // mistake.
  if (ok.error().is(base::flag::ErrHelp)) {
    out << usage << "\n" << flagList(fs);
    return 0;
  }
  err << flagFailure(fs) << "\n" << usage << "\n" << flagList(fs);
  return 2;
}

}  // namespace client
