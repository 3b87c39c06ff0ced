// An HTTP request as the client sends it, and the answer it gives back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/http_body.h"
#include "plugins/internal/base/http_headers.h"

namespace base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent with its length; empty means no body
  // When set, sent in place of `body`, without a copy: the bytes must stay
  // as they are until the response's body is closed.
  std::optional<std::string_view> body_view;
  Context context;
  // Never through a proxy, whatever http_proxy, https_proxy or no_proxy say.
  bool bypass_proxy = false;
  // PEM text holding a client certificate (its chain may follow) and its
  // private key, unencrypted: presented to a TLS server that asks for one.
  // Empty: none. Copied when the request starts.
  std::string_view tls_client_pem;
};

struct HttpResponse {
  int status = 0;       // the final status, after redirects
  HttpHeaders headers;  // headers of the final response
  HttpBody body;        // not read yet: read it through a limit, or close it
};

}  // namespace base
