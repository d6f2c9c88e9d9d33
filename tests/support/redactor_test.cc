#include "support/redactor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/redacting_stream.h"

namespace {

using Support::Error;
using Support::RedactingStream;
using Support::Redactor;

struct Sample {
  std::string text;
  std::string redacted;
};

// Each sample alone, with a fresh redactor.
void ExpectEach(std::vector<Sample> const& samples) {
  for (auto const& [text, redacted] : samples) {
    Redactor redactor;
    EXPECT_EQ(redactor.Redact(text), redacted) << text;
  }
}

std::string RedactInPieces(Redactor& redactor, std::string_view text, std::size_t size) {
  std::string redacted;
  RedactingStream stream(redactor, [&](std::string_view piece) { redacted += piece; });
  for (; !text.empty(); text.remove_prefix(std::min(size, text.size())))
    stream.Write(text.substr(0, size));
  stream.Finish();
  stream.Finish();
  return redacted;
}

std::string const pem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIB\nAgIUd5Sx\n-----END CERTIFICATE-----";

TEST(RedactorTest, AddressesArePlaceholdersWhereverTheyStand) {
  ExpectEach({
      {"anna.b@example.com", "<email-1>"},
      {"Mail <ANNA@X.DE>, anna@x.de; bob@x.de.", "Mail <<email-1>>, <email-1>; <email-2>."},
      {"mailto:anna%40x.de \\nanna@x.de\\n", "mailto:<email-1> \\n<email-2>\\n"},
      {"10.0.0.1,10.0.0.2 [10.0.0.1]:443", "<ipv4-1>,<ipv4-2> [<ipv4-1>]:443"},
      {"\x1b[31m10.0.0.1\x1b[0m\r\n%2010.0.0.1 ", "\x1b[31m<ipv4-1>\x1b[0m\r\n%20<ipv4-1> "},
      {"to [fe80::1]:80, FE80::1%eth0 and 2001:db8:0:1:2:3:4:5: refused",
       "to [<ipv6-1>]:80, <ipv6-1>%eth0 and <ipv6-2>: refused"},
      {"::ffff:10.0.0.1/128", "<ipv6-1>/128"},
      {"AA:bb:cc:dd:ee:0f aa:bb:cc:dd:ee:0F. 00-11-22-33-44-55 0011.2233.4455",
       "<mac-1> <mac-1>. <mac-2> <mac-3>"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427 by\\x2duuid\\x2d1B4E28BA\\x2d2fa1\\x2d11d2\\x2d883f"
       "\\x2d0016d3cca427.device",
       "<uuid-1> by\\x2duuid\\x2d<uuid-2>.device"},
      {"/var/log/journal/0123456789abcdef0123456789abcdef/x", "/var/log/journal/<uuid-1>/x"},
  });
}

TEST(RedactorTest, SerialNumbersAndCertificatesAreFoundInEveryFormOfTheirFields) {
  std::string const command = R"({ commandLine:"LC_ALL=C dmidecode -s system-serial-number" )";
  ExpectEach({
      {R"({"serial_number":"4F \"1\" C","subject": "CN = A, O = \"B\"","thumbprint_sha256":"AB"})",
       R"({"serial_number":"<serial-number-1>","subject": "<certificate-1>",)"
       R"("thumbprint_sha256":"<fingerprint-1>"})"},
      {R"(x:"{\"bios_serial_number\":\"KT \\\"1\\\"\"}" {\\\"serialNumber\\\":\\\"K\\\"})",
       R"(x:"{\"bios_serial_number\":\"<serial-number-1>\"}" )"
       R"({\\\"serialNumber\\\":\\\"<serial-number-2>\\\"})"},
      {R"(Found bios serial { serialNumber:"PF"0 A" })",
       R"(Found bios serial { serialNumber:"<serial-number-1>" })"},
      {R"({ result:1 serialNumber:"" })", R"({ result:1 serialNumber:"" })"},
      {R"(serialNumber: "serial_number":"PF0")",
       R"(serialNumber: "<serial-number-1>":"<serial-number-2>")"},
      {command + R"(status:0 exitCode:0 output:"PF0" })",
       command + R"(status:0 exitCode:0 output:"<serial-number-1>" })"},
      {R"({ commandLine:"realm list" status:0 exitCode:0 output:"corp" })",
       R"({ commandLine:"realm list" status:0 exitCode:0 output:"<command-output-1>" })"},
      {"\tSerial Number: PF0 ABC \r\nID_SERIAL_SHORT=S4NX serial=4F1C",
       "\tSerial Number: <serial-number-1> \r\nID_SERIAL_SHORT=<serial-number-2> "
       "serial=<serial-number-3>"},
      {"subject=O = \"A, B\", CN = c\nissuer= /CN=d\nsha256 Fingerprint=AA:BB:CC\n",
       "subject=<certificate-1>\nissuer= <certificate-2>\nsha256 Fingerprint=<fingerprint-1>\n"},
      {R"(out:"x\nsubject=O = \"A, B\"\nserial=4F\n" cert.thumbprintSha256:"AABB" })",
       R"(out:"x\nsubject=<certificate-1>\nserial=<serial-number-1>" )"
       R"(cert.thumbprintSha256:"<fingerprint-1>" })"},
      {"for C = DE, CN = anna, O = x\nAA:BB:CC:DD:EE:FF:00:11:22",
       "for <certificate-1>\n<fingerprint-1>"},
      {R"({ commandLine:"realm list" status:0 exitCode:0 output:""corp" })",
       R"({ commandLine:"realm list" status:0 exitCode:0 output:"<command-output-1>" })"},
      {R"(Write complete { this:0x7f10 data:80 dataHex:"7b2273" } { sizeHex:"50000000" })",
       R"(Write complete { this:0x7f10 data:80 dataHex:"<hex-dump-1>" } { sizeHex:"50000000" })"},
  });
}

