#include "registry_emulator/options.hpp"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <ostream>

#include "utils/flag/flags.hpp"

namespace registry_emulator {
namespace {

namespace errors = platform::errors;

constexpr std::string_view kUsage =
    R"(registry-emulator plays the remote registry that slp forwards to, for demos,
end-to-end tests and benchmarks. It listens on 127.0.0.1 only and prints
"registry-emulator listening on <scheme>://127.0.0.1:<port>" on standard
output once it accepts connections.

  POST /tap/v1/hand       {"id":...}: the Base64 RSA-OAEP (SHA-256) ciphertext
                          of a fresh secret under the key's public half
  POST /tap/v1/shake      {"id":...,"secret":...}: the session data
Every other request needs "Authorization: Bearer <session token>":
  GET  /registry/status   200 "ok"
  GET  /generate/<n>      n pseudo-random bytes, chunked, not stored
  POST /discard           {"bytes":n,"sha256":...} of the body, not stored
  PUT|POST <path>         stores the body (201, "Digest: sha256=<hex>",
                          "Location: <path>", absolute with -absolute-urls)
  GET|HEAD <path>         the stored body; one "Range: bytes=a-b" gives 206
  DELETE <path>           removes it

Example:
  registry-emulator -key-id demo -key-file demo-key.pem -port 0

Exit status: 2 for a bad command line, 1 when start-up fails.

Options:
)";

// -max-memory: a byte count with an optional unit.
class byteSizeValue final : public flag::Value {
 public:
  // Keeps a reference to the caller's field, which must outlive this object. The field's present
  // value serves as the default, as no other is passed in.
  explicit byteSizeValue(std::uint64_t& target) : target_(target) {}
  std::string String() const override { return FormatByteSize(target_); }
  errors::Error Set(std::string_view text) override {
    auto size = ParseByteSize(text);
    if (!size) return size.Err();
    // Assigned only after a successful parse, so a malformed size leaves the old value in place.
    target_ = *size;
    return {};
  }

 private:
  std::uint64_t& target_;
};

}  // namespace

// Reads the digits, takes all that follows as the unit, and turns the unit into a shift: "256MiB"
// gives 256 and 20, hence 268435456. A sign, a space or a fraction is an error, because from_chars
// takes no sign for unsigned types and the rest must match a unit exactly.
errors::Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return errors::New("invalid size");
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  unsigned shift = 0;
  if (unit.empty()) {
    shift = 0;
  } else if (boost::beast::iequals(unit, "K") || boost::beast::iequals(unit, "KiB")) {
    shift = 10;
  } else if (boost::beast::iequals(unit, "M") || boost::beast::iequals(unit, "MiB")) {
    shift = 20;
  } else if (boost::beast::iequals(unit, "G") || boost::beast::iequals(unit, "GiB")) {
    shift = 30;
  } else {
    return errors::New("invalid size");
  }
  // Refuses values whose upper bits the shift would lose. For G the largest is 2^34 - 1, since
  // 2^34 shifted by 30 would need 65 bits.
  if (value > (~std::uint64_t{0} >> shift)) return errors::New("invalid size");
  return value << shift;
}

std::string FormatByteSize(std::uint64_t bytes) {
  constexpr std::pair<unsigned, std::string_view> kUnits[] = {
      {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  // Goes from the largest unit down, so the first exact divisor wins: 1572864 is no whole number
  // of MiB and becomes "1536KiB", while 1000 stays "1000". The text can be read back by
  // ParseByteSize without loss.
  for (const auto& [shift, name] : kUnits) {
    const std::uint64_t unit = std::uint64_t{1} << shift;
    // Zero is divisible by every unit, so without this test it would come out as "0GiB" and not
    // "0".
    if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes / unit) + std::string(name);
  }
  return std::to_string(bytes);
}

errors::Result<CommandLine> ParseCommandLine(std::vector<std::string> arguments,
                                             std::ostream& out) {
  CommandLine result;
  Options& o = result.options;
  flag::FlagSet flags("registry-emulator", flag::ContinueOnError);
  flags.SetOutput(&out);
  flags.Usage = [&flags, &out] {
    out << kUsage;
    out.flush();
    flags.PrintDefaults();
  };
  flags.IntVar(o.Port, "port", 0, "`port` to listen on at 127.0.0.1; 0 lets the system choose");
  flags.StringVar(o.KeyId, "key-id", "", "the API key `id` that hand and shake accept (required)");
  flags.StringVar(o.KeyFile, "key-file", "",
                  "PEM `file` of the API key: the proxy's PKCS#1 RSA private key, of which only "
                  "the public half is used, or a PUBLIC KEY (required)");
  flags.StringVar(o.TlsCert, "tls-cert", "",
                  "PEM certificate chain `file`; with -tls-key, serve HTTPS only");
  flags.StringVar(o.TlsKey, "tls-key", "", "PEM private key `file` of -tls-cert");
  flags.StringVar(o.ClientCa, "client-ca", "",
                  "PEM CA `file`: require client certificates issued by it (needs -tls-cert)");
  flags.IntVar(o.TokenUses, "token-uses", 0,
               "requests a session token admits before it is refused with 401; 0: unlimited");
  flags.BoolVar(o.Gzip, "gzip", false,
                "gzip blob downloads whose request sends \"Accept-Encoding: gzip\"");
  flags.StringVar(o.DataDir, "data-dir", "",
                  "`directory` for blobs; default: in memory, bounded by -max-memory");
  flags.Var(std::make_unique<byteSizeValue>(o.MaxMemory), "max-memory",
            "`size` of the in-memory blob store (K, M, G units); uploads beyond it get 507");
  flags.BoolVar(o.Quiet, "quiet", false, "no log line per request on standard error");
  flags.BoolVar(o.AbsoluteUrls, "absolute-urls", false,
                "answer Location as an absolute URL of this server's scheme and the request's "
                "Host, as registries do that build their URLs from what they receive");

  if (errors::Error err = flags.Parse(std::move(arguments))) {
    if (err == flag::ErrHelp()) {
      result.help = true;
      return result;
    }
    return err;
  }
  // The parser collects undeclared names (without their dash) and
  // positional arguments alike, and leaves what follows "--".
  if (!flags.Unknown().empty()) {
    return errors::New("unknown option or argument \"" + flags.Unknown().front() + "\"");
  }
  if (flags.NArg() > 0) return errors::New("unexpected argument \"" + flags.Arg(0) + "\"");

  if (o.KeyId.empty()) return errors::New("-key-id is required");
  if (o.KeyFile.empty()) return errors::New("-key-file is required");
  if (o.Port < 0 || o.Port > 65535) return errors::New("-port must lie in 0..65535");
  if (o.TokenUses < 0) return errors::New("-token-uses must not be negative");
  if (o.TlsCert.empty() != o.TlsKey.empty()) {
    return errors::New("-tls-cert and -tls-key go together");
  }
  if (!o.ClientCa.empty() && o.TlsCert.empty()) return errors::New("-client-ca needs -tls-cert");
  if (o.MaxMemory == 0) return errors::New("-max-memory must be positive");
  return result;
}

}  // namespace registry_emulator
