/*
 * Keeps named options in a map, fills their values from argument texts and prints their help. A
 * typed declaration stores the default in the bound variable, wraps it in a value object and
 * records that object's text. Parse takes arguments from the front of args_, hands option texts to
 * their values and notes accepted options in actual_; undeclared names and positional arguments go
 * to unknown_. Options must be declared before Parse, or their names count as unknown.
 * Declarations outside the class go to one process-wide set.
 */
#include "utils/flag/flags.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "platform/fmt/fmt.hpp"
#include "utils/flag/process_args.hpp"

namespace flag {

using platform::errors::Error;
using platform::fmt::Sprintf;

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

Panic::Panic(Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}

// Only the first pair of back quotes counts: "write to `file` now" gives the word "file" and the
// text "write to file now". A single back quote stays in the text.
UnquotedUsage UnquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage;
  if (const auto first = usage.find('`'); first != std::string::npos) {
    if (const auto second = usage.find('`', first + 1); second != std::string::npos) {
      std::string name = usage.substr(first + 1, second - first - 1);
      std::string text = usage.substr(0, first) + name + usage.substr(second + 1);
      return {std::move(name), std::move(text)};
    }
  }
  std::string name = "(value)";
  if (f.Value != nullptr) {
    // Boolean-style options need no value, so they get no type word. Values that are not of a
    // built-in kind keep "(value)".
    if (f.Value->IsBoolFlag()) {
      name.clear();
    } else if (const auto* builtin = dynamic_cast<const builtinValue*>(f.Value)) {
      name = builtin->typeWord();
    }
  }
  return {std::move(name), usage};
}

namespace {

// A default not worth showing in the listing.
bool isZeroValue(const Flag& f, const std::string& value) {
  if (value.empty() || value == "0" || value == "false") return true;
  const auto* builtin = dynamic_cast<const builtinValue*>(f.Value);
  return builtin != nullptr && value == builtin->zeroText();
}

}  // namespace

FlagSet::FlagSet(std::string_view name, flag::ErrorHandling errorHandling)
    : Usage([this] { defaultUsage(); }), name_(name), errorHandling_(errorHandling) {}

void FlagSet::Init(std::string_view name, flag::ErrorHandling errorHandling) {
  name_ = name;
  errorHandling_ = errorHandling;
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

void FlagSet::write(std::string_view text) const {
  std::ostream& out = Output();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

void FlagSet::Var(flag::Value& value, std::string_view name, std::string_view usage) {
  // The default text is read from the value now, so the bound variable must already hold its
  // default.
  Flag f{std::string(name), std::string(usage), &value, value.String()};
  if (formal_.contains(name)) {
    const std::string message = name_.empty() ? Sprintf("flag redefined: %s", name)
                                              : Sprintf("%s flag redefined: %s", name_, name);
    write(message + "\n");
    throw Panic(Error::New(message));
  }
  // Map nodes do not move, so pointers from Lookup and those in actual_ stay valid as more options
  // are declared.
  formal_.emplace(std::string(name), std::move(f));
}

void FlagSet::Var(std::unique_ptr<flag::Value> value, std::string_view name,
                  std::string_view usage) {
  // Ownership is taken only once declared, so a redefinition frees the value.
  Var(*value, name, usage);
  owned_.push_back(std::shared_ptr<flag::Value>(std::move(value)));
}

// The variable is set before V is built and Var runs, because Var records the value's text as the
// default. A redefinition therefore throws after p has been overwritten.
template <class V, class T>
void FlagSet::declare(T& p, std::string_view name, T value, std::string_view usage) {
  p = std::move(value);
  Var(std::make_unique<V>(p), name, usage);
}

// The local shared pointer frees the variable if the declaration throws. Afterwards owned_ keeps
// it, and the returned pointer lasts as long as the set.
template <class V, class T>
T* FlagSet::make(std::string_view name, T value, std::string_view usage) {
  auto variable = std::make_shared<T>();
  declare<V>(*variable, name, std::move(value), usage);
  owned_.push_back(variable);
  return variable.get();
}

void FlagSet::BoolVar(bool& p, std::string_view name, bool value, std::string_view usage) {
  declare<boolValue>(p, name, value, usage);
}
void FlagSet::IntVar(std::int64_t& p, std::string_view name, std::int64_t value,
                     std::string_view usage) {
  declare<intValue>(p, name, value, usage);
}
void FlagSet::Int64Var(std::int64_t& p, std::string_view name, std::int64_t value,
                       std::string_view usage) {
  declare<int64Value>(p, name, value, usage);
}
void FlagSet::UintVar(std::uint64_t& p, std::string_view name, std::uint64_t value,
                      std::string_view usage) {
  declare<uintValue>(p, name, value, usage);
}
void FlagSet::Uint64Var(std::uint64_t& p, std::string_view name, std::uint64_t value,
                        std::string_view usage) {
  declare<uint64Value>(p, name, value, usage);
}
// The text is copied into a std::string because declare needs one type T for both the variable and
// the default.
void FlagSet::StringVar(std::string& p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  declare<stringValue>(p, name, std::string(value), usage);
}
void FlagSet::Float64Var(double& p, std::string_view name, double value, std::string_view usage) {
  declare<float64Value>(p, name, value, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds& p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  declare<durationValue>(p, name, value, usage);
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return make<boolValue>(name, value, usage);
}
std::int64_t* FlagSet::Int(std::string_view name, std::int64_t value, std::string_view usage) {
  return make<intValue>(name, value, usage);
}
std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t value, std::string_view usage) {
  return make<int64Value>(name, value, usage);
}
std::uint64_t* FlagSet::Uint(std::string_view name, std::uint64_t value, std::string_view usage) {
  return make<uintValue>(name, value, usage);
}
std::uint64_t* FlagSet::Uint64(std::string_view name, std::uint64_t value, std::string_view usage) {
  return make<uint64Value>(name, value, usage);
}
std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  return make<stringValue>(name, std::string(value), usage);
}
double* FlagSet::Float64(std::string_view name, double value, std::string_view usage) {
  return make<float64Value>(name, value, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds value,
                                            std::string_view usage) {
  return make<durationValue>(name, value, usage);
}

Flag* FlagSet::Lookup(std::string_view name) {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) return platform::fmt::Errorf("no such flag -%v", name);
  // An error tests as true. On failure the option is not marked as given, though its variable may
  // have changed.
  if (Error err = it->second.Value->Set(value)) return err;
  actual_[it->first] = &it->second;
  return {};
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : formal_) fn(f);
}