TEST(RedactorTest, TokensAndTheSecretPartsOfUrlsAreReplaced) {
  ExpectEach({
      {"https://anna:p@ss@web.test:80/a/b?user=x&flag&z=#top ftp://git@web.test",
       "https://<url-login-1>@web.test:80/a/b?user=<url-value-1>&<url-value-2>&z=#top "
       "ftp://<url-login-2>@web.test"},
      {"\"http:\\/\\/a:b/c#d@web.test\\/\" next=http%3A%2F%2Fa%3Ab%40web.test",
       "\"http:\\/\\/<url-login-1>@web.test\\/\" next=http%3A%2F%2F<url-login-2>%40web.test"},
      {R"(GET /a?key=1\u0026b=2#access_token=3 {"u":"/b?c=d\"})",
       R"(GET /a?key=<url-value-1>\u0026b=<url-value-2>#access_token=<url-value-3> )"
       R"({"u":"/b?c=<url-value-4>\"})"},
      {"password: \"d e\" 'passwd': 'f g' PWD=/usr MYSQL_PWD=h i\" }",
       "password: \"<token-1>\" 'passwd': '<token-2>' PWD=/usr MYSQL_PWD=<token-3>\" }"},
      {R"("{\"secret\":\"a\\\"b\",\"api_key\":\"c\"}" --token d -passin pass:e)",
       R"("{\"secret\":\"<token-1>\",\"api_key\":\"<token-2>\"}" --token <token-3> -passin )"
       "pass:<token-4>"},
      {"curl -u a:b ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQC7+/==",
       "curl -u <token-1> ssh-rsa <token-2>"},
      {"Bearer abc.def authorization: Digest user=\"a\", b=\"c\"",
       "Bearer <token-1> authorization: <token-2>\""},
      {"Basic YTpi eyJhbGciOiJI.eyJzdWIi.c2ln $6$salt$0123456789abcdefghij",
       "Basic <token-1> <token-2> <token-3>"},
      {"key is 0123456789abcdef, token (aGVsbG8gd29ybGQhIQ==)",
       "key is <token-1>, token (<token-2>)"},
      {"/home/anna/x \\/home\\/bob %2Fhome%2Fanna%2F in /home/anna.",
       "/home/<user-1>/x \\/home\\/<user-2> %2Fhome%2F<user-1>%2F in /home/<user-1>."},
  });
}

