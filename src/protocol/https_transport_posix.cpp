// HTTP/1.1 over POSIX sockets and OpenSSL. TLS runs over memory buffers and we move the bytes
// ourselves: the pin is checked inside the handshake, so a server with the wrong certificate
// never sees a byte of the request, and a dropped peer never raises SIGPIPE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/crypto.h"
#include "protocol/http1.h"

namespace cvagent {
namespace {

using http1::Deadline;
using http1::SteadyClock;

// Waits until the socket is ready for `events` or the deadline passes, or the request is
// cancelled.
Status waitFd(int fd, short events, Deadline deadline, Duration limit) {
  // Returns OK for an error or a hang-up on the socket too; the caller's next socket call reports
  // what happened.
  const RequestCancel* cancel = CurrentRequestCancel();
  for (;;) {
    if (cancel != nullptr && cancel->Cancelled()) return RequestCancelledError();
    auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return http1::TimeoutError(limit);
    if (cancel != nullptr) left = std::min<SteadyClock::duration>(left, http1::kCancelSlice);
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1 makes
    // poll really wait.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (r < 0) {
      // The next round works out the remaining time afresh, so signals do not stretch the wait.
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    if (r > 0) return OkStatus();
  }
}

// OpenSSL's queued error reasons, oldest first; the queue is emptied.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    out += reason != nullptr ? reason : buf;
  }
  return out;
}

