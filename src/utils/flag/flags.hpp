// The command-line option parser: named options bound to typed values, a
// tolerant parse of argument texts into them, and a usage listing.
//
// Tolerant means that undeclared option names and positional arguments do
// not stop parsing; both are collected in the set's unknown list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "utils/flag/values.hpp"

namespace flag {

// What Parse gives back when -h or -help is given and not declared; compare
// with ==.
const platform::errors::Error& ErrHelp();

// What Parse does with an error.
enum ErrorHandling : int {
  ContinueOnError = 0,  // give it back
  ExitOnError = 1,      // end the process with exit status 2
  PanicOnError = 2,     // throw it as Panic
};

// Thrown for programming errors (an option declared twice) and by Parse in
// PanicOnError mode.
class Panic : public std::runtime_error {
 public:
  explicit Panic(platform::errors::Error err);
  const platform::errors::Error& Err() const noexcept { return err_; }

 private:
  platform::errors::Error err_;
};

// One declared option.
struct Flag {
  std::string Name;              // as written after the dash or dashes
  std::string Usage;             // help text
  flag::Value* Value = nullptr;  // writes straight into the bound variable
  std::string DefValue;          // Value's text at declaration
};

struct UnquotedUsage {
  std::string name;   // type word for the listing; empty for none
  std::string usage;  // usage text without the back quotes
};

// The type word of an option and its usage text: a back-quoted word in the
// usage is the type word (and loses its quotes); otherwise the kind decides
// ("(int)", "(duration)", ..., none for boolean-style, "(value)" for others).
UnquotedUsage UnquoteUsage(const Flag& f);

// A set of options. Not thread-safe. Declared values and variables made by
// the set live as long as the set; the set is neither copied nor moved since
// its default Usage callback refers to it.
class FlagSet {
 public:
  // An empty set: no name, ContinueOnError, no Usage callback.
  FlagSet() = default;
  // A set whose Usage callback is its own default usage.
  FlagSet(std::string_view name, flag::ErrorHandling errorHandling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Called whenever the set must show its usage; when empty, the default
  // usage ("Usage of <name>:" and the listing) is shown.
  std::function<void()> Usage;

  // Sets the name and the error mode; leaves Usage alone.
  void Init(std::string_view name, flag::ErrorHandling errorHandling);

  // Declares an option bound to `value`, which the caller keeps alive.
  // Throws Panic, after writing a message to the output, when `name` is
  // already declared.
  void Var(flag::Value& value, std::string_view name, std::string_view usage);
  // As above, the set taking ownership of `value` (not null).
  void Var(std::unique_ptr<flag::Value> value, std::string_view name, std::string_view usage);

  // Store `value` into the caller's variable, then declare an option bound to it.
  void BoolVar(bool& p, std::string_view name, bool value, std::string_view usage);
  void IntVar(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage);
  void Int64Var(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage);
  void UintVar(std::uint64_t& p, std::string_view name, std::uint64_t value,
               std::string_view usage);
  void Uint64Var(std::uint64_t& p, std::string_view name, std::uint64_t value,
                 std::string_view usage);
  void StringVar(std::string& p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void Float64Var(double& p, std::string_view name, double value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds& p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);

  // As the *Var operations, with a variable made and owned by the set.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  std::int64_t* Int(std::string_view name, std::int64_t value, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t value, std::string_view usage);
  std::uint64_t* Uint(std::string_view name, std::uint64_t value, std::string_view usage);
  std::uint64_t* Uint64(std::string_view name, std::uint64_t value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);

  // Parses `arguments` (without the program path). On error, the mode decides;
  // whatever was not read stays in Args().
  platform::errors::Error Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }

  // The declared option, or null.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Sets a declared option as parsing would, writing nothing to the output.
  platform::errors::Error Set(std::string_view name, std::string_view value);

  // Options given a value (Visit) or all declared ones (VisitAll), in
  // ascending byte order of name.
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);
  std::size_t NFlag() const { return actual_.size(); }

  // Arguments not read by the last Parse.
  std::size_t NArg() const { return args_.size(); }
  const std::vector<std::string>& Args() const { return args_; }
  // The empty text for an index outside Args().
  std::string Arg(std::ptrdiff_t i) const;

  // Undeclared option names and positional arguments met by the last Parse.
  const std::vector<std::string>& Unknown() const { return unknown_; }

  const std::string& Name() const { return name_; }
  flag::ErrorHandling ErrorHandling() const { return errorHandling_; }

  // Where messages and the listing go; null means standard error.
  void SetOutput(std::ostream* output) { output_ = output; }
  std::ostream& Output() const;

  // Writes the listing of all declared options to the output, one write per
  // option, then one line break to standard output.
  void PrintDefaults() const;

 private:
  struct Step {
    bool more;
    platform::errors::Error err;
  };

  Step parseOne();
  platform::errors::Error failf(const std::string& message);
  void usage();
  void defaultUsage();
  void write(std::string_view text) const;
  template <class V, class T>
  void declare(T& p, std::string_view name, T value, std::string_view usage);
  template <class V, class T>
  T* make(std::string_view name, T value, std::string_view usage);

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;  // into formal_
  std::vector<std::string> unknown_;
  std::vector<std::string> args_;
  flag::ErrorHandling errorHandling_ = ContinueOnError;
  std::ostream* output_ = nullptr;
  std::vector<std::shared_ptr<void>> owned_;  // values and variables the set made
};

// A new set whose Usage callback is its own default usage.
std::unique_ptr<FlagSet> NewFlagSet(std::string_view name, ErrorHandling errorHandling);

// The process-wide set, named after the program path, in ContinueOnError
// mode; its Usage callback calls the package-level Usage(). Made on first use.
FlagSet& CommandLine();

// The replaceable usage callback of CommandLine(). The default writes
// "Usage of <program path>:" to CommandLine's output, then its listing.
std::function<void()>& Usage();

// Declarations on CommandLine().
void Var(Value& value, std::string_view name, std::string_view usage);
void BoolVar(bool& p, std::string_view name, bool value, std::string_view usage);
void IntVar(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage);
void Int64Var(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage);
void UintVar(std::uint64_t& p, std::string_view name, std::uint64_t value, std::string_view usage);
void Uint64Var(std::uint64_t& p, std::string_view name, std::uint64_t value,
               std::string_view usage);
void StringVar(std::string& p, std::string_view name, std::string_view value,
               std::string_view usage);
void Float64Var(double& p, std::string_view name, double value, std::string_view usage);
void DurationVar(std::chrono::nanoseconds& p, std::string_view name, std::chrono::nanoseconds value,
                 std::string_view usage);

// The listing of CommandLine().
void PrintDefaults();

// Parses the process arguments after the program path into CommandLine(),
// ignoring the result (the set's mode already reported any error).
void Parse();

}  // namespace flag
