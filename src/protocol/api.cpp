/*
 * Turns request bodies into POSTs to the server and sorts what comes back into errors that callers
 * can tell apart by their text and attached detail. The post variants only prepare a payload and
 * an answer reader; they all end in the send overload that takes finished text, which checks path,
 * URL and key, calls the transport and judges the status. ParseURL and RedactURL work on plain
 * strings and keep no state. The cancel that applies to a request is held per thread, set by
 * RequestCancelScope and read through CurrentRequestCancel.
 */
#include "protocol/api.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>

#include "common/gotext.h"
#include "protocol/jsontext.h"

namespace cvagent {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest reads
// well on its own.
std::string jsonErrorText(const std::exception& e) {
  std::string text = e.what();
  // With position 0, rfind can match only at the start, so this is a prefix test. A text without
  // the prefix or the closing bracket is returned unchanged.
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos) text = text.substr(close + 2);
  }
  return text;
}

// "parse response: %w", marked as an answer that arrived but could not be read.
Error unreadable(Error cause) {
  Error e = Wrap("parse response", std::move(cause));
  e.WithDetail(AnswerUnreadableDetail{});
  return e;
}

bool validHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A path is appended to the server URL as it is; anything that could end the URL's
// authority part, or escape it, is refused so that a request can never reach another host.
bool safeRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    // A space passes here, but ParseURL refuses it in the joined URL.
    if (c < 0x20 || c == 0x7f || c == '@' || c == '\\') return false;
  }
  return true;
}

// 0 means no known default. ParseURL accepts other schemes with that port, and send refuses them
// before anything is sent.
int defaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// A borrowed pointer, one per thread and null at first; the RequestCancel must outlive the scope
// that names it.
thread_local const RequestCancel* currentCancel = nullptr;

}  // namespace

// The earlier pointer is saved so that scopes can nest; the inner cancel hides the outer one until
// it ends. A scope must be destroyed on the thread that made it, in reverse order of creation.
RequestCancelScope::RequestCancelScope(const RequestCancel& cancel) : previous_(currentCancel) {
  currentCancel = &cancel;
}

RequestCancelScope::~RequestCancelScope() { currentCancel = previous_; }

const RequestCancel* CurrentRequestCancel() { return currentCancel; }

Error RequestCancelledError() {
  return Error("request cancelled: the agent stopped waiting for the answer",
               RequestCancelledDetail{});
}

std::string httpStatusError::Text() const {
  return fmt::format("server returned {}: {}", Code, Body);
}

// AB:0C becomes ab0c. Length and digits are not checked here.
std::string NormalizeFingerprint(std::string_view fingerprint) {
  std::string out;
  out.reserve(fingerprint.size());
  for (char c : fingerprint) {
    if (c == ':') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string NoCertificateText() { return "server presented no certificate"; }

std::string FingerprintMismatchText(const std::string& expected, const std::string& got) {
  return fmt::format(
      "certificate fingerprint mismatch (expected {}, got {}) - possible man-in-the-middle, "
      "refusing to connect",
      expected, got);
}

// The port is written only when it differs from the scheme's default: host ::1 with https and port
// 8443 gives [::1]:8443, with port 443 just [::1].
std::string ParsedURL::HostHeader() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

// The order of the cuts matters: the fragment goes first, then the authority is split off, and the
// user part is removed before the port is sought, or the colon in user:pw@host would be taken for
// the port's. An empty host is not an error here; send refuses it.
Result<ParsedURL> ParseURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
    if (c == ' ') return Error("invalid character \" \" in URL");
  }
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Error("missing protocol scheme");
  ParsedURL u;
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Error("first path segment in URL cannot contain colon");
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string rest = url.substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  auto authEnd = rest.find_first_of("/?");
  std::string authority = rest.substr(0, authEnd);
  u.target = authEnd == std::string::npos ? "/" : rest.substr(authEnd);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  // The last @ counts, so a password that holds one stays in the user part: u:p@q@host gives host.
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);

  std::string portText;
  // Inside brackets colons belong to the address: [::1]:8443 gives host ::1 and port text 8443.
  // Without brackets the last colon always starts the port.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    u.ipv6 = true;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error(fmt::format("invalid port {} after host", Quote(after)));
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      u.host = authority.substr(0, colon);
    } else {
      u.host = authority;
    }
  }
  // Stays in force when no port is given, and also for a bare colon as in host: with nothing after
  // it.
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    // At most five digits reach stoi, so it can neither throw nor overflow; 70000 passes this test
    // and fails the range check.
    bool digits = portText.size() <= 5;
    for (char c : portText) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    int port = digits ? std::stoi(portText) : 0;
    if (!digits || port < 1 || port > 65535) {
      return Error(fmt::format("invalid port {} after host", Quote(":" + portText)));
    }
    u.port = port;
  }
  return u;
}

