// The fault points of the pelorin-faults test executable: each fallible call
// that the allocation and socket shims see takes the next number of its
// kind, and PELORIN_FAULT chooses the one that fails:
//
//   PELORIN_FAULT=alloc:N:once        the N-th allocation fails, the rest succeed
//   PELORIN_FAULT=socket:N:persistent the N-th socket call and every later one fail
//   PELORIN_FAULT=poll:1:once         the first call of one kind (new, curl,
//                                     ssl, json, create, connect, send, recv,
//                                     poll, tls) fails
//   PELORIN_FAULT=count               nothing fails
//
// Whatever the mode, the totals per kind and per call are written to
// standard error at exit ("pelorin-faults: points alloc=... socket=..."),
// and the chosen point, when it is reached, as "pelorin-faults: fault at
// alloc point N (new)". The selection is read before main (the service
// confines itself later), the counters live in memory, and the reports go
// out with write(): nothing here makes a system call the confined service
// does not make anyway.
#pragma once

namespace fault_points {

enum class Site {
  // allocation
  kNew,   // the global operator new, every form
  kCurl,  // libcurl's allocator (curl_global_init_mem)
  kSsl,   // OpenSSL's allocator (CRYPTO_set_mem_functions)
  kJson,  // the JSON parser's stack (malloc and realloc wrapped at link time)
  // socket
  kCreate,  // socket()
  kConnect,
  kSend,  // send, sendto, sendmsg, and write on a socket
  kRecv,  // recv, recvfrom, recvmsg, and read on a socket
  kPoll,  // poll, ppoll
  kTls,   // SSL_read, SSL_write
};

// Counts one call at `site`; true when it is to fail.
bool ShouldFail(Site site);

// Writes `text` to standard error.
void Report(const char* text);

}  // namespace fault_points