// One slot number for the process, under which Handshake stores the Conn and pinCheck finds it
// again. The static is set once even when threads race here.
int connIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// One socket, with TLS on top when ssl_ is set; a null ssl_ means plain HTTP. Dial comes first,
// then Handshake for https, and only then Write and ReadMore. It owns the descriptor and the SSL
// object, hence no copying.
class Conn : public http1::Connection {
 public:
  explicit Conn(Duration limit) : limit_(limit) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees both memory buffers too
    if (fd_ >= 0) close(fd_);
  }

  // Tries the addresses in resolver order and keeps the first that connects. They share one
  // deadline, so a time-out or a cancel on one ends the whole dial instead of moving on to the
  // next.
  Status Dial(const ParsedURL& u, const Resolver& resolver, Deadline deadline) {
    const std::string hostPort =
        (u.ipv6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
    auto addrs = http1::ResolveBefore(resolver, u.host, u.port, deadline, limit_);
    if (!addrs) {
      // These pass through untouched, because an Error rebuilt from the text alone would lose the
      // detail that callers test for.
      if (addrs.error().As<TimeoutDetail>() != nullptr ||
          addrs.error().As<RequestCancelledDetail>() != nullptr) {
        return addrs.error();
      }
      return Error(fmt::format("dial tcp: lookup {}: {}", u.host, addrs.error().Message()));
    }
    // Reported if the list is empty or no address in it could be tried.
    int lastErr = ENOENT;
    for (const ResolvedAddress& a : *addrs) {
      sockaddr_storage addr{};
      // Keeps the copy below inside addr.
      if (a.sockaddr.size() > sizeof addr) continue;
      std::memcpy(&addr, a.sockaddr.data(), a.sockaddr.size());
      const auto addrLen = static_cast<socklen_t>(a.sockaddr.size());
      // Non-blocking, so that all waiting happens in waitFd, where the deadline and cancel are
      // seen. Close-on-exec keeps the socket out of programs the process starts.
      int s = socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
      if (s < 0) {
        lastErr = errno;
        continue;
      }
      int one = 1;
      // Without this, small writes such as handshake messages could be held back waiting for an
      // acknowledgement.
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(s, reinterpret_cast<const sockaddr*>(&addr), addrLen) == 0) {
        fd_ = s;
        break;
      }
      lastErr = errno;
      if (lastErr == EINPROGRESS) {
        if (Status w = waitFd(s, POLLOUT, deadline, limit_); !w) {
          close(s);
          return w;
        }
        // A socket turns writable when connecting ends, whether it worked or not; SO_ERROR tells
        // which.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) {
          fd_ = s;
          break;
        }
        lastErr = soErr;
      }
      close(s);
    }
    if (fd_ < 0) {
      return Error(fmt::format("dial tcp {}: connect: {}", hostPort, std::strerror(lastErr)));
    }
    return OkStatus();
  }

  // Runs the handshake. With a pin the context's verify callback compares it; without one
  // the chain and the host name are checked against the system's trusted roots.
  Status Handshake(SSL_CTX* ctx, const ParsedURL& u, bool pinned, Deadline deadline) {
    ssl_ = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object does not own the buffers yet, so they are freed here; BIO_free accepts null.
    // A non-null ssl_ is left to the destructor.
    if (ssl_ == nullptr || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return Error("tls: cannot set up OpenSSL: " + sslErrors());
    }
    BIO_set_mem_eof_return(in, -1);  // empty means "wait for more", not the end
    // From here ssl_ owns both buffers, and in_ and out_ only borrow them.
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    SSL_set_ex_data(ssl_, connIndex(), this);

    unsigned char ip[16];
    // An IP address is not allowed as a server name in TLS, so none is sent for one, and the
    // certificate is matched against its IP entries instead of its host names.
    const bool literal =
        inet_pton(AF_INET, u.host.c_str(), ip) == 1 || inet_pton(AF_INET6, u.host.c_str(), ip) == 1;
    if (!literal) SSL_set_tlsext_host_name(ssl_, u.host.c_str());
    if (!pinned) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      // Refuses wildcards that cover only part of a label, such as "www*".
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
      }
    }
    SSL_set_connect_state(ssl_);

    // Passing no counter keeps handshake bytes out of the count that decides whether a request may
    // be resent.
    auto r = call([this] { return SSL_do_handshake(ssl_); }, deadline, nullptr);
    if (r && *r > 0) return OkStatus();
    // The most specific reason goes first: the pin's own text, then the chain verdict, then
    // time-out or cancel, then the general failure. A failed check would otherwise show up only as
    // a generic handshake error.
    if (!pinError.empty()) return Error(pinError);
    if (!pinned) {
      long verdict = SSL_get_verify_result(ssl_);
      if (verdict != X509_V_OK) {
        return Error(std::string("tls: failed to verify certificate: x509: ") +
                     X509_verify_cert_error_string(verdict));
      }
    }
    if (!r) {
      if (r.error().As<TimeoutDetail>() != nullptr ||
          r.error().As<RequestCancelledDetail>() != nullptr) {
        return r.error();
      }
      return Error("tls: handshake failed: " + r.error().Message());
    }
    return Error("tls: handshake: connection closed by the server");
  }

  Status Write(const std::string& data, Deadline deadline, size_t* sent) override {
    if (ssl_ == nullptr) return sendAll(data.data(), data.size(), deadline, sent);
    size_t off = 0;
    while (off < data.size()) {
      // Slices of at most 1 MiB keep the length within an int: 2.5 MiB goes out as 1, 1 and 0.5.
      // Since off moves only after call returns, a repeated SSL_write sees the same arguments, as
      // OpenSSL requires.
      int n = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20));
      // Here *sent counts encrypted bytes, so it can exceed data.size(); zero still means that
      // nothing left.
      auto r = call([&] { return SSL_write(ssl_, data.data() + off, n); }, deadline, sent);
      if (!r) return r.error();
      if (*r <= 0) return Error("write: connection closed by the server");
      off += static_cast<size_t>(*r);
    }
    return OkStatus();
  }

  Result<bool> ReadMore(Deadline deadline) override {
    if (ssl_ == nullptr) return recvSome(plain, deadline);
    // 16,384 bytes is the most plaintext one TLS record can carry.
    char buf[16384];
    auto r = call([&] { return SSL_read(ssl_, buf, sizeof buf); }, deadline, nullptr);
    if (!r) return r.error();
    if (*r <= 0) return false;
    plain.append(buf, static_cast<size_t>(*r));
    return true;
  }

  bool Quiet() override {
    pollfd p{fd_, POLLIN, 0};
    // A zero time-out only looks: 0 means nothing is waiting and the connection is still open.
    if (poll(&p, 1, 0) == 0) return true;
    if (ssl_ == nullptr) return false;
    // Late TLS housekeeping (e.g. session tickets) is fine; data or a close is not.
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        // The bytes must reach OpenSSL rather than be dropped, because a missing record would
        // break decryption of the next answer.
        BIO_write(in_, buf, static_cast<int>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      break;
    }
    ERR_clear_error();
    char one;
    // Peeking processes the waiting records without consuming application data. Only "needs more
    // input" with nothing queued to send counts as quiet.
    int r = SSL_peek(ssl_, &one, 1);
    if (r > 0) return false;
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ && BIO_ctrl_pending(out_) == 0;
  }

  bool HasBufferedInput() const override {
    // Covers both raw bytes not yet decrypted and decrypted bytes not yet read. Plain HTTP has
    // neither, since its bytes go straight into plain.
    return ssl_ != nullptr && (BIO_ctrl_pending(in_) > 0 || SSL_pending(ssl_) > 0);
  }

  std::string pinError;  // set by the verify callback

 private:
  // Runs one OpenSSL operation, moving bytes between its memory buffers and the socket until
  // it completes. The result is OpenSSL's (> 0), or 0 at a clean end of the stream.
  template <typename F>
  Result<int> call(F op, Deadline deadline, size_t* sent) {
    for (;;) {
      // SSL_get_error looks at the thread's error queue, so an old entry would make a good result
      // look like a failure.
      ERR_clear_error();
      int r = op();
      int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string reasons = e == SSL_ERROR_SSL ? sslErrors() : "";
      // Runs before any wait for input: the peer cannot answer a message still sitting in out_,
      // and both sides would wait. It also runs when the operation failed, so that a TLS alert
      // still goes out.
      if (Status f = flush(deadline, sent); !f) return f.error();
      switch (e) {
        case SSL_ERROR_NONE:
          return r;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_WANT_READ: {
          auto more = recvSome(received_, deadline);
          if (!more) return more.error();
          if (!*more) {
            // The end of input was already shown to OpenSSL and it still wants more, so stop here
            // instead of looping.
            if (eof_) return 0;
            // The peer closed the socket: let OpenSSL see the end of its input.
            eof_ = true;
            BIO_set_mem_eof_return(in_, 0);
          } else {
            BIO_write(in_, received_.data(), static_cast<int>(received_.size()));
            received_.clear();
          }
          continue;
        }
        case SSL_ERROR_WANT_WRITE:
          continue;
        case SSL_ERROR_SYSCALL:
          return Error("unexpected EOF");
        default:
          return Error(reasons.empty() ? "TLS failure" : reasons);
      }
    }
  }

  // Sends whatever OpenSSL has queued for the peer.
  Status flush(Deadline deadline, size_t* sent) {
    char* data = nullptr;
    // Yields a pointer into the buffer itself, not a copy, so the reset has to come after the
    // sending.
    long n = BIO_get_mem_data(out_, &data);
    if (n <= 0) return OkStatus();
    Status s = sendAll(data, static_cast<size_t>(n), deadline, sent);
    (void)BIO_reset(out_);
    return s;
  }

  Status sendAll(const char* data, size_t n, Deadline deadline, size_t* sent) const {
    size_t off = 0;
    while (off < n) {
      ssize_t r = send(fd_, data + off, n - off, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (Status w = waitFd(fd_, POLLOUT, deadline, limit_); !w) return w;
          continue;
        }
        return Error(std::string("write: ") + std::strerror(errno));
      }
      off += static_cast<size_t>(r);
      // Counted after each send, so the caller learns of a partial write even when a later send
      // fails.
      if (sent != nullptr) *sent += static_cast<size_t>(r);
    }
    return OkStatus();
  }

  // Appends what arrives to `into`; false at the end of the stream.
  Result<bool> recvSome(std::string& into, Deadline deadline) const {
    char buf[16384];
    for (;;) {
      // Reads first and waits only if nothing is there, so data that has already arrived costs no
      // poll.
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Status w = waitFd(fd_, POLLIN, deadline, limit_); !w) return w.error();
        continue;
      }
      if (errno == ECONNRESET) return Error("connection reset by peer");
      return Error(std::string("read: ") + std::strerror(errno));
    }
  }

  // Used only for the text of a time-out error; the deadlines passed in do the limiting.
  const Duration limit_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  // Carries bytes from the socket to in_ and is emptied after each hand-over.
  std::string received_;
  bool eof_ = false;
};

