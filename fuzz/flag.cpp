// The option parser: a set with an option of every kind parses an argument
// vector cut from the input at NUL bytes, and every piece goes through the
// converters, whose successes must read back from their own text form.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/fmt/fmt.hpp"
#include "utils/flag/convert.hpp"
#include "utils/flag/flags.hpp"
#include "utils/flag/hide_value.hpp"

namespace {

using namespace std::chrono_literals;

// A value of the caller's own kind: the listing shows "(value)" for it.
class listValue final : public flag::Value {
 public:
  std::string String() const override { return text_; }
  platform::errors::Error Set(std::string_view text) override {
    if (text.empty()) return platform::errors::New("empty");
    text_ += text;
    return {};
  }

 private:
  std::string text_;
};

void checkConverters(std::string_view text) {
  (void)flag::ParseBool(text);
  if (auto [v, err] = flag::ParseInt(text); !err) {
    const auto again = flag::ParseInt(std::to_string(v));
    FUZZ_CHECK(!again.err && again.value == v);
  }
  if (auto [v, err] = flag::ParseUint(text); !err) {
    const auto again = flag::ParseUint(std::to_string(v));
    FUZZ_CHECK(!again.err && again.value == v);
  }
  if (auto [v, err] = flag::ParseFloat(text); !err) {
    const auto again = flag::ParseFloat(platform::fmt::FormatFloat(v));
    FUZZ_CHECK(!again.err && (again.value == v || (v != v && again.value != again.value)));
  }
  if (auto [v, err] = flag::ParseDuration(text); !err) {
    const auto again = flag::ParseDuration(flag::FormatDuration(v));
    FUZZ_CHECK(!again.err && again.value == v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The listing ends with a line break on standard output; keep it quiet.
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  for (const auto& a : args) checkConverters(a);

  std::ostringstream out;
  flag::FlagSet set("fuzz", flag::ContinueOnError);
  set.SetOutput(&out);
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;
  double f = 0;
  std::chrono::nanoseconds d{};
  set.BoolVar(b, "tls", false, "a `switch`");
  set.IntVar(i, "port", 0, "a port");
  set.UintVar(u, "max-idle", 50, "count");
  set.StringVar(s, "api-key-string", "", "secret\nsecond line");
  set.Float64Var(f, "ratio", 1.5, "ratio");
  set.DurationVar(d, "dial-timeout", 5s, "timeout");
  (void)set.Int64("big", -1, "");
  (void)set.Uint64("ubig", 0, "");
  (void)set.Bool("skip", true, "");
  (void)set.String("name", "anon", "name");
  (void)set.Float64("f", 0, "");
  (void)set.Duration("t", 0s, "");
  set.Var(std::make_unique<listValue>(), "list", "items");

  (void)set.Parse(args);
  // What a set holds reads back as itself.
  set.Visit([](flag::Flag& fl) {
    const std::string text = fl.Value->String();
    if (dynamic_cast<listValue*>(fl.Value) != nullptr) return;
    FUZZ_CHECK(!fl.Value->Set(text));
    FUZZ_CHECK(fl.Value->String() == text);
  });
  set.PrintDefaults();

  // The secret's value is masked in place: bytes become '*', none other.
  std::vector<std::string> copies = args;
  std::string program = "prog";
  std::vector<char*> argv{program.data()};
  for (auto& c : copies) argv.push_back(c.data());
  flag::HideArgumentValue(argv, "api-key-string");
  for (std::size_t k = 0; k < copies.size(); ++k) {
    for (std::size_t j = 0; j < copies[k].size(); ++j)
      FUZZ_CHECK(copies[k][j] == args[k][j] || copies[k][j] == '*');
  }
  return 0;
}