struct Planted {
  std::string_view line;
  std::string_view secret;
};

// Each line alone, then as a value of JSON, then as a value of JSON in JSON.
TEST(RedactorTest, NothingOfASecretRemains) {
  std::vector<Planted> const table = {
      // Values in quotes, of several words, with punctuation
      {R"(Environment="DB_PASSWORD=hunter2 xyzzy99" "B=c")", "hunter2 xyzzy99"},
      {R"(Environment="A=b" 'DB_PASSWORD=hunter2 "xyzzy99')", "hunter2 \"xyzzy99"},
      {R"(password="hunter2 \"quoted\" xyzzy99" user=x)", "hunter2 \\\"quoted\\\" xyzzy99"},
      {R"(export TOKEN='hunter2 '\''xyzzy99' A=b)", "hunter2 '\\''xyzzy99"},
      {R"(TOKEN=pa\ hunter2)", "pa\\ hunter2"},
      {"TOKEN=abc,hunter2;xyzzy99", "abc,hunter2;xyzzy99"},
      {"TOKEN=abc\"hunter2 xyzzy99\"def", "hunter2 xyzzy99\"def"},
      {"DB_PASSWORD=hunter2,!xyzzy99", "hunter2,!xyzzy99"},
      {"$cfg['password'] => hunter2 xyzzy99", "hunter2 xyzzy99"},
      {R"("password" : [ "hunter2", "xyzzy99" ])", "xyzzy99"},
      {R"("tokens": ["hunter2 abc", "xyzzy99"], "a": 1)", "xyzzy99"},
      {"passphrase: correct horse stapler", "correct horse stapler"},
      {"password := \"hunter2", "hunter2"},
      {R"({"name":"DB_PASSWORD","value":"hunter2"})", "hunter2"},
      {R"(<add key="Password" value="hunter2 xyzzy99"/>)", "hunter2 xyzzy99"},
      {"<db:password type=\"a\">hunter2 <xyzzy99</db:password>", "hunter2 <xyzzy99"},
      {R"(argv[]=/bin/x --password "hunter2 xyzzy99" ; a)", "hunter2 xyzzy99"},
      {R"(["--password", "hunter2 xyzzy99"])", "hunter2 xyzzy99"},
      {"a=b&password%3Dhunter2&c=d", "hunter2"},
      // Keys
      {"DBPASS=hunter2 xyzzy99", "hunter2 xyzzy99"},
      {"SMTPPASS='hunter2'", "hunter2"},
      {"LICENSE_KEY=AB-hunter2", "AB-hunter2"},
      {"licence key: AB-hunter2", "AB-hunter2"},
      {"CREDENTIALS=hunter2", "hunter2"},
      {"SetCredential=db:hunter2 xyzzy99", "hunter2 xyzzy99"},
      {"token: hunter2", "hunter2"},
      {"wifi psk=hunter2 xyzzy99", "hunter2 xyzzy99"},
      {"rootpw: hunter2", "hunter2"},
      {"MYSQL_PWD=/hunter2", "/hunter2"},
      {"pin = 48151", "48151"},
      {"GET /a;jsessionid=hunter2?b", "hunter2"},
      {"X-Api-Key: hunter2", "hunter2"},
      {"Set-Cookie: a=hunter2; Path=/", "hunter2"},
      // Words and options
      {"the password is hunter2 xyzzy99.", "hunter2 xyzzy99"},
      {"password set to: \"hunter2 xyzzy99\"", "hunter2 xyzzy99"},
      {"with password 'hunter2 xyzzy99' for", "hunter2 xyzzy99"},
      {"machine m.test login zoequux password hunter2", "zoequux"},
      {"machine m.test login zoequux password hunter2", "hunter2"},
      {"  password hunter2", "hunter2"},
      {"bindpw hunter2", "hunter2"},
      {"nmcli device wifi connect s password hunter2", "hunter2"},
      {"username a password 7 hunter2", "hunter2"},
      {"sshpass -p 'hunter2 xyzzy99' ssh -p 22 h", "hunter2 xyzzy99"},
      {"sshpass -phunter2 ssh h", "hunter2"},
      {"mysql -h h -P 3306 -u root -phunter2 db", "hunter2"},
      {"ldapsearch -x -D cn=a -w hunter2 -b x", "hunter2"},
      {"smbclient -L h -U corp/anna%hunter2", "hunter2"},
      {"curl -uanna:hunter2 x", "anna:hunter2"},
      {"curl --user 'anna:hunter2 xyzzy99' x", "hunter2 xyzzy99"},
      {"curl -H 'X-Auth-Token: hunter2 xyzzy99' x", "hunter2 xyzzy99"},
      {"echo hunter2 | sudo -S true", "hunter2"},
      {"redis://:hunter2@h", "hunter2"},
      {"zoe:hunter2@db:5432", "hunter2"},
      {"remote zoe:hunt/er2@10.0.0.1:21", "hunt/er2"},
      {"ghp_16C7e42F292c6912E7710c838347Ae178B4a", "16C7e42F292c"},
      // URLs
      {"POST https://hooks.chat.test/services/T0AB/B0CD/hunter2", "T0AB"},
      {"https://h.test/a/9f8Ae7D6c5B4a3928/b", "9f8Ae7D6c5B4a3928"},
      // The machine
      {"Serial: 7QX hunter2", "7QX hunter2"},
      {"S/N: 7QX", "7QX"},
      {"SN=7QX", "7QX"},
      {"\tAsset Tag: hunter2 7QX", "hunter2 7QX"},
      {"Serial Number \"QX hunter2\"", "QX hunter2"},
      {"its serial number is 7QX.", "7QX"},
      {"/dev/disk/by-id/ata-ACME_SSD_7QX", "7QX"},
      {"dev-disk-by\\x2did-ata\\x2dACME_7QX.device", "7QX"},
      {"hwaddr 001122aabbcc", "001122aabbcc"},
      {"mac address: 001122aabbcc", "001122aabbcc"},
      {"enx001122aabbcc: up", "001122aabbcc"},
      {"sid S-1-5-21-1004336348-1177238915-682003330-512", "1177238915"},
      // Certificates
      {"verify CN=anna,OU=secret unit,O=Works", "Works"},
      {"verify C = DE, ST = Bavaria, O = \"Works, Inc\", CN = anna", "Bavaria"},
      {"depth=0 C = DE, O = Works", "Works"},
      {"x uid=anna,ou=people,dc=corp,dc=test", "anna"},
      {"x uid=anna,ou=people,dc=corp,dc=test", "corp"},
      {"(/C=DE/O=Works, Inc/CN=anna)", "Works, Inc"},
      {"SAN DNS:pc.corp.test, DNS:b", "pc.corp.test"},
      // People
      {"/var/mail/zoequux", "zoequux"},
      {"/var/spool/mail/zoequux:", "zoequux"},
      {"cd ~zoequux/x", "zoequux"},
      {"/var/lib/AccountsService/users/zoequux", "zoequux"},
      {"/home2/zoequux/x", "zoequux"},
      {"/home/CORP/zoequux/x", "CORP"},
      {"/home/CORP/zoequux/x", "zoequux"},
      {"/home/corp.test/zoequux", "zoequux"},
      {"from zoequux@localhost to", "zoequux"},
      {"krbtgt for zoequux@CORP", "zoequux"},
      {"session opened for user zoequux(uid=1000) by (uid=0)", "zoequux"},
      {"Accepted password for zoequux from 10.0.0.1", "zoequux"},
      {"sudo:  zoequux : TTY=pts/0 ; USER=root", "zoequux"},
      // Addresses that look like versions
      {"version 192.168.1.5", "192.168.1.5"},
      {"peer 8.8.4.4", "8.8.4.4"},
  };
  auto const inJson = [](std::string const& text) { return nlohmann::json(text).dump(); };
  Redactor redactor;
  for (auto const& [line, secret] : table) {
    std::string text(line);
    std::string hidden(secret);
    for (int level = 0; level < 3; ++level) {
      std::string const redacted = redactor.Redact(text);
      EXPECT_EQ(redacted.find(hidden), std::string::npos) << text << "\n" << redacted;
      for (char const* part : {"hunter2", "xyzzy99"})
        EXPECT_EQ(redacted.find(part), std::string::npos) << text << "\n" << redacted;
      text = "{\"MESSAGE\":" + inJson(text) + "}";
      hidden = inJson(hidden).substr(1, inJson(hidden).size() - 2);
    }
  }
}