std::string RedactURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto authEnd = url.find_first_of("/?#", sep + 3);
  // Searching backwards from the end of the authority keeps an @ in the path or query from
  // counting.
  auto at = url.rfind('@', authEnd == std::string::npos ? std::string::npos : authEnd);
  if (at == std::string::npos || at < sep + 3) return url;
  auto colon = url.find(':', sep + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The transport must not be null; send and Http() use it without a check.
APIClient::APIClient(std::string serverURL, std::string apiKey, std::shared_ptr<HttpTransport> http)
    : serverURL_(std::move(serverURL)), apiKey_(std::move(apiKey)), http_(std::move(http)) {}

namespace {
// The lambda holds only the pointer, which suffices because send calls it before returning. An
// empty or unparsable answer leaves the caller's value untouched.
APIClient::AnswerFn fillJson(nlohmann::json* answer) {
  return [answer](const nlohmann::json& j) {
    *answer = j;
    return OkStatus();
  };
}
}  // namespace

Status APIClient::post(const std::string& path, const std::optional<nlohmann::json>& body,
                       nlohmann::json* answer) const {
  // Without a reader the body is not parsed, so a 2xx reply counts as success whatever it
  // contains.
  if (answer == nullptr) return send(path, body, nullptr);
  AnswerFn fill = fillJson(answer);
  return send(path, body, &fill);
}

Status APIClient::post(const std::string& path, const std::optional<nlohmann::json>& body,
                       const AnswerFn& answer) const {
  return send(path, body, answer ? &answer : nullptr);
}

Status APIClient::postOrdered(const std::string& path, const nlohmann::ordered_json& body,
                              const AnswerFn& answer) const {
  std::string payload;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an error and nothing
    // is sent.
    payload = body.dump();
  } catch (const std::exception& e) {
    return Wrap("marshal request", Error(jsonErrorText(e)));
  }
  return send(path, std::optional<std::string>(std::move(payload)), answer ? &answer : nullptr);
}

// The answer reaches the reader without passing through ParseJsonText. With an empty function the
// body is ignored.
Status APIClient::postOrderedText(const std::string& path, const nlohmann::ordered_json& body,
                                  const TextAnswerFn& answer) const {
  std::string payload;
  try {
    payload = body.dump();
  } catch (const std::exception& e) {
    return Wrap("marshal request", Error(jsonErrorText(e)));
  }
  return send(path, std::optional<std::string>(std::move(payload)), nullptr,
              answer ? &answer : nullptr);
}

Status APIClient::postRaw(const std::string& path, const std::string& jsonText,
                          nlohmann::json* answer) const {
  // The optional string type selects the overload for finished text; the json overload would
  // encode the text again as one quoted JSON string.
  if (answer == nullptr) return send(path, std::optional<std::string>(jsonText), nullptr);
  AnswerFn fill = fillJson(answer);
  return send(path, std::optional<std::string>(jsonText), &fill);
}

Status APIClient::postRaw(const std::string& path, const std::string& jsonText,
                          const AnswerFn& answer) const {
  return send(path, std::optional<std::string>(jsonText), answer ? &answer : nullptr);
}

Status APIClient::send(const std::string& path, const std::optional<nlohmann::json>& body,
                       const AnswerFn* answer) const {
  std::optional<std::string> payload;
  // No body and a JSON null differ: the first sends no payload and no Content-Type, the second
  // sends the text null.
  if (body) {
    try {
      payload = body->dump();
    } catch (const std::exception& e) {
      return Wrap("marshal request", Error(jsonErrorText(e)));
    }
  }
  return send(path, payload, answer);
}

