#pragma once
// A small HTTP/1.1 client for POSTs. The platform transport opens a connection (TCP, then TLS
// with the peer check done before anything is sent); framing, answer parsing and the pool of
// kept connections are the same on every platform.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/api.h"

namespace cvagent::http1 {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends all of `data`; `*sent` counts the bytes that have left us.
  virtual Status Write(const std::string& data, Deadline deadline, size_t* sent) = 0;
  // Appends what arrives to `plain`; false at the end of the stream.
  virtual Result<bool> ReadMore(Deadline deadline) = 0;
  // Still open with nothing unasked-for waiting: fit to carry the next request.
  virtual bool Quiet() = 0;
  // Received bytes below HTTP (e.g. TLS records) not yet turned into `plain`.
  virtual bool HasBufferedInput() const = 0;

  std::string plain;  // answer bytes not yet consumed
  Deadline idleSince{};
};

class Transport : public HttpTransport {
 public:
  explicit Transport(TransportOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>& headers,
                            const std::optional<std::string>& body) override;

 protected:
  // A new connection, for https with the handshake and the peer check done.
  virtual Result<std::unique_ptr<Connection>> Open(const ParsedURL& url, Deadline deadline) = 0;

  const TransportOptions options_;

 private:
  std::unique_ptr<Connection> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Connection> c);

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

// While a request can be cancelled, its waits last at most this long each, so a cancel is
// seen soon.
inline constexpr auto kCancelSlice = std::chrono::milliseconds(50);

// The failure when a request's time limit passes.
Error TimeoutError(Duration limit);

// Runs the lookup on a worker thread and waits for it until `deadline`. A lookup that is
// still running then is left to finish on its own; its answer is thrown away.
Result<std::vector<ResolvedAddress>> ResolveBefore(const Resolver& resolver,
                                                   const std::string& host, int port,
                                                   Deadline deadline, Duration limit);

// Reads one answer (interim 1xx answers skipped). `*reusable` tells whether the connection
// may carry another request.
Result<HttpResponse> ReadResponse(Connection& c, Deadline deadline, bool* reusable);

}  // namespace cvagent::http1