// A trace as the daemon writes it, with lines of other programs from the journal.
TEST(RedactorTest, OnlySecretsOfATraceAreReplaced) {
  std::string const kept =
      "05:53:17.850Z VERBOSE  main(3801:3802) - Received new connection { address:\"unix:\""
      " socket:0x556dea3fd0d0 pid:3809 uid:0 gid:0 }\n"
      "05:53:17.854Z VERBOSE  process_exec_linux(3801:3802) - Sync command executed {"
      " commandLine:\"LC_ALL=C dmidecode -s system-serial-number\" status:256 exitCode:1 "
      "output:\"\" }\n"
      "05:53:17.854Z ERROR    main(3801:3802) - Command failed detecting bios serial { result:1"
      " serialNumber:\"\" }\n"
      "05:53:17.861Z ERROR    main(3801:3801) - Failed running client daemon { err:\"Address "
      "already"
      " in use (Err 98)\" }\n"
      "05:53:17.870Z FATAL    crash_handler(3801:3802) - Frame { index:2 "
      "function:\"Face::Add(int)\""
      " file:\"/usr/bin/ktclientd\" offset:0x1f3ac }\n"
      "05:53:18.000Z VERBOSE  socket_linux(3801:3802) - Socket bound to address { this:0x7f10"
      " address:\"unix:/run/ktclientd/ktclientd.sock\" }\n"
      "Nov 21 05:53:17 systemd[1]: Started user@1000.service. Listening on getty@tty1.service\n"
      "systemd 252.39-1~deb12u1, OpenSSL 3.0.17 1 Jul 2025, Linux 6.1.0-37-amd64, 1:2.3.4-5, "
      "1.3.6.1.4.1\n"
      "sh: 1: dmidecode: not found; Basic functions; key file /usr/share/keyrings/debian-2025.gpg\n"
      "http://127.0.0.1:80/a#b [::1]:80 std::string KESTREL_OPENSSL_FINGERPRINT_ANY_CASE=1\n"
      "openssl x509 -in \"/wfs/igel-rmagent/trust-store/a.pem\" -subject -serial -fingerprint "
      "-sha256\n"
      "parse error at line 1, column 2: unexpected token; /root/x <email-1> <pem-7>\n"
      "/usr/local/bin/x: version 1.2.3.4, Version: \"2.0.1.7\"; 12 tests pass, password is "
      "required\n"
      "serial number: Not Specified\nAsset Tag: None\nusing password: YES\nPassCredentials=no\n"
      "check pass; user unknown\nFailed password for root from 127.0.0.1 port 22 ssh2\n"
      "User=ktclientd\nsudo:     root : PWD=/usr ; USER=root\nuser@1000.service/app.slice\n"
      "KeyringMode=private\nuid=0(root) gid=0(root)\nsystemctl --user -p Id -u x\n"
      "/home/\nOMP_PATH=/usr ratio 10:20 base-passwd 3.6.1 C=1 L=2 "
      "http://www.debian.org/doc/debian-policy/ch1\n";
  Redactor redactor;
  redactor.AddSecret("host", "web-1");
  EXPECT_EQ(redactor.Redact(kept), kept);
  for (auto const& [name, count] : redactor.GetCounts()) EXPECT_EQ(count, 0U) << name;
}

