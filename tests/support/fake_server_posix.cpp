#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "support/fake_server.h"

namespace cvagent::testing {
namespace {

// Copies share the same two OpenSSL objects; they stay in identity()'s map and are not freed here.
struct Identity {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;
};

// With upper and colons set, the bytes 0x0a 0xff give "0A:FF".
std::string hex(const unsigned char* d, unsigned n, bool upper, bool colons) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (colons && i > 0) out += ':';
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// A self-signed certificate for 127.0.0.1, made once per process (key generation is slow).
const Identity& identity(bool expired) {
  static std::mutex mu;
  static std::map<bool, Identity> made;
  // Held while the key is made, so servers starting in parallel wait for one identity instead of
  // making two. References into a std::map stay valid when the other entry is added.
  std::lock_guard<std::mutex> g(mu);
  auto it = made.find(expired);
  if (it != made.end()) return it->second;

  Identity id;
  id.key = EVP_RSA_gen(2048);
  id.cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(id.cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xff becomes 0x7f and the serial fits eight bytes as a
  // positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(id.cert));
  BN_free(bn);
  const long day = 24 * 3600;
  // The normal certificate starts an hour back, which tolerates a client clock slightly behind,
  // and lasts 30 days. The expired one ran from ten days ago until yesterday.
  X509_gmtime_adj(X509_getm_notBefore(id.cert), expired ? -10 * day : -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), expired ? -day : 30 * day);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, id.cert, id.cert, nullptr, nullptr, 0);
  // Clients that check the host look for an address in an IP entry here, not just in the common
  // name.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(id.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all fields are set, because the signature covers them; the fingerprint
  // comes after signing, because it covers the signature too.
  X509_sign(id.cert, id.key, EVP_sha256());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(id.cert, EVP_sha256(), digest, &len);
  id.fingerprint = hex(digest, len, false, false);
  return made.emplace(expired, id).first->second;
}

bool iequals(const std::string& a, const std::string& b) {
  // The size check comes first because this form of std::equal reads as many characters from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Ex-data slots are process-wide, so each is allocated once. This one links an SSL context to its
// Impl; the one below marks connections already counted.
int ctxIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

// The first match wins when a header is repeated. HasHeader tells an empty value from an absent
// one.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

nlohmann::json RecordedRequest::ToJson() const {
  nlohmann::json h = nlohmann::json::object();
  // A repeated header keeps only its last value here, unlike in the headers list.
  for (const auto& [k, v] : headers) h[k] = v;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  return {{"method", method}, {"path", path},          {"headers", h},
          {"body", body},     {"time_ms", ms.count()}, {"remote_port", remotePort}};
}

// Stays at one heap address, because the SSL context and the request handlers keep pointers to it.
struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  // Wakes two kinds of waiters: held requests in handle and tests in WaitForRequests.
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::deque<FakeAnswer>> queued;
  std::map<std::string, FakeAnswer> defaults;
  FakeAnswer fallback;
  int failCount = 0;
  FakeAnswer failAnswer;
  bool hang = false;
  int releases = 0;  // bumped by every Release()
  bool stopping = false;
  int handshakes = 0;
  std::set<int> ports;
  bool tls = true;
  std::function<void(const RecordedRequest&)> observer;

  // Counts at the start of the handshake, so a connection whose handshake later fails is counted
  // too.
  static void onInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    // Each connection has its own SSL object: count it once, whatever else follows on it.
    SSL* s = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(s, sslIndex()) != nullptr) return;
    SSL_set_ex_data(s, sslIndex(), reinterpret_cast<void*>(1));
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), ctxIndex()));
    if (self == nullptr) return;
    std::lock_guard<std::mutex> g(self->mu);
    ++self->handshakes;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    // The record keeps the query, while the answer is looked up without it: "/a?x=1" is recorded
    // whole and answered from the script for "/a".
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they were not on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.time = std::chrono::system_clock::now();
    r.remotePort = req.remote_port;

    FakeAnswer answer;
    std::function<void(const RecordedRequest&)> obs;
    bool hold;
    int releasesSeen;
    {
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(r);
      ports.insert(req.remote_port);
      // An injected failure leaves the queue untouched, so queued answers are still there when the
      // count reaches zero. A queue that has run empty falls through to the default.
      if (failCount > 0) {
        --failCount;
        answer = failAnswer;
      } else if (auto q = queued.find(req.path); q != queued.end() && !q->second.empty()) {
        answer = q->second.front();
        q->second.pop_front();
      } else if (auto d = defaults.find(req.path); d != defaults.end()) {
        answer = d->second;
      } else {
        answer = fallback;
      }
      // Only the stored copy gets the status; the r handed to the observer was filled before the
      // choice.
      requests.back().status = answer.status;
      hold = hang || answer.hang;
      // Noted under the same lock that records the request, so a Release just after a test sees
      // the request is not missed. If the count is 3 here, the wait ends at 4.
      releasesSeen = releases;
      obs = observer;
      cv.notify_all();
    }
    // The lock is dropped first, so an observer may call the server's own methods without
    // deadlock.
    if (obs) obs(r);
    if (hold) {
      std::unique_lock<std::mutex> lock(mu);
      // The answer was fixed on arrival; changes to the script during the hold do not affect it.
      cv.wait(lock, [&] { return stopping || releases != releasesSeen; });
      if (stopping) {
        res.status = 503;
        return;
      }
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    std::string body = answer.echo ? req.body : answer.body;
    if (answer.chunked) {
      // The provider runs after handle has returned, so it shares ownership of the body. A 16-byte
      // body goes out as 7, 7 and 2 bytes, then done.
      auto data = std::make_shared<std::string>(std::move(body));
      res.set_chunked_content_provider(answer.contentType,
                                       [data](size_t offset, httplib::DataSink& sink) {
                                         if (offset < data->size()) {
                                           size_t n = std::min<size_t>(7, data->size() - offset);
                                           sink.write(data->data() + offset, n);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    } else if (!body.empty()) {
      res.set_content(body, answer.contentType);
    }
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : options_(options), impl_(std::make_unique<Impl>()) {}

FakeServer::~FakeServer() { Stop(); }

bool FakeServer::Start() {
  Impl& im = *impl_;
  im.tls = options_.tls;
  if (options_.tls) {
    const Identity& id = identity(options_.expiredCert);
    auto ssl = std::make_unique<httplib::SSLServer>(id.cert, id.key);
    SSL_CTX* ctx = ssl->ssl_context();
    if (ctx == nullptr || !ssl->is_valid()) {
      error_ = "could not set up the TLS server";
      return false;
    }
    // Set before listening starts, so the first handshake already finds its Impl.
    SSL_CTX_set_ex_data(ctx, ctxIndex(), &im);
    SSL_CTX_set_info_callback(ctx, &Impl::onInfo);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Together with the minimum above, this leaves TLS 1.2 as the only version.
    if (options_.tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    im.server = std::move(ssl);
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  auto handler = [&im](const httplib::Request& req, httplib::Response& res) {
    im.handle(req, res);
  };
  im.server->Post(".*", handler);
  im.server->Put(".*", handler);
  im.server->Patch(".*", handler);
  im.server->Get(".*", handler);
  im.server->Delete(".*", handler);

  // Binding happens before the thread starts, so the port is known and a failure can be reported
  // from here.
  if (options_.port == 0) {
    port_ = im.server->bind_to_any_port("127.0.0.1");
  } else {
    port_ = im.server->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    error_ = "could not listen on 127.0.0.1";
    return false;
  }
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  // Waits at most one second, 500 rounds of 2 ms, for the listener to run.
  for (int i = 0; i < 500 && !im.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Setting stopping first lets held handlers return 503; otherwise the join would wait on them. The
// checks below make a second call, or one without Start, harmless, which the destructor relies on.
void FakeServer::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    im.stopping = true;
    im.cv.notify_all();
  }
  if (im.server) im.server->stop();
  if (im.thread.joinable()) im.thread.join();
}

std::string FakeServer::BaseURL() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Makes the certificate if none exists yet, so it can be asked for before Start.
std::string FakeServer::Fingerprint() const { return identity(options_.expiredCert).fingerprint; }

std::string FakeServer::CertificatePem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, identity(options_.expiredCert).cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Copied before BIO_free, because data points into the BIO's own memory.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  return pem;
}

std::string FakeServer::FingerprintColons() const {
  std::string f = Fingerprint();
  std::string out;
  // Takes two digits at a time: "ab12" gives "AB:12", and the 64 digits give 95 characters.
  for (size_t i = 0; i < f.size(); i += 2) {
    if (i > 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(f[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(f[i + 1])));
  }
  return out;
}

void FakeServer::SetDefault(const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->defaults[path] = std::move(answer);
}

void FakeServer::Enqueue(const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->queued[path].push_back(std::move(answer));
}

void FakeServer::SetFallback(FakeAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->fallback = std::move(answer);
}

void FakeServer::FailNext(int n, FakeAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces any count left from an earlier call; 0 ends the failures.
  impl_->failCount = n;
  impl_->failAnswer = std::move(answer);
}

void FakeServer::SetHang(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hang = on;
  // Each switch-off counts as a release, so it also frees requests held by a scripted hang answer.
  // Switching on does not free those already held.
  if (!on) ++impl_->releases;
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

std::vector<nlohmann::json> FakeServer::BodiesTo(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : Requests()) {
    // The path must match with its query, and a body that is not JSON makes parse throw.
    if (r.path == path) out.push_back(nlohmann::json::parse(r.body));
  }
  return out;
}

std::vector<RecordedRequest> FakeServer::RequestsSince(
    const std::string& path, std::chrono::system_clock::time_point since) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    // The report check is a plain text search for a non-empty array: "results":[] is left out, and
    // so is JSON with spaces at that place.
    if (r.path == path && r.time >= since &&
        (path != "/api/agent/report" || r.body.find("\"results\":[{") != std::string::npos)) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests.size();
}

bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts requests to all paths since the last ClearRequests; true at once if n are already
  // there, false on timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

int FakeServer::Connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A kept-alive connection counts once either way: one handshake, or one client port.
  return impl_->tls ? impl_->handshakes : static_cast<int>(impl_->ports.size());
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->requests.clear();
  // Scripted answers and holds stay. A plain HTTP connection still open is counted again at its
  // next request, while an open TLS one keeps its mark and is not.
  impl_->ports.clear();
  impl_->handshakes = 0;
}

// Replaces the earlier observer; a request already past its lock still calls the copy it took.
void FakeServer::SetObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace cvagent::testing
