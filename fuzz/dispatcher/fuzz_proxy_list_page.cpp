// A proxy list page as fetched: any bytes. Half the inputs are wrapped so that their
// first part becomes an enciphered record line, to reach the record decoder.
#include <string>

#include "core/dispatcher/proxy_list_page.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::setLogLinesMuted(true);
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)velun::parseProxyListPage(text);
  if (size > 1 && (data[0] & 1) != 0) {
    const std::size_t split = size / 2;
    const std::string page = "<li>_proxy_" + velun::encryptText(text.substr(1, split)) + "</li>\n" + text.substr(split);
    (void)velun::parseProxyListPage(page);
  }
  return 0;
}
