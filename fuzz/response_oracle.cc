#include "fuzz/response_oracle.h"

#include <http_parser.h>

namespace fuzz {
namespace {

struct State {
  OracleReading reading;
  bool final_head = false;  // the head now being read is the final one
};

State& Of(http_parser* p) { return *static_cast<State*>(p->data); }

int OnHeadersComplete(http_parser* p) {
  State& s = Of(p);
  if (p->status_code / 100 == 1) return 0;  // an interim answer: no body, another head follows
  s.final_head = true;
  s.reading.head = true;
  s.reading.status = p->status_code;
  s.reading.chunked = (p->flags & F_CHUNKED) != 0;
  return 0;
}

int OnBody(http_parser* p, const char* at, std::size_t length) {
  State& s = Of(p);
  if (s.final_head) s.reading.body.append(at, length);
  return 0;
}

int OnMessageComplete(http_parser* p) {
  State& s = Of(p);
  if (!s.final_head) return 0;
  s.reading.complete = true;
  http_parser_pause(p, 1);  // what follows belongs to no answer of this request
  return 0;
}

}  // namespace

OracleReading ReadFirstAnswer(std::string_view bytes, bool closed) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_headers_complete = &OnHeadersComplete;
  settings.on_body = &OnBody;
  settings.on_message_complete = &OnMessageComplete;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  State state;
  parser.data = &state;

  state.reading.read = http_parser_execute(&parser, &settings, bytes.data(), bytes.size());
  auto error = static_cast<http_errno>(HTTP_PARSER_ERRNO(&parser));
  // A 101 stops the parser as an upgrade: what follows is not HTTP.
  if (error == HPE_OK && parser.upgrade != 0 && !state.reading.complete) {
    state.reading.refusal = "upgrade";
    return state.reading;
  }
  if (error == HPE_OK && closed && !state.reading.complete) {
    http_parser_execute(&parser, &settings, nullptr, 0);
    error = static_cast<http_errno>(HTTP_PARSER_ERRNO(&parser));
  }
  if (state.reading.complete) return state.reading;
  state.reading.refusal = error == HPE_OK ? "the bytes ended" : http_errno_name(error);
  return state.reading;
}

}  // namespace fuzz