TEST(RedactorTest, TheSameValueHasOnePlaceholderUnderAllRules) {
  Redactor redactor;
  redactor.AddSecret("machine", " KT-0001 \nab\n");
  redactor.AddSecret("user", "anna");
  redactor.AddSecret("share", "/srv/my files");
  redactor.AddRule({"ticket", "T([0-9]+)|ref .."});
  std::string const text =
      R"({"serialNumber":"KT-0001"} kt-0001_ %20KT-0001 \nkt-0001 xKT-0001 KT-00012 ab annaanna)"
      "\n/home/Anna \x1b[1manna %2Fsrv%2Fmy%20files T77 ref 77 t77 password=anna@x.de";
  std::string const redacted =
      R"({"serialNumber":"<machine-1>"} <machine-1>_ %20<machine-1> \n<machine-1> xKT-0001 KT-00012 )"
      "ab annaanna\n/home/<user-1> \x1b[1m<user-1> <share-1> T<ticket-1> <ticket-2> t77 "
      "password=<token-1>";
  EXPECT_EQ(redactor.Redact(text), redacted);
  auto counts = redactor.GetCounts();
  EXPECT_EQ(counts["machine"], 4U);
  EXPECT_EQ(counts["user"], 2U);
  EXPECT_EQ(counts["email"], 0U);
  EXPECT_EQ(redactor.Redact(redacted), redacted);
  redactor.AddRule({"left", "q1q2"});
  redactor.AddRule({"right", "q2q3"});
  EXPECT_EQ(redactor.Redact("q1q2q3"), "<left-1>");
  EXPECT_EQ(redactor.Redact("password=<token-2>"), "password=<token-2>");
}