// Takes the place of OpenSSL's whole chain check: only the SHA-256 of the server's own certificate
// decides, not its issuer, dates or host name. Returns 1 to accept and 0 to fail the handshake,
// leaving the reason in the connection's pinError.
int pinCheck(X509_STORE_CTX* store, void* arg) {
  const auto& fingerprint = *static_cast<const std::string*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl != nullptr ? static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
  auto fail = [&](std::string why) {
    if (conn != nullptr) conn->pinError = std::move(why);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return fail(NoCertificateText());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &len) != 1) {
    return fail("could not compute the server certificate's fingerprint");
  }
  std::string got = HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  // An exact text comparison, so the configured pin must be written just as HexEncode writes it.
  if (got != fingerprint) return fail(FingerprintMismatchText(fingerprint, got));
  return 1;
}

class PosixTransport : public http1::Transport {
 public:
  explicit PosixTransport(TransportOptions options) : http1::Transport(std::move(options)) {}
  // Kept connections live in the base class and are destroyed after this runs. Each SSL holds its
  // own reference to the context, so it stays valid for them.
  ~PosixTransport() override { SSL_CTX_free(ctx_); }

 protected:
  Result<std::unique_ptr<http1::Connection>> Open(const ParsedURL& u, Deadline deadline) override {
    auto c = std::make_unique<Conn>(options_.timeout);
    if (Status d = c->Dial(u, options_.resolver, deadline); !d) return d.error();
    if (u.scheme == "https") {
      auto ctx = context();
      if (!ctx) return ctx.error();
      // A configured fingerprint selects pinning. On failure c is destroyed, which closes the
      // socket before any request is written.
      if (Status h = c->Handshake(*ctx, u, !options_.fingerprint.empty(), deadline); !h) {
        return h.error();
      }
    }
    return std::unique_ptr<http1::Connection>(std::move(c));
  }

