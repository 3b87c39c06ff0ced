#include "plugins/internal/sidecar/url_check.h"

#include <boost/url/parse.hpp>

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
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (parsed.has_error()) return false;
  const boost::urls::url_view& u = *parsed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return EqualsAsciiFold(u.encoded_host(), "localhost");
    default:
      return false;
  }
}

}  // namespace sidecar
