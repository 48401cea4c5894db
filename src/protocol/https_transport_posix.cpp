// HTTPS transport on libcurl + OpenSSL. The pin is checked inside the TLS handshake, so a
// server with the wrong certificate never sees a byte of the request.

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "protocol/api.h"

namespace cvagent {
namespace {

constexpr size_t kMaxAnswerBytes = 64u << 20;
constexpr size_t kMaxIdleHandles = 8;

// What one request's callbacks write into.
struct RequestState {
  const std::string* fingerprint = nullptr;
  std::string pinError;
  std::string body;
  bool tooLarge = false;
  bool statusSeen = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

int pinCheck(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<RequestState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    state->pinError = NoCertificateText();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &len) != 1) {
    state->pinError = "could not compute the server certificate's fingerprint";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::string got = HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  if (got != *state->fingerprint) {
    state->pinError = FingerprintMismatchText(*state->fingerprint, got);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Runs for every new connection: replaces chain verification by the pin check and makes the
// handshake fail when it does not pass.
CURLcode sslContextSetup(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, pinCheck, arg);
  return CURLE_OK;
}

size_t writeBody(char* data, size_t size, size_t n, void* arg) {
  auto* state = static_cast<RequestState*>(arg);
  size_t len = size * n;
  if (state->body.size() + len > kMaxAnswerBytes) {
    state->tooLarge = true;
    return 0;
  }
  state->body.append(data, len);
  return len;
}

size_t onHeader(char*, size_t size, size_t n, void* arg) {
  static_cast<RequestState*>(arg)->statusSeen = true;
  return size * n;
}

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>& headers,
                            const std::optional<std::string>& body) override {
    CURL* h = acquire();
    if (h == nullptr) return Error("could not create a curl handle");
    RequestState state;
    state.fingerprint = &options_.fingerprint;

    curl_slist* list = nullptr;
    for (const auto& hd : headers)
      list = curl_slist_append(list, (hd.name + ": " + hd.value).c_str());
    // Headers curl would add on its own: only what HTTP needs goes out.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    if (!body) list = curl_slist_append(list, "Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, state.errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    if (!options_.fingerprint.empty()) curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &state);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_slist_free_all(list);
    release(h);

    if (rc != CURLE_OK) return failure(rc, state);
    return HttpResponse{static_cast<int>(status), std::move(state.body)};
  }

 private:
  Error failure(CURLcode rc, const RequestState& state) {
    std::string reason;
    if (!state.pinError.empty()) {
      reason = state.pinError;
    } else if (state.tooLarge) {
      reason = fmt::format("answer larger than {} bytes", kMaxAnswerBytes);
    } else if (state.errbuf[0] != '\0') {
      reason = state.errbuf;
    } else {
      reason = curl_easy_strerror(rc);
    }
    Error err(reason);
    if (rc == CURLE_OPERATION_TIMEDOUT) err.WithDetail(TimeoutDetail{});
    if (state.statusSeen && state.pinError.empty()) {
      // The answer had begun: a read failure. The cause keeps a time-out reachable.
      Error read = WrapWithMessage(reason, err);
      read.WithDetail(ResponseReadDetail{});
      return read;
    }
    return err;
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    if (!options_.fingerprint.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextSetup);
      // Every connection gets a full handshake, so the pin is checked on each.
      curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    return h;
  }

  // A handle keeps its connections open for the next request; curl itself drops a
  // connection a failed request left unusable.
  void release(CURL* h) {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  TransportOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttpsTransport(const TransportOptions& options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace cvagent