std::string FlagSet::Arg(std::ptrdiff_t i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= args_.size()) return "";
  return args_[static_cast<std::size_t>(i)];
}

void FlagSet::PrintDefaults() const {
  for (const auto& [key, f] : formal_) {
    // The leading line break counts among the 40 characters: "\n-port (int)" has 12 and gets 28
    // spaces, so the usage starts after 39 visible ones.
    std::string line = "\n-" + f.Name;
    const auto [typeWord, usage] = UnquoteUsage(f);
    if (!typeWord.empty()) {
      line += ' ';
      line += typeWord;
    }
    // Usage texts start in one column; a longer name part runs straight on.
    if (line.size() < 40) line.append(40 - line.size(), ' ');
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!isZeroValue(f, f.DefValue)) line += Sprintf(" (default: \"%v\")", f.DefValue);
    line += '\n';
    write(line);
  }
  std::cout << '\n' << std::flush;
}

void FlagSet::defaultUsage() {
  write(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::usage() {
  // A default-constructed set has no callback, and calling an empty std::function would throw.
  if (Usage) {
    Usage();
  } else {
    defaultUsage();
  }
}

Error FlagSet::failf(const std::string& message) {
  write(message + "\n");
  usage();
  return Error::New(message);
}

// Handles one argument, plus the next when it serves as a value. With more false, an empty err
// means a normal end. Given "-n 5 x" and a non-boolean n, the first step takes "-n" and "5", the
// second collects "x" and the third finds nothing left.
FlagSet::Step FlagSet::parseOne() {
  if (args_.empty()) return {false, {}};
  // A copy, since erasing the front element would leave a reference dangling.
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') {
    // Positional, "" or "-": collected, and parsing goes on.
    unknown_.push_back(arg);
    args_.erase(args_.begin());
    return {true, {}};
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    // "--" is removed and ends parsing; what follows stays in args_ for Args().
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return {false, {}};
    }
  }
  std::string name = arg.substr(dashes);
  // Refuses forms such as "---x" and "-=5". The argument is erased only after this test, so a
  // refused one can still be read through Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {false, failf(Sprintf("bad flag syntax: %s", arg))};
  }
  args_.erase(args_.begin());

  // Kept apart from value because "-a=" gives an empty value, which is not the same as none.
  bool hasValue = false;
  std::string value;
  // Splits at the first '=', so "-a=b=c" sets a to "b=c".
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  const auto it = formal_.find(name);
  // Help is recognised only when not declared, so a set can use h for an option of its own.
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return {false, ErrHelp()};
    }
    // A value joined by '=' is dropped, so "-x=5" records just "x". In "-x 5" the 5 is left for
    // the next step, which collects it as positional.
    unknown_.push_back(name);
    return {true, {}};
  }
  Flag& f = it->second;

  // Boolean-style options never take the next argument: "-v false" sets v to true and leaves
  // "false" as positional, so turning it off needs "-v=false".
  if (f.Value->IsBoolFlag()) {
    if (hasValue) {
      if (Error err = f.Value->Set(value)) {
        return {false, failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, err))};
      }
    } else if (Error err = f.Value->Set("true")) {
      return {false, failf(Sprintf("invalid boolean flag %s: %v", name, err))};
    }
  } else {
    // The next argument is the value whatever it looks like, even "-x".
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) return {false, failf(Sprintf("flag needs an argument: -%s", name))};
    if (Error err = f.Value->Set(value)) {
      return {false, failf(Sprintf("invalid value %q for flag -%s: %v", value, name, err))};
    }
  }
  actual_[name] = &f;
  return {true, {}};
}

