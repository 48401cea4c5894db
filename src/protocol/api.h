#pragma once
// The one client for the management server: HTTPS POSTs of JSON under the configured server
// URL, authenticated by the X-API-Key header, optionally pinned to one server certificate.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace cvagent {

// An answer whose status is outside 2xx. Found with As<httpStatusError>() anywhere in the
// chain of a failed post.
struct httpStatusError {
  int Code = 0;
  std::string Body;
  std::string Text() const;  // "server returned %d: %s"
};

// Marks a transport failure that happened after the status line had arrived, i.e. while
// reading the answer body.
struct ResponseReadDetail {};

// Marks a 2xx answer that arrived whole but could not be read ("parse response: ..."): the
// server is there, only its answer is refused.
struct AnswerUnreadableDetail {};

// Marks a request that was cut short by RequestCancel::Cancel(). Worth retrying like any
// failure without an answer: the report it carried waits on disk.
struct RequestCancelledDetail {};

// Lets another thread cut short the requests of a thread that may be stuck on a server that
// never answers. While a RequestCancelScope names it, every request that thread makes ends
// soon after Cancel() (at once if already cancelled). A cancel is final.
class RequestCancel {
 public:
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class RequestCancelScope {
 public:
  explicit RequestCancelScope(const RequestCancel& cancel);
  ~RequestCancelScope();
  RequestCancelScope(const RequestCancelScope&) = delete;
  RequestCancelScope& operator=(const RequestCancelScope&) = delete;

 private:
  const RequestCancel* previous_;
};

// The cancel naming this thread's requests, or none. Transports look at it while they wait.
const RequestCancel* CurrentRequestCancel();
// The failure of a cancelled request (the bare reason, as transports give it).
Error RequestCancelledError();

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One POST over the wire. The error text is the bare reason (the client adds the method and
// URL); a failure after the status line carries ResponseReadDetail, a time-out TimeoutDetail.
// Implementations are safe for concurrent use and never follow redirects.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>& headers,
                                    const std::optional<std::string>& body) = 0;
};

// One address of a looked-up host: the socket's family, type and protocol, and the raw
// socket address bytes.
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string sockaddr;
};

// Looks up `host` for TCP to `port`; the error is the bare reason.
using Resolver =
    std::function<Result<std::vector<ResolvedAddress>>(const std::string& host, int port)>;

struct TransportOptions {
  // Normalised SHA-256 fingerprint (64 lower-case hex digits expected); empty: the ordinary
  // chain and host-name verification.
  std::string fingerprint;
  // Overall limit per request: connect, handshake, send, and reading the whole answer.
  Duration timeout = std::chrono::seconds(30);
  // Empty: the system's resolver. Either way the lookup runs on a worker thread, so the
  // time limit covers it even when the name server never answers.
  Resolver resolver;
};

// The system's resolver (getaddrinfo / GetAddrInfoW).
Result<std::vector<ResolvedAddress>> SystemResolve(const std::string& host, int port);

// The platform's HTTPS transport: our HTTP/1.1 over OpenSSL on Linux, over Schannel on Windows.
std::shared_ptr<HttpTransport> NewHttpsTransport(const TransportOptions& options);

// Removes every ":" and lower-cases the letters; nothing else.
std::string NormalizeFingerprint(std::string_view fingerprint);

// The pinning failure texts, shared by both transports.
std::string NoCertificateText();
std::string FingerprintMismatchText(const std::string& expected, const std::string& got);

// The parts of a request URL a transport needs.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6 literals
  int port = 0;
  std::string target;  // path and query, at least "/"
  bool ipv6 = false;
  std::string HostHeader() const;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query]"; the error is the reason only.
Result<ParsedURL> ParseURL(const std::string& url);

// A URL fit for error texts: a password in the user part is replaced by "***".
std::string RedactURL(const std::string& url);

class APIClient {
 public:
  // Receives the decoded JSON answer of a 2xx reply with a body; an error it returns becomes
  // "parse response: %w".
  using AnswerFn = std::function<Status(const nlohmann::json&)>;
  // Receives the text of a non-empty 2xx answer, for readers that parse it themselves; an
  // error it returns becomes "parse response: %w" too.
  using TextAnswerFn = std::function<Status(std::string_view)>;

  APIClient(std::string serverURL, std::string apiKey, std::shared_ptr<HttpTransport> http);

  // POSTs `body` (or nothing) to serverURL + path and, when `answer` is given, fills it from
  // a non-empty 2xx answer.
  Status post(const std::string& path, const std::optional<nlohmann::json>& body,
              nlohmann::json* answer = nullptr) const;
  Status post(const std::string& path, const std::optional<nlohmann::json>& body,
              const AnswerFn& answer) const;

  // A record built in wire order (protocol::ToJson): its keys go out in that order. The
  // plain json type sorts keys, so records are never passed through it.
  Status postOrdered(const std::string& path, const nlohmann::ordered_json& body,
                     const AnswerFn& answer = nullptr) const;
  Status postOrderedText(const std::string& path, const nlohmann::ordered_json& body,
                         const TextAnswerFn& answer) const;

  // The same with a body that is already JSON text, sent byte for byte (queued reports,
  // records whose key order matters).
  Status postRaw(const std::string& path, const std::string& jsonText,
                 nlohmann::json* answer = nullptr) const;
  Status postRaw(const std::string& path, const std::string& jsonText,
                 const AnswerFn& answer) const;

  const std::string& ServerURL() const { return serverURL_; }
  HttpTransport& Http() const { return *http_; }

  // Set once right after creation; used to log queued reports.
  Log* logger = nullptr;

 private:
  Status send(const std::string& path, const std::optional<std::string>& payload,
              const AnswerFn* answer, const TextAnswerFn* textAnswer = nullptr) const;
  Status send(const std::string& path, const std::optional<nlohmann::json>& body,
              const AnswerFn* answer) const;

  std::string serverURL_;
  std::string apiKey_;
  std::shared_ptr<HttpTransport> http_;
};

// Never fails; the fingerprint is normalised here.
std::shared_ptr<APIClient> NewAPIClient(const std::string& serverURL, const std::string& apiKey,
                                        const std::string& fingerprint);
// The same with explicit transport settings (tests shorten the time limit).
std::shared_ptr<APIClient> NewAPIClient(const std::string& serverURL, const std::string& apiKey,
                                        const std::string& fingerprint, Duration timeout);

}  // namespace cvagent
