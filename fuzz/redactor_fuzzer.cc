#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "support/redacting_stream.h"
#include "support/redactor.h"

// A secret in the middle of any text is not in the redacted text, and the pieces in which a text
// arrives make no difference. The input is: the kind of secret, its place, the length of a piece,
// then the text.

namespace {

struct Secret {
  std::string_view planted;
  std::string_view hidden;  // the part that must not come through
};

// The parts of a secret must not come through either, so a word of it is enough.
constexpr std::array<Secret, 42> secrets = {{
    {"zoe.q@mail.example", "zoe.q@mail.example"},
    {"203.0.113.77", "203.0.113.77"},
    {"2001:db8:77::beef", "2001:db8:77::beef"},
    {"02:7a:55:c1:9e:3d", "02:7a:55:c1:9e:3d"},
    {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "7d444840-9dc0-11d1-b245-5ffdce74fad2"},
    {R"("bios_serial_number":"QX7731ZZ")", "QX7731ZZ"},
    {R"({\"serial_number\":\"QX7731ZZ\"})", "QX7731ZZ"},
    {"Password=Hunter2Hunter", "Hunter2Hunter"},
    {"Bearer q9w8e7r6t5y4", "q9w8e7r6t5y4"},
    {"https://zoe:tr0ub4dor@h.example/", "tr0ub4dor"},
    {"http://h.example/?q=tr0ub4dor", "tr0ub4dor"},
    {"/home/zoequux/", "zoequux"},
    {"-----BEGIN X-----\nTUlJQnN6Q0NBVm1n\n-----END X-----", "TUlJQnN6Q0NBVm1n"},
    {"ZOES-laptop", "oes-lapto"},
    // Quotes, escapes and delimiters in a secret.
    {R"(Environment="DB_PASSWORD=hun ter2 xyzzy99")", "xyzzy99"},
    {R"(Environment='DB_TOKEN=hun ter2 xyzzy99')", "xyzzy99"},
    {R"({"password" : "hun\"ter2 xyzzy99"})", "xyzzy99"},
    {R"({\"api_key\":\"hun\\\"ter2 xyzzy99\"})", "xyzzy99"},
    {R"({"MESSAGE":"{\"token\":\"hun\\\\ ter2 xyzzy99\"}"})", "xyzzy99"},
    {R"("password" : [ "hunter2", "xyzzy99" ])", "xyzzy99"},
    {R"({"name":"DB_PASSWORD","value":"hun ter2 xyzzy99"})", "xyzzy99"},
    {R"(TOKEN=hun\ ter2,;xyzzy99)", "xyzzy99"},
    {"password => hun ter2 xyzzy99", "xyzzy99"},
    {"SMTPPASS=hun'ter2 xyzzy99", "xyzzy99"},
    {"the password is hun ter2 xyzzy99", "xyzzy99"},
    {"<password>hun ter2 xyzzy99</password>", "xyzzy99"},
    {"login zoe password xyzzy99", "xyzzy99"},
    {"sshpass -p 'hun ter2 xyzzy99'", "xyzzy99"},
    {"curl -u zoe:xyzzy99", "xyzzy99"},
    {"zoe:xyzzy99@db:5432", "xyzzy99"},
    {"LICENSE_KEY=hun;xyzzy99", "xyzzy99"},
    {"https://h.example/hooks/a/xyzzy99", "xyzzy99"},
    {"Asset Tag: QX xyzzy99", "xyzzy99"},
    {R"(Serial Number "QX xyzzy99")", "xyzzy99"},
    {"hwaddr 027a55c19e3d", "027a55c19e3d"},
    {"CN=zoe,OU=xyzzy99,O=corp", "xyzzy99"},
    {"C = DE, O = xyzzy99, CN = zoe", "xyzzy99"},
    {"/home/CORP/zoequux/", "zoequux"},
    {"~zoequux/x", "zoequux"},
    {R"(srv-zoes\x2dlaptop.mount)", "laptop"},
    {"zoes%2dlaptop", "laptop"},
    {R"(zoes\\u002dlaptop)", "laptop"},
}};

constexpr std::size_t maxLineLength = 400;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return Base::LowerCased(text).find(Base::LowerCased(part)) != std::string::npos;
}

std::string RedactInPieces(Support::Redactor& redactor, std::string_view text, std::size_t size) {
  std::string redacted;
  Support::RedactingStream stream(redactor, [&](std::string_view piece) { redacted += piece; });
  while (!text.empty()) {
    stream.Write(text.substr(0, size));
    text.remove_prefix(std::min(size, text.size()));
  }
  stream.Finish();
  return redacted;
}

// Compiling the rules takes longer than all else, so many inputs share a redactor.
Support::Redactor& GetRedactor() {
  constexpr unsigned inputsPerRedactor = 20'000;
  static unsigned inputs = 0;
  static std::unique_ptr<Support::Redactor> redactor;
  if (inputs++ % inputsPerRedactor == 0) {
    redactor = std::make_unique<Support::Redactor>(
        Support::Redactor::Options{.maxLineLength = maxLineLength});
    redactor->AddSecret("host", "zoes-laptop");
  }
  return *redactor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 3) return 0;
  Secret const& secret = secrets[data[0] % secrets.size()];
  std::string text(reinterpret_cast<char const*>(data + 3), size - 3);
  bool const isHiddenBefore = !ContainsIgnoringCase(text, secret.hidden);
  std::size_t const place = text.size() * data[1] / 256;
  text.insert(place, " " + std::string(secret.planted) + " ");

  Support::Redactor& redactor = GetRedactor();
  std::string const redacted = redactor.Redact(text);
  if (isHiddenBefore) Require(!ContainsIgnoringCase(redacted, secret.hidden));
  Require(RedactInPieces(redactor, text, std::size_t{data[2]} + 1) == redacted);
  redactor.Redact(redacted);
  return 0;
}