TEST(RedactorTest, KnownSecretsAreFoundInEscapes) {
  Redactor redactor;
  redactor.AddSecret("host", "web-1");
  redactor.AddSecret("share", "/srv/m\u00fcll \"a\"");
  EXPECT_EQ(redactor.Redact("srv-web\\x2d1.mount web\\\\x2d1 WEB%2D1 web%252d1 web\\u002d1 "
                            "\\web\\055\x31 web\\x2d12 web%2"),
            "srv-<host-1>.mount <host-1> <host-1> <host-1> <host-1> \\<host-1> web\\x2d12 web%2");
  EXPECT_EQ(redactor.Redact(R"(\/srv\/m\u00fcll \"a\" %2Fsrv%2Fm%C3%BCll%20%22a%22)"),
            "<share-1> <share-1>");
}

// In quadratic time each line would take minutes.
TEST(RedactorTest, RunsOfBackslashesTakeLinearTime) {
  Redactor redactor;
  redactor.AddSecret("host", "web-1");
  std::string const run(std::size_t{1} << 18U, '\\');
  for (std::string const end : {"", "q", "u12", "\\"})
    EXPECT_EQ(redactor.Redact(run + end), run + end);
  EXPECT_EQ(redactor.Redact(run + "x41 web" + run + "x2d1"), run + "x41 <host-1>");
}