// actual_ is not cleared, so options given earlier through Parse or Set still count for Visit and
// NFlag.
Error FlagSet::Parse(std::vector<std::string> arguments) {
  unknown_.clear();
  parsed_ = true;
  args_ = std::move(arguments);
  // The loop ends because every step that asks for more has removed at least one argument.
  for (;;) {
    auto [more, err] = parseOne();
    if (err) {
      // The usage has already been written by now. A help request counts as an error too, so under
      // ExitOnError an undeclared -h ends the process with status 2.
      switch (errorHandling_) {
        case ContinueOnError:
          return err;
        case ExitOnError:
          std::exit(2);
        case PanicOnError:
          throw Panic(std::move(err));
      }
      return err;
    }
    if (!more) return {};
  }
}

std::unique_ptr<FlagSet> NewFlagSet(std::string_view name, ErrorHandling errorHandling) {
  return std::make_unique<FlagSet>(name, errorHandling);
}

namespace {

std::string programPath() {
  const auto argv = ProcessArgv();
  return argv.empty() || argv[0] == nullptr ? std::string() : std::string(argv[0]);
}

// Usage() is looked up on each call, so a callback assigned later is the one that runs.
void commandLineUsage() { Usage()(); }

}  // namespace

// The process-wide objects are made on first use, so declarations in static
// initialisers of other files find them ready, and are never destroyed, so
// nothing running late at exit finds them gone.

FlagSet& CommandLine() {
  static FlagSet* const set = [] {
    auto* s = new FlagSet(programPath(), ContinueOnError);
    s->Usage = commandLineUsage;
    return s;
  }();
  return *set;
}

// Making the callback only stores the lambda; CommandLine() is called when it runs, so neither
// object needs the other while being made.
std::function<void()>& Usage() {
  static auto* const usage = new std::function<void()>([] {
    FlagSet& commandLine = CommandLine();
    const std::string header = Sprintf("Usage of %s:\n", programPath());
    std::ostream& out = commandLine.Output();
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.flush();
    commandLine.PrintDefaults();
  });
  return *usage;
}

// The process-wide set is never destroyed, so values and variables bound through these functions
// must stay alive for as long as it is used.
void Var(Value& value, std::string_view name, std::string_view usage) {
  CommandLine().Var(value, name, usage);
}
void BoolVar(bool& p, std::string_view name, bool value, std::string_view usage) {
  CommandLine().BoolVar(p, name, value, usage);
}
void IntVar(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage) {
  CommandLine().IntVar(p, name, value, usage);
}
void Int64Var(std::int64_t& p, std::string_view name, std::int64_t value, std::string_view usage) {
  CommandLine().Int64Var(p, name, value, usage);
}
void UintVar(std::uint64_t& p, std::string_view name, std::uint64_t value, std::string_view usage) {
  CommandLine().UintVar(p, name, value, usage);
}
void Uint64Var(std::uint64_t& p, std::string_view name, std::uint64_t value,
               std::string_view usage) {
  CommandLine().Uint64Var(p, name, value, usage);
}
void StringVar(std::string& p, std::string_view name, std::string_view value,
               std::string_view usage) {
  CommandLine().StringVar(p, name, value, usage);
}
void Float64Var(double& p, std::string_view name, double value, std::string_view usage) {
  CommandLine().Float64Var(p, name, value, usage);
}
void DurationVar(std::chrono::nanoseconds& p, std::string_view name, std::chrono::nanoseconds value,
                 std::string_view usage) {
  CommandLine().DurationVar(p, name, value, usage);
}

void PrintDefaults() { CommandLine().PrintDefaults(); }

void Parse() {
  const auto argv = ProcessArgv();
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // A null entry becomes an empty text, which parseOne collects as positional unless an option
    // before it takes it as its value.
    arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  (void)CommandLine().Parse(std::move(arguments));
}

}  // namespace flag
