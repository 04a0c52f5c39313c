// Command-line flags with single-dash rules.
//
// Each subcommand parses the arguments after its word with a FlagSet named after that word.
// Parsing stops at the first argument that is not a flag ("-" alone counts as one such
// argument) and after "--"; what remains is `Args()`. "-name" and "--name" are the same,
// values are given as "-name=value" or "-name value", booleans only as "-name" or
// "-name=false". "-h" and "-help", unless defined, print the flag list.
//
//   base::flag::FlagSet fs("id", base::flag::ErrorPolicy::kExitOnError);
//   auto& key = fs.String("key", "node.key", "private key `file` (created if missing)");
//   auto& every = fs.Duration("every", base::kMinute * 5, "sampling interval");
//   (void)fs.Parse(args);  // exits 2 on a flag error, 0 after -h
//
// Under kContinueOnError (tests, and callers that report themselves) Parse returns the error
// instead, or ErrHelp after -h; the error line and the flag list are printed either way.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::flag {

// Returned by Parse after "-h" or "-help" under kContinueOnError.
inline const base::Error& ErrHelp = base::Sentinel("flag: help requested");

enum class ErrorPolicy {
  kExitOnError,      // print, then exit with code 2 (0 after -h)
  kContinueOnError,  // print, then return the error
};

// A flag's value that reads its own text. Implement Set and String for a flag of your own
// type (a repeatable flag keeps every value it is given).
class Value {
 public:
  virtual ~Value() = default;
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag takes no separate argument.
  virtual bool IsBool() const { return false; }
  // The word that stands for the value in the flag list.
  virtual std::string_view TypeName() const { return "value"; }
  // Whether the default text is the type's zero value, which the flag list leaves out.
  virtual bool IsZeroText(std::string_view text) const { return text.empty(); }
  // Whether the flag list shows the default in quotes.
  virtual bool QuoteDefault() const { return false; }
};

// What a failed parse was about, for a caller that tells the person in its own words.
struct Failure {
  enum class Kind { kNone, kUndefined, kNeedsValue, kBadValue, kBadSyntax };
  Kind kind = Kind::kNone;
  std::string flag;   // the flag's name as given, without its dashes
  std::string value;  // kBadValue: the value given; kBadSyntax: the whole argument
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the value's text when the flag was defined
  Value* value;
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorPolicy policy);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Flags bound to a variable of the caller; the variable takes the default at once.
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage);

  // The same, with the variable kept by the flag set (valid as long as the set).
  std::string& String(std::string_view name, std::string_view def, std::string_view usage);
  bool& Bool(std::string_view name, bool def, std::string_view usage);
  int& Int(std::string_view name, int def, std::string_view usage);
  int64_t& Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t& Uint64(std::string_view name, uint64_t def, std::string_view usage);
  double& Float64(std::string_view name, double def, std::string_view usage);
  base::Duration& Duration(std::string_view name, base::Duration def, std::string_view usage);

  // A flag whose every occurrence calls `set`; an error from it fails the parse.
  // `text` gives the default shown in the flag list (none when absent or empty).
  void Func(std::string_view name, std::string_view usage,
            std::function<Result<void>(std::string_view)> set, std::function<std::string()> text = {});
  // A flag of the caller's own Value type, which must outlive the set.
  void Var(Value& value, std::string_view name, std::string_view usage);

  // Parses the arguments that follow the subcommand word (not the program name).
  Result<void> Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there are fewer.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Whether the flag was given on the command line or through Set.
  bool IsSet(std::string_view name) const;
  // The flag named `name`, or null.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it had been given; fails for an unknown name or a bad value.
  Result<void> Set(std::string_view name, std::string_view value);
  // Calls `fn` for each flag that was set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls `fn` for every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // What the last failed Parse was about; kind kNone after a success or "-h".
  const Failure& LastFailure() const { return failure_; }

  // "Usage of NAME:" and the flag list.
  void PrintUsage() const;
  // The flag list alone: "  -name TYPE\n    \tusage (default VALUE)\n" for each flag.
  void PrintDefaults() const;
  // Where messages and the flag list go; standard error by default.
  void SetOutput(std::ostream& out) { out_ = &out; }
  const std::string& Name() const { return name_; }

 private:
  void define(std::unique_ptr<Value> owned, Value* value, std::string_view name, std::string_view usage);
  template <typename T>
  T& keep(T init);
  // Parses one flag from the front of the remaining arguments; false when flags ended.
  Result<bool> parseOne();
  base::Error fail(std::string text, Failure failure);

  std::string name_;
  ErrorPolicy policy_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> set_;
  std::vector<std::unique_ptr<Value>> values_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Failure failure_;
};

// The word a flag's value is named by in the flag list, and its usage as shown: a
// backquoted word of the usage ("private key `file`" gives "file"), else the value's type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f);

}  // namespace base::flag
