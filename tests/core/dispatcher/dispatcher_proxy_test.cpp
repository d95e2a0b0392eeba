// The proxy record, the enciphered texts and the proxy list page, on plain bytes.
#include <gtest/gtest.h>

#include "core/crypto/converter.hpp"
#include "core/dispatcher/dispatcher_error.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"
#include "core/dispatcher/proxy_list_page.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/common.hpp"

namespace velun {
namespace {

// Every helper proxy is open to free users. dummy marks a decoy, which the page parser skips.
DispatcherProxy proxy(std::string hostname, std::string cookie = "", bool dummy = false) {
  DispatcherProxy p;
  p.hostname = std::move(hostname);
  p.cookie = std::move(cookie);
  p.freeUsers = true;
  p.dummy = dummy;
  return p;
}

// Seals one page line for p with the record key the parser also uses. The line begins with
// PROXY_MARKER, which the trimming test cuts off.
std::string line(const DispatcherProxy& p) { return proxyPageLine(p, Common::proxyRecordKey()); }

TEST(DispatcherProxyRecord, GoldenBytesAndRoundTrip) {
  DispatcherProxy p = proxy("ab", "c");
  p.ipv4 = "1.2";
  p.payingUsers = true;
  // version 1, free, paying, not dummy, "ab", "1.2", "c", no key
  const std::string golden = "01010100" "00026162" "0003312e32" "000163" "0000";
  // Both directions are checked: encoding must give exactly these bytes, and decoding them must
  // give back an equal proxy.
  EXPECT_EQ(*p.toHex(), golden);
  Result<DispatcherProxy> decoded = DispatcherProxy::fromHex(golden);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, p);
}

TEST(DispatcherProxyRecord, CarriesThePublicKeyBytes) {
  DispatcherProxy p = proxy("proxy.example");
  // After an encode and decode, publicKeyData must return exactly the bytes stored here.
  p.publicKey.emplace(ByteView(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
  Result<DispatcherProxy> decoded = DispatcherProxy::decode(*p.encode());
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded->publicKey.has_value());
  EXPECT_EQ(decoded->publicKey->publicKeyData(), (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
}

TEST(DispatcherProxyRecord, AnotherVersionKeepsOnlyTheFlags) {
  // A version other than 1 is accepted, but only the three flag bytes after it are read. The host
  // name bytes that follow are ignored.
  Result<DispatcherProxy> decoded = DispatcherProxy::fromHex("02000101" "0002" "6162");
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->hostname.empty());
  EXPECT_FALSE(decoded->freeUsers);
  EXPECT_TRUE(decoded->payingUsers);
  EXPECT_TRUE(decoded->dummy);
  EXPECT_FALSE(decoded->publicKey.has_value());
}

TEST(DispatcherProxyRecord, ShortAndLyingRecordsAreRejected) {
  const Bytes full = *proxy("host", "cookie").encode();
  // Every prefix shorter than the whole record ends inside a length or a field.
  for (std::size_t size = 0; size < full.size(); ++size) {
    // Traced for each prefix length: under 4 bytes the fixed header is incomplete, giving
    // recordTooShort. From 4 on, a length or field is cut, giving recordTruncated.
    Result<DispatcherProxy> decoded = DispatcherProxy::decode(ByteView(full).first(size));
    ASSERT_FALSE(decoded.ok()) << size;
    EXPECT_EQ(decoded.error(), size < 4 ? DispatcherErrc::recordTooShort : DispatcherErrc::recordTruncated) << size;
  }
  // A host name length of 0xffff in a 10-byte record.
  EXPECT_EQ(DispatcherProxy::fromHex("01000000ffff61620000").error(), DispatcherErrc::recordTruncated);
  // Seven hex digits cannot make whole bytes and "zz" is not hex, so both fail before any field is
  // read.
  EXPECT_EQ(DispatcherProxy::fromHex("0100000").error(), DispatcherErrc::notHexText);
  EXPECT_EQ(DispatcherProxy::fromHex("01zz0000").error(), DispatcherErrc::notHexText);
}

TEST(DispatcherProxyRecord, FieldsLongerThanTheLengthFieldDoNotEncode) {
  // 70000 exceeds 65535, the most a two-byte length holds, so encode refuses rather than
  // truncating.
  EXPECT_EQ(proxy(std::string(70000, 'a')).encode().error(), DispatcherErrc::fieldTooLong);
}

TEST(DispatcherProxyRecord, CustomProxyLengthRules) {
  struct Case {
    std::size_t hostname, ipv4;
    bool usable;
  };
  // Traced: a 3-character host with a 7-character ipv4 is usable, but not with a 5-character one.
  // With no ipv4, a 6-character host is usable and a 5-character one is not. An empty host with a
  // 6-character ipv4 is usable.
  for (const Case& c : {Case{3, 7, true}, Case{3, 5, false}, Case{6, 0, true}, Case{5, 0, false}, Case{0, 6, true}}) {
    DispatcherProxy p;
    p.hostname = std::string(c.hostname, 'h');
    p.ipv4 = std::string(c.ipv4, '1');
    EXPECT_EQ(p.usableAsCustomProxy(), c.usable) << c.hostname << "/" << c.ipv4;
  }
}

TEST(DispatcherProxyRecord, OnlyPlainHostNamesAndHeaderValuesAreSafe) {
  for (const char* good : {"127.0.0.1", "proxy.velun.test", "a-b_c", "abc."}) EXPECT_TRUE(isSafeHostname(good)) << good;
  // Refused in turn: empty, path and query characters, a user part, a port, empty labels, a space,
  // and CR LF that would start a new header.
  for (const char* bad : {"", "evil.com/x?", "user@host", "host:1", "a..b", ".a", "host name", "h\r\nX: y"}) {
    EXPECT_FALSE(isSafeHostname(bad)) << bad;
  }
  EXPECT_TRUE(isSafeHeaderValue("session=abc; x=1"));
  EXPECT_FALSE(isSafeHeaderValue("a\r\nInjected: 1"));
  // An embedded NUL is refused as well as CR LF, so a cookie can neither end early nor add a
  // header line.
  EXPECT_FALSE(isSafeHeaderValue(std::string("a\0b", 3)));
}

TEST(ProxyTextCipher, BuiltInAddressesOpenToTheLocalPages) {
  // The built-in page addresses are kept only in sealed form. Opened, they name the loopback pages
  // the service tests serve.
  EXPECT_EQ(decryptText(BUILT_IN_PROXY_URL), "https://127.0.0.1:8443/proxies1");
  EXPECT_EQ(decryptText(BUILT_IN_PROXY_URL_2), "https://127.0.0.1:8443/proxies2");
}

TEST(ProxyTextCipher, RoundTripAndRefusals) {
  const std::string sealed = encryptText("https://pages.example/list");
  EXPECT_EQ(decryptText(sealed), "https://pages.example/list");
  EXPECT_NE(encryptText("same"), encryptText("same"));  // fresh nonce each time

  // Muting is global, so it is switched back off at the end of this test.
  setLogLinesMuted(true);
  EXPECT_FALSE(decryptText("not base64!").has_value());
  EXPECT_FALSE(decryptText("").has_value());
  const Bytes otherKey(16, 0x11);
  // Text sealed with another 16-byte key must not open with the default key.
  EXPECT_FALSE(decryptText(encryptText("text", otherKey)).has_value());
  std::string tampered = sealed;
  // Changing one base64 character inside the sealed text must make opening fail rather than return
  // altered text.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decryptText(tampered).has_value());
  // openText reports the reason, where decryptText only gives an optional. These bytes decrypt,
  // but a 0xFF byte is never valid UTF-8.
  EXPECT_EQ(openText(encryptText("\xff\xfe"), Common::proxyRecordKey()).error(), DispatcherErrc::notUtf8);
  setLogLinesMuted(false);
}

TEST(ProxyTextCipher, PageUrls) {
  EXPECT_TRUE(isPageUrl("https://127.0.0.1:8443/proxies1"));
  EXPECT_TRUE(isPageUrl("http://pages.example"));
  // Only http or https with a non-empty host, no user part and no space counts. A bare scheme or
  // an empty host before the path fails.
  for (const char* bad : {"ftp://x/y", "https://", "https:///path", "https://user@host/", "https://a b/", "x"}) {
    EXPECT_FALSE(isPageUrl(bad)) << bad;
  }
}

TEST(ProxyListPage, TheLastGoodRecordWinsAndDecoysAreSkipped) {
  const std::string page = "<html>\n"
                           "<li>" + line(proxy("first.example", "one")) + "</li>\n"
                           "<li>" + line(proxy("second.example", "two")) + "</li>\n"
                           "<li>" + line(proxy("decoy.example", "x", true)) + "</li>\n"
                           "<p>no marker on this line</p>\n"
                           "_proxy_not-base64-at-all\n"
                           "_proxy_" + encryptText("zz") + "\n"           // not hex
                           "_proxy_" + encryptText("0100") + "\n"         // truncated record
                           "</html>";
  // Traced: first, then second decode, so second replaces first. The decoy is skipped. The
  // non-base64, non-hex and truncated lines fail and change nothing, leaving second.
  const DispatcherProxy found = parseProxyListPage(page);
  EXPECT_EQ(found.hostname, "second.example");
  EXPECT_EQ(found.cookie, "two");
}

TEST(ProxyListPage, RecordTextEndsAtTheFirstAngleBracketAndIsTrimmed) {
  // The sealed text alone, so the page can put spaces between the marker and the text.
  const std::string text = line(proxy("trimmed.example")).substr(PROXY_MARKER.size());
  // The record text is cut at the first '<' and its spaces and tabs trimmed. The garbage after the
  // second marker does not displace the good record.
  const std::string page = "  \t<td>_proxy_  " + text + " \t</td><td>_proxy_garbage</td>  \r\n";
  EXPECT_EQ(parseProxyListPage(page).hostname, "trimmed.example");
}

TEST(ProxyListPage, NoUsableRecordGivesAnEmptyProxy) {
  EXPECT_TRUE(parseProxyListPage("").hostname.empty());
  EXPECT_TRUE(parseProxyListPage(line(proxy("decoy.example", "", true))).hostname.empty());
  // Dropping the first character breaks the marker, so this line holds no record.
  EXPECT_TRUE(parseProxyListPage("no proxies here\n<p>" + line(proxy("x.example")).substr(1) + "</p>").hostname.empty());
  // A record of another version decodes with an empty host name.
  EXPECT_TRUE(parseProxyListPage("_proxy_" + encryptText("02010100")).hostname.empty());
}

}  // namespace
}  // namespace velun
