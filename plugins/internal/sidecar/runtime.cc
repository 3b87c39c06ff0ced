#include "plugins/internal/sidecar/runtime.h"

#include <boost/url/parse.hpp>
#include <string>

#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/base/text.h"
#include "plugins/internal/sidecar/url_check.h"

namespace sidecar {
namespace {

std::string_view TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The heartbeat endpoint under the base URL's path; every other part of the
// base URL is kept as written, apart from the scheme, which is lower-cased.
base::Result<std::string> HeartbeatURL(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(TrimTrailingSlashes(baseURL));
  if (parsed.has_error()) {
    return base::Fail(base::Error::Wrap("parse tesk_base_url",
                                        base::Error("invalid URL: " + parsed.error().message())));
  }
  const boost::urls::url_view& u = *parsed;

  std::string out;
  for (char c : std::string_view(u.scheme())) {
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  out.push_back(':');
  if (u.has_authority()) {
    out += "//";
    out += std::string_view(u.encoded_authority());
  }
  out += TrimTrailingSlashes(u.encoded_path());
  out += "/api/plugin/heartbeat";
  if (u.has_query()) {
    out.push_back('?');
    out += std::string_view(u.encoded_query());
  }
  if (u.has_fragment()) {
    out.push_back('#');
    out += std::string_view(u.encoded_fragment());
  }
  return out;
}

}  // namespace

const base::HttpClient& Runtime::client() const {
  return Client != nullptr ? *Client : base::DefaultHttpClient();
}

base::Result<base::HttpResponse> Runtime::Do(base::HttpRequest request) const {
  std::string_view token = base::TrimSpace(Token);
  if (!token.empty()) {
    std::string value = "Bearer ";
    value += token;
    request.headers.Set("Authorization", value);
  }
  if (isLoopbackURL(request.url)) request.bypass_proxy = true;
  return client().Do(std::move(request));
}

base::Status Runtime::Heartbeat(const base::Context& ctx, bool ready,
                                std::string_view health) const {
  auto url = HeartbeatURL(BaseURL);
  if (!url) return base::Fail(std::move(url).error());

  std::string body;
  base::JsonWriter w(body);
  w.BeginObject();
  w.Key("ready");
  w.Bool(ready);
  w.Key("health");
  w.String(base::TrimSpace(health));
  w.EndObject();
  if (!w.status()) return base::Fail(base::Error::Wrap("encode heartbeat", w.status().error()));

  // Building the request cannot fail here: the URL was rebuilt from parsed
  // parts and the body is already in memory.
  base::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = std::move(body);
  request.context = ctx;
  request.headers.Set("Content-Type", "application/json");

  auto response = Do(std::move(request));
  if (!response) {
    return base::Fail(base::Error::Wrap("post heartbeat", std::move(response).error()));
  }
  // Judged by its status alone: the body is closed unread.
  response->body.Close();
  if (response->status < 200 || response->status > 299) {
    return base::Fail("post heartbeat: HTTP " + std::to_string(response->status));
  }
  return {};
}

}  // namespace sidecar