// The outer text of a failure shows how far the request got: build request, request failed, read
// response, a status outside 2xx, or parse response.
Status APIClient::send(const std::string& path, const std::optional<std::string>& payload,
                       const AnswerFn* answer, const TextAnswerFn* textAnswer) const {
  if (!safeRequestPath(path)) {
    return Wrap("build request", Error(fmt::format("invalid request path {}", Quote(path))));
  }
  const std::string url = serverURL_ + path;
  // Error texts use this form, so a password in the configured URL stays out of them.
  const std::string shown = RedactURL(url);
  auto parsed = ParseURL(url);
  if (!parsed) {
    return Wrap("build request",
                Error(fmt::format("parse {}: {}", Quote(shown), parsed.error().Message())));
  }
  auto requestFailed = [&](Error reason) {
    return Wrap("request failed", Wrap(fmt::format("Post {}", Quote(shown)), std::move(reason)));
  };
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return requestFailed(
        Error(fmt::format("unsupported protocol scheme {}", Quote(parsed->scheme))));
  }
  if (parsed->host.empty()) return requestFailed(Error("http: no Host in request URL"));
  // A line break in the key would let it write further headers; the value never goes into
  // the text.
  if (!validHeaderValue(apiKey_)) {
    return requestFailed(Error("invalid value for header \"X-API-Key\""));
  }

  std::vector<HttpHeader> headers{{"X-API-Key", apiKey_}};
  if (payload) headers.push_back({"Content-Type", "application/json; charset=utf-8"});

  auto sent = http_->Post(url, headers, payload);
  if (!sent) {
    // The status line had already arrived, so the server was reached and the failure must not read
    // as a failed request.
    if (sent.error().As<ResponseReadDetail>() != nullptr)
      return Wrap("read response", sent.error());
    return requestFailed(sent.error());
  }
  HttpResponse& resp = *sent;
  // Redirects are not followed, so a 302 ends here as an httpStatusError too.
  if (resp.status < 200 || resp.status > 299) {
    httpStatusError se{resp.status, std::move(resp.body)};
    // Built before se is moved into the error, because Text() still needs the body.
    std::string text = se.Text();
    return Error(std::move(text), std::move(se));
  }
  // A text reader takes precedence and the JSON path is skipped. For an empty body neither reader
  // is called and the result is still OK, so a caller that needs an answer has to notice that
  // itself.
  if (textAnswer != nullptr && !resp.body.empty()) {
    try {
      Status st = (*textAnswer)(resp.body);
      if (!st) return unreadable(st.error());
    } catch (const std::exception& e) {
      return unreadable(Error(jsonErrorText(e)));
    }
    return OkStatus();
  }
  if (answer == nullptr || resp.body.empty()) return OkStatus();
  auto decoded = protocol::ParseJsonText(resp.body);
  if (!decoded) return unreadable(decoded.error());
  // Readers may throw while picking fields, for example on a wrong JSON type; the catch reports
  // this as an unreadable answer instead of letting it escape.
  try {
    Status st = (*answer)(*decoded);
    if (!st) return unreadable(st.error());
  } catch (const std::exception& e) {
    return unreadable(Error(jsonErrorText(e)));
  }
  return OkStatus();
}

std::shared_ptr<APIClient> NewAPIClient(const std::string& serverURL, const std::string& apiKey,
                                        const std::string& fingerprint) {
  return NewAPIClient(serverURL, apiKey, fingerprint, std::chrono::seconds(30));
}

// The fingerprint is normalised before it reaches the transport, which expects lower-case hex
// without colons. The resolver stays empty, so the system's is used.
std::shared_ptr<APIClient> NewAPIClient(const std::string& serverURL, const std::string& apiKey,
                                        const std::string& fingerprint, Duration timeout) {
  TransportOptions options;
  options.fingerprint = NormalizeFingerprint(fingerprint);
  options.timeout = timeout;
  return std::make_shared<APIClient>(serverURL, apiKey, NewHttpsTransport(options));
}

}  // namespace cvagent