 private:
  // Made on first use, so a plain-HTTP agent never loads the trusted roots.
  Result<SSL_CTX*> context() {
    // Requests may open connections at the same time; the lock makes sure just one context is
    // built and kept.
    std::lock_guard<std::mutex> g(ctxMu_);
    if (ctx_ != nullptr) return ctx_;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return Error("tls: cannot set up OpenSSL: " + sslErrors());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A close without close_notify ends a body read to the end of the connection; a short
    // framed body is still caught by its length.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Every connection gets a full handshake, so the pin is checked on each.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Without SSL_VERIFY_PEER, a client handshake would carry on after a failed check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!options_.fingerprint.empty()) {
      // The callback keeps a pointer to the string, not a copy. options_ is const and belongs to
      // the base class, so it outlives its use here.
      SSL_CTX_set_cert_verify_callback(ctx, pinCheck,
                                       const_cast<std::string*>(&options_.fingerprint));
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
    // Stored only once fully set up, so a later call cannot pick up a half-configured context.
    ctx_ = ctx;
    return ctx_;
  }

  std::mutex ctxMu_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace

// Blocks until the system resolver answers, which is why ResolveBefore tries to run it on another
// thread.
Result<std::vector<ResolvedAddress>> SystemResolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  // With EAI_SYSTEM the real cause is in errno; other codes have their own texts.
  if (rc != 0) return Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<ResolvedAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // The address bytes are copied out because freeaddrinfo releases the originals; Dial copies
    // them back into a sockaddr.
    out.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                   std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen)});
  }
  freeaddrinfo(list);
  return out;
}

std::shared_ptr<HttpTransport> NewHttpsTransport(const TransportOptions& options) {
  return std::make_shared<PosixTransport>(options);
}

}  // namespace cvagent