TEST(RedactorTest, TheNumberOfSecretsIsBounded) {
  Redactor redactor;
  std::size_t count = 0;
  while (redactor.AddSecret("user", "user" + std::to_string(count)) && count < 200'000) ++count;
  EXPECT_EQ(count, 100'000U);
  EXPECT_TRUE(redactor.AddSecret("user", "user7"));
  EXPECT_EQ(redactor.Redact("user99999 user100000"), "<user-1> user100000");
}

TEST(RedactingStreamTest, WhereTheTextIsCutMakesNoDifference) {
  std::string const text =
      "a anna@x.de\r\nkey:\n" + pem + "!\n\xff\xfe b 10.0.0.1\xc3\n" +
      "password=" + std::string(100, 'x') + " anna@x.de\nin one: \"" +
      "-----BEGIN CERTIFICATE-----\\nMIIBszCCAVmgAwIB\\nAgIUd5Sx\\n-----END CERTIFICATE-----\\n\"\n"
      "05:53:17.854Z VERBOSE  main(1:2) - Found bios serial { serialNumber:\"# Remark\nPF0 A\" }\n"
      "\nlast 10.0.0.1";
  std::string const redacted =
      "a <email-1>\r\nkey:\n<pem-1>!\n\xff\xfe b <ipv4-1>\xc3\n<line of 119 bytes left out>\n"
      "in one: \"<pem-1>\\n\"\n"
      "05:53:17.854Z VERBOSE  main(1:2) - Found bios serial { serialNumber:\"<serial-number-1>\n"
      "<serial-number-2>\" }\n\nlast <ipv4-1>";
  for (std::size_t const size : {1UL, 2UL, 3UL, 7UL, 64UL, 1000UL}) {
    Redactor redactor({.maxLineLength = 118});
    EXPECT_EQ(RedactInPieces(redactor, text, size), redacted) << size;
  }
}

TEST(RedactingStreamTest, AnOpenPemBlockHidesAllButTraceLines) {
  std::string const trace =
      "05:53:17.850Z VERBOSE  main(1:2) - Disconnecting socket { socket:0x5 }\n";
  std::string const longLine(200, 'y');
  std::string const key = "-----BEGIN PRIVATE KEY-----";
  Redactor redactor({.maxLineLength = 100});
  EXPECT_EQ(redactor.Redact("a" + key + "\nMII\n" + trace + "AAA\n" + trace + "BBB\n"),
            "a<pem-1>\n" + trace + "<pem-2>\n" + trace + "<pem-3>\n");
  EXPECT_EQ(redactor.Redact("---- BEGIN X ----\n" + longLine + "\nC\n---- END X ----\nd\n"),
            "<pem-4>\nd\n");
  EXPECT_EQ(redactor.Redact(pem + pem + "\n"), "<pem-5><pem-5>\n");
  EXPECT_EQ(redactor.Redact(longLine + key + longLine + "\nSECRET\n" + longLine +
                            "-----END PRIVATE KEY-----\nz\n"),
            "<line of 427 bytes left out>\n<pem-6><line of 225 bytes left out>\nz\n");
}

class RulesFileTest : public testing::Test {
 protected:
  ~RulesFileTest() override { std::filesystem::remove(path); }

  Error ErrorOf(std::string const& text) {
    std::ofstream(path) << text;
    try {
      redactor.AddRulesFromFile(path);
    } catch (Error const& error) {
      return error;
    }
    return {"none", "No error"};
  }

  std::string const path = testing::TempDir() + "redaction_rules_" + std::to_string(getpid());
  Redactor redactor;
};

TEST_F(RulesFileTest, AllRulesAreAddedOrNone) {
  Error const error = ErrorOf("# Ours\n\n  site  (?i)site-\\d+ \r\nbad a(b\n");
  EXPECT_EQ(error.GetCode(), "redaction-rule-invalid");
  EXPECT_EQ(error.GetFields()["path"], path);
  EXPECT_EQ(error.GetFields()["line"], 4);
  EXPECT_EQ(error.GetFields()["rule"], "bad");
  EXPECT_EQ(error.GetFields()["reason"], "missing ): a(b");
  EXPECT_FALSE(redactor.GetCounts().contains("site"));
  EXPECT_EQ(redactor.Redact("Site-12"), "Site-12");

  EXPECT_EQ(ErrorOf("# Ours\n\n  site  (?i)site-\\d+ \r\nemail \\bx+\\b").GetCode(), "none");
  EXPECT_EQ(redactor.Redact("Site-12 site-12 xx"), "<site-1> <site-2> <email-1>");

  for (std::string const line : {"Upper x", "name", "9 x", "a (a{1000}){1000}"})
    EXPECT_EQ(ErrorOf(line).GetFields()["line"], 1) << line;
  std::filesystem::remove(path);
  EXPECT_THROW(redactor.AddRulesFromFile(path), Error);
  EXPECT_THROW(redactor.AddRulesFromFile(testing::TempDir()), Error);
}

}  // namespace
