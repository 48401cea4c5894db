#pragma once
// A stand-in management server on 127.0.0.1 for tests: HTTPS with a certificate made at
// run time (or plain HTTP), scripted answers per path, recorded requests, injected failures,
// a hang mode and a count of accepted connections. Linux only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace cvagent::testing {

struct FakeAnswer {
  FakeAnswer() = default;
  FakeAnswer(int status_, std::string body_, std::string contentType_ = "application/json")
      : status(status_), body(std::move(body_)), contentType(std::move(contentType_)) {}

  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  bool echo = false;                                         // answer with the request's body
  bool chunked = false;  // send the body with chunked transfer encoding, in small pieces
  bool hang = false;     // never answer until Release() or Stop()
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::system_clock::time_point time;
  int remotePort = 0;
  int status = 0;  // the status it was answered with (not yet sent while held)

  // Case-insensitive; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  nlohmann::json ToJson() const;
};

class FakeServer {
 public:
  struct Options {
    bool tls = true;
    int port = 0;  // 0: a free port
    bool expiredCert = false;
    bool tls12Only = false;  // what an old client (Wine's Schannel) gets at most
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Starts listening; false with Error() filled when it could not.
  bool Start();
  void Stop();
  const std::string& Error() const { return error_; }

  int Port() const { return port_; }
  std::string BaseURL() const;            // "https://127.0.0.1:PORT" (or http://)
  std::string Fingerprint() const;        // 64 lower-case hex digits
  std::string FingerprintColons() const;  // "AB:CD:..." upper case
  std::string CertificatePem() const;     // the server's certificate, to trust it

  // Answers: the next queued one for the path, else the path's default, else the fallback
  // ({} with 200). FailNext overrides all of them for the next n requests to any path.
  void SetDefault(const std::string& path, FakeAnswer answer);
  void Enqueue(const std::string& path, FakeAnswer answer);
  void SetFallback(FakeAnswer answer);
  void FailNext(int n, FakeAnswer answer);

  // While on, every request arriving is held without an answer.
  void SetHang(bool on);
  void Release() { SetHang(false); }

  std::vector<RecordedRequest> Requests() const;
  // The JSON bodies of the requests to `path`, in order of arrival.
  std::vector<nlohmann::json> BodiesTo(const std::string& path) const;
  // The requests to `path` that arrived at `since` or later; for the report path only those
  // that carry a result.
  std::vector<RecordedRequest> RequestsSince(const std::string& path,
                                             std::chrono::system_clock::time_point since) const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // TCP connections accepted (counted at the TLS handshake, or by client port for HTTP).
  int Connections() const;
  void ClearRequests();

  // Called for each request as it arrives (outside the server's lock).
  void SetObserver(std::function<void(const RecordedRequest&)> observer);

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  int port_ = 0;
};

}  // namespace cvagent::testing
