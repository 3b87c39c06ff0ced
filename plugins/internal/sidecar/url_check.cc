#include "plugins/internal/sidecar/url_check.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <string>

#include "plugins/internal/base/text.h"

namespace sidecar {
namespace {

bool EqualsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool isHTTPURL(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (parsed.has_error()) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.host_type() == boost::urls::host_type::none || u.encoded_host().empty()) return false;
  // Schemes are case-insensitive; "HTTP" is the same scheme as "http".
  std::string_view scheme(u.scheme().data(), u.scheme().size());
  return EqualsAsciiFold(scheme, "http") || EqualsAsciiFold(scheme, "https");
}

bool isLoopbackURL(std::string_view url) {
  // libcurl's own parser decides where a request goes: it reads "127.1",
  // "2130706433", "0x7f.1" and percent-escaped forms as 127.0.0.1, so the
  // host is taken as it normalises it.
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return false;
  }
  // Freed on every way out, the copy's failed allocation included.
  const std::unique_ptr<char, void (*)(void*)> owned(host, &curl_free);
  std::string name(owned.get());
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    const std::string literal = name.substr(1, name.find_first_of("%]") - 1);
    if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  if (in_addr v4{}; inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // libcurl answers localhost and every name under it with loopback
  // addresses itself; a final dot names the same host.
  if (name.ends_with('.')) name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace sidecar
