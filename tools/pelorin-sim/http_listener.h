// An HTTP server on 127.0.0.1 that serves on a thread of its own.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "plugins/internal/base/error.h"

namespace pelorin_sim {

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();  // stops serving and joins the thread
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Routes are set on server() before Start().
  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1:`port` (0: a port chosen by the system) and serves.
  [[nodiscard]] base::Status Start(int port);
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace pelorin_sim
