/*
 * Turns command-line arguments into typed variables and reports errors together with the flag
 * list. Each definition puts a variable behind a Value adapter and registers it through define(),
 * which keeps the default's text for later printing. Parse() then calls parseOne() until the flags
 * end or one fails; parseOne() consumes arguments from the front of args_, finds the flag by name
 * and hands the text to its Value. Refused arguments go through fail(), which records the cause,
 * prints and builds the error. Definitions must come before parsing, because an unknown name is an
 * error.
 */
#include "base/flag.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/strconv.h"

namespace base::flag {
namespace {

const Error& errParse = Sentinel("parse error");
const Error& errRange = Sentinel("value out of range");

// Number parsers answer with their own detailed errors; the flag messages name only the kind.
Error numError(const Error& e) { return e.is(ErrRange) ? errRange : errParse; }

// Writes through a pointer it does not own, as the other built-in adapters below do, so the
// variable must stay alive for as long as the flag can still be set.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return errParse;
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  // With no type word the flag list shows just "-name", unless the usage backquotes a word.
  std::string_view TypeName() const override { return ""; }
  bool IsZeroText(std::string_view text) const override { return text == "false"; }

 private:
  bool* p_;
};

template <typename T>
class IntValue : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    // The width follows from T, 64 for int64_t and 32 for a four-byte int; the cast after success
    // relies on the parser having kept to it.
    auto v = ParseInt(text, int(sizeof(T) * 8));
    if (!v) return numError(v.error());
    *p_ = T(*v);
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "int"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }

 private:
  T* p_;
};

class Uint64Value : public Value {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseUint(text, 64);
    if (!v) return numError(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "uint"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }

 private:
  uint64_t* p_;
};

class Float64Value : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseFloat(text);
    if (!v) return numError(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatFloat(*p_); }
  std::string_view TypeName() const override { return "float"; }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return errParse;
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return p_->String(); }
  std::string_view TypeName() const override { return "duration"; }
  bool IsZeroText(std::string_view text) const override { return text == "0s"; }

 private:
  base::Duration* p_;
};

class FuncValue : public Value {
 public:
  FuncValue(std::function<Result<void>(std::string_view)> set, std::function<std::string()> text)
      : set_(std::move(set)), text_(std::move(text)) {}
  Result<void> Set(std::string_view text) override { return set_(text); }
  // define() calls this while the flag is being registered, so an absent function must give empty
  // text here; calling an empty std::function would throw.
  std::string String() const override { return text_ ? text_() : std::string(); }

 private:
  std::function<Result<void>(std::string_view)> set_;
  std::function<std::string()> text_;
};

}  // namespace

// Only the first pair of backquotes counts: "write to `path`" gives "path" and "write to path". A
// single unmatched backquote stays in the usage, and the type name is used.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(f.value->TypeName()), usage};
}

namespace {

// Resumes the search after the inserted text. PrintDefaults() replaces "\n" with a string that
// itself starts with "\n", so searching the insertion again would never end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorPolicy policy) : name_(std::move(name)), policy_(policy), out_(&std::cerr) {}

FlagSet::~FlagSet() = default;

// Gives each variable its own heap allocation, so the returned reference stays valid when storage_
// grows. The shared_ptr<void> still destroys the object as a T.
template <typename T>
T& FlagSet::keep(T init) {
  auto p = std::make_shared<T>(std::move(init));
  storage_.push_back(p);
  return *p;
}

// `owned` is null for a Value that belongs to the caller, which is why `value` is passed
// separately. The default text is read from the value here, so the variable must already hold its
// default.
void FlagSet::define(std::unique_ptr<Value> owned, Value* value, std::string_view name, std::string_view usage) {
  if (flags_.count(name) != 0) {
    // Two definitions of one name are a programming error, found the first time it runs.
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), int(name.size()), name.data());
    std::abort();
  }
  if (owned) values_.push_back(std::move(owned));
  flags_.emplace(std::string(name), Flag{std::string(name), std::string(usage), value->String(), value});
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  auto v = std::make_unique<StringValue>(p);
  // Taken before the move: function arguments have no fixed evaluation order, so v.get() inside
  // the call could run after v was emptied.
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntValue<int>>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntValue<int64_t>>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<Uint64Value>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<Float64Value>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<DurationValue>(p);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

std::string& FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto& v = keep(std::string());
  StringVar(&v, name, def, usage);
  return v;
}

bool& FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto& v = keep(false);
  BoolVar(&v, name, def, usage);
  return v;
}

int& FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  auto& v = keep(0);
  IntVar(&v, name, def, usage);
  return v;
}

int64_t& FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  auto& v = keep(int64_t(0));
  Int64Var(&v, name, def, usage);
  return v;
}

uint64_t& FlagSet::Uint64(std::string_view name, uint64_t def, std::string_view usage) {
  auto& v = keep(uint64_t(0));
  Uint64Var(&v, name, def, usage);
  return v;
}

double& FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  auto& v = keep(0.0);
  Float64Var(&v, name, def, usage);
  return v;
}

base::Duration& FlagSet::Duration(std::string_view name, base::Duration def, std::string_view usage) {
  auto& v = keep(base::Duration());
  DurationVar(&v, name, def, usage);
  return v;
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Result<void>(std::string_view)> set,
                   std::function<std::string()> text) {
  auto v = std::make_unique<FuncValue>(std::move(set), std::move(text));
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

// Passes no owner, so the set keeps a bare pointer and never deletes the value.
void FlagSet::Var(Value& value, std::string_view name, std::string_view usage) {
  define(nullptr, &value, name, usage);
}

// Tells a flag that was given from one left alone, even when the given value equals the default.
bool FlagSet::IsSet(std::string_view name) const { return set_.count(name) != 0; }

// The pointer stays valid while the set lives, because map entries do not move when more flags are
// defined.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// Marks the flag as set only after its value accepts the text. Unlike a parse failure, an error
// here prints nothing and leaves LastFailure() as it was.
Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("no such flag -{}", name);
  BASE_RETURN_IF_ERROR(it->second.value->Set(value));
  set_.emplace(name);
  return Ok();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) {
    if (IsSet(name)) fn(f);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(f);
}

// Collects the whole list in one string before writing it. An int flag "n" with usage "retries"
// and default 3 gives "  -n int", then an indented "retries (default 3)".
void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [typeName, usage] = UnquoteUsage(f);
    if (!typeName.empty()) line += " " + typeName;
    // A one-letter boolean keeps its usage on its own line, like "  -v\tverbose".
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Further lines of a multi-line usage get the same indent as the first.
    line += replaceAll(usage, "\n", "\n    \t");
    if (!f.value->IsZeroText(f.defValue)) {
      line += " (default " + (f.value->QuoteDefault() ? Quote(f.defValue) : f.defValue) + ")";
    }
    out += line + "\n";
  }
  *out_ << out;
  out_->flush();
}

void FlagSet::PrintUsage() const {
  *out_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

// Prints the text before moving it into the returned error. A caller under kContinueOnError has
// therefore already had the message shown.
Error FlagSet::fail(std::string text, Failure failure) {
  failure_ = std::move(failure);
  *out_ << text << "\n";
  PrintUsage();
  return Error(std::move(text));
}

// Gives true after consuming one flag, false when the flags have ended, and an error for a refused
// argument or a help request.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because erasing the front of args_ below would invalidate a reference.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---x", "-=x" and "--=x". This runs before the erase, so the bad argument is still
  // first in Args() afterwards.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s, {.kind = Failure::Kind::kBadSyntax, .value = s});
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first "=" only: "-o=a=b" gives name "o" and value "a=b". "-o=" counts as having
  // a value, the empty string.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  // The lookup comes first, so a defined "h" or "help" takes precedence. Help bypasses fail(),
  // which leaves failure_ at the kNone that Parse() set.
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp;
    }
    return fail("flag provided but not defined: -" + name, {.kind = Failure::Kind::kUndefined, .flag = name});
  }
  Value* v = it->second.value;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // first remaining argument, which ends the flags.
  if (v->IsBool()) {
    if (hasValue) {
      if (auto r = v->Set(value); !r) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, r.error().message()),
                    {.kind = Failure::Kind::kBadValue, .flag = name, .value = value});
      }
    } else if (auto r = v->Set("true"); !r) {
      return fail(fmt::format("invalid boolean flag {}: {}", name, r.error().message()),
                  {.kind = Failure::Kind::kBadValue, .flag = name, .value = "true"});
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives "-5", and a "--" in that
    // place is a value too.
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name, {.kind = Failure::Kind::kNeedsValue, .flag = name});
    if (auto r = v->Set(value); !r) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, r.error().message()),
                  {.kind = Failure::Kind::kBadValue, .flag = name, .value = value});
    }
  }
  // Reached only when the value was accepted. A repeated flag calls Set each time, so for the
  // built-in types the last one wins.
  set_.emplace(name);
  return true;
}

// Works on a copy of `args`, which parseOne() shortens until only the non-flag arguments remain.
// Parsed() is true even after a failed parse.
Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  failure_ = {};
  args_ = args;
  for (;;) {
    auto more = parseOne();
    // `more` tests for an error and `*more` for another flag, so the next line is reached with
    // false or an error.
    if (more && *more) continue;
    if (more) return Ok();
    if (policy_ == ErrorPolicy::kExitOnError) {
      // std::exit does not destroy local objects, so text buffered in a caller's local stream
      // would otherwise be lost.
      out_->flush();
      std::exit(more.error().is(ErrHelp) ? 0 : 2);
    }
    return more.error();
  }
}

}  // namespace base::flag
