// A small HTTP/1.1 client over Winsock and Schannel. We drive the TLS handshake ourselves so
// that the server's certificate is checked before a single byte of the request (API key
// included) is encrypted and sent.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#define SECURITY_WIN32
#include <fmt/format.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/cleanup.h"
#include "common/crypto.h"
#include "common/wide.h"
#include "protocol/http1.h"

namespace cvagent {
namespace {

using http1::Deadline;
using http1::SteadyClock;

// Plain words for the usual verdicts of the system's certificate check.
std::string certErrorText(unsigned long code, const std::string& host) {
  // The policy status arrives as an unsigned DWORD while these constants are signed HRESULTs, so
  // each label is cast to compare as the same type. Any other code keeps its number in the text,
  // padded to eight hex digits.
  switch (code) {
    case static_cast<unsigned long>(CERT_E_UNTRUSTEDROOT):
    case static_cast<unsigned long>(CERT_E_CHAINING):
      return "x509: certificate signed by unknown authority";
    case static_cast<unsigned long>(CERT_E_EXPIRED):
      return "x509: certificate has expired or is not yet valid";
    case static_cast<unsigned long>(CERT_E_CN_NO_MATCH):
      return "x509: certificate is not valid for " + host;
    case static_cast<unsigned long>(CERT_E_WRONG_USAGE):
      return "x509: certificate is not valid for server authentication";
    case static_cast<unsigned long>(CRYPT_E_REVOKED):
      return "x509: certificate has been revoked";
    default:
      return fmt::format("{} (0x{:08X})", WinErrorText(code), code);
  }
}

void startWinsock() {
  static std::once_flag once;
  // Both the transport's constructor and SystemResolve come through here, in either order and from
  // any thread. call_once lets one caller do the work and holds the others until it is done.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Waits until the socket can be read (or written) or the deadline passes, or the request
// is cancelled.
Status waitSocket(SOCKET s, bool forWrite, Deadline deadline, Duration limit) {
  const RequestCancel* cancel = CurrentRequestCancel();
  for (;;) {
    // Cancellation is looked at before the deadline, so a request that is both cancelled and late
    // reports the cancellation.
    if (cancel != nullptr && cancel->Cancelled()) return RequestCancelledError();
    auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return http1::TimeoutError(limit);
    // select cannot be woken by a cancel, so the wait is cut into slices; a slice that runs out
    // returns 0 and the loop looks at the flag again. Without a cancel object one select covers
    // all the time left.
    if (cancel != nullptr) left = std::min<SteadyClock::duration>(left, http1::kCancelSlice);
    // The cast rounds down, so the extra microsecond keeps a remainder below 1 us from becoming a
    // zero timeout that spins. With 1.5 s left, us is 1500001 and tv is {1, 500001}.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    // select overwrites the sets, so they are rebuilt on each pass. Winsock reports a failed
    // non-blocking connect in the error set and not as writable; without errs a refused connection
    // would wait until the deadline.
    fd_set set, errs;
    FD_ZERO(&set);
    FD_ZERO(&errs);
    FD_SET(s, &set);
    FD_SET(s, &errs);
    int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errs, &tv);
    if (r == SOCKET_ERROR) return WinError(WSAGetLastError());
    // Ready may also mean failed: the caller learns which from SO_ERROR, send or recv.
    if (r > 0) return OkStatus();
  }
}

class Conn : public http1::Connection {
 public:
  // The limit does not bound the socket waits, which go by the deadline passed to each call;
  // waitSocket only hands it to the timeout error.
  explicit Conn(Duration limit) : limit_(limit) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() override {
    // The context goes before the credentials it was made from. The flags matter because a
    // connection can be dropped at any stage, such as after a failed Handshake, when some handles
    // were never obtained.
    if (haveCtx) DeleteSecurityContext(&ctx);
    if (haveCred) FreeCredentialsHandle(&cred);
    if (sock != INVALID_SOCKET) closesocket(sock);
  }

  // `sent` grows by the bytes the socket accepted, so under TLS it includes record headers and
  // trailers, and it is also up to date when the write fails halfway.
  Status Write(const std::string& data, Deadline deadline, size_t* sent) override {
    if (!tls) return sendAll(data.data(), data.size(), deadline, sent);
    std::string buf;
    size_t off = 0;
    while (off < data.size()) {
      // One record holds at most cbMaximumMessage bytes of data. If that is 16384, a request of
      // 40000 bytes goes out as records of 16384, 16384 and 7232.
      size_t n = std::min<size_t>(data.size() - off, sizes.cbMaximumMessage);
      // EncryptMessage works in place and needs room around the data, so header, data and trailer
      // are laid out back to back in one buffer that can be sent in one piece.
      buf.assign(sizes.cbHeader + n + sizes.cbTrailer, '\0');
      std::copy_n(data.data() + off, n, buf.data() + sizes.cbHeader);
      SecBuffer b[4] = {
          {sizes.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, buf.data() + sizes.cbHeader},
          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + sizes.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS ss = EncryptMessage(&ctx, 0, &desc, 0);
      if (ss != SEC_E_OK) return Error("tls: encrypt: " + WinErrorText(ss));
      // The call updates the buffer sizes, and the trailer may come out shorter than the room
      // reserved; sending buf.size() bytes could then append stray zeros to the record.
      size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
      if (Status s = sendAll(buf.data(), total, deadline, sent); !s) return s;
      off += n;
    }
    return OkStatus();
  }

  Result<bool> ReadMore(Deadline deadline) override {
    if (!tls) return recvSome(plain, deadline);
    for (;;) {
      // Bytes already held are tried before the socket. An earlier read or the handshake may have
      // left a whole record here, and waiting for more could then last until the deadline.
      if (!enc.empty()) {
        // DecryptMessage wants four buffers: the input, and three empty ones it relabels as it
        // splits the record into header, data, trailer and extra.
        SecBuffer b[4] = {{static_cast<unsigned long>(enc.size()), SECBUFFER_DATA, enc.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS ss = DecryptMessage(&ctx, &desc, 0, nullptr);
        if (ss == SEC_E_OK || ss == SEC_I_CONTEXT_EXPIRED || ss == SEC_I_RENEGOTIATE) {
          size_t got = 0;
          size_t extra = 0;
          for (const auto& x : b) {
            if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0 && x.pvBuffer != nullptr) {
              plain.append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
              got += x.cbBuffer;
            }
            // EXTRA counts the bytes after the record just decrypted. With 5000 bytes held and a
            // first record of 3000, extra is 2000 and the last 2000 bytes stay in enc for the next
            // pass.
            if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
          }
          // Decryption works in place; unread records sit at the end of the input.
          enc = extra > 0 ? enc.substr(enc.size() - extra) : std::string();
          if (ss == SEC_I_RENEGOTIATE) {
            return Error("tls: the server asked to renegotiate, which is not supported");
          }
          // The server has ended the TLS stream; data that came out of the same call is still
          // reported before the end is.
          if (ss == SEC_I_CONTEXT_EXPIRED) return got > 0;
          if (got > 0) return true;
          // A record without data (under Wine even close_notify looks like this).
          continue;
        }
        // An incomplete record is no failure: enc is left as it was, the read below appends to it,
        // and decryption starts over from the record's first byte.
        if (ss != SEC_E_INCOMPLETE_MESSAGE) return Error("tls: decrypt: " + WinErrorText(ss));
      }
      auto r = recvSome(enc, deadline);
      if (!r) return r.error();
      if (!*r) return false;
    }
  }

  // Readable while idle means closed by the server (or something unasked for).
  bool Quiet() override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval zero{0, 0};
    // The zero timeout makes this a poll that never waits. A failing select returns -1, which
    // counts as not quiet.
    return select(0, &set, nullptr, nullptr, &zero) == 0;
  }

  // Looks at undecrypted bytes only. Without TLS nothing fills enc, so this is false there.
  bool HasBufferedInput() const override { return !enc.empty(); }

  // The socket is returned and not stored: Open puts it into sock, from where the destructor
  // closes it. Sockets that did not connect are closed here.
  Result<SOCKET> Dial(const ParsedURL& u, const Resolver& resolver, Deadline deadline) const {
    const std::string hostPort =
        (u.ipv6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
    auto addrs = http1::ResolveBefore(resolver, u.host, u.port, deadline, limit_);
    if (!addrs) {
      // Timeouts and cancellations go back unwrapped so that callers can still find their detail
      // types; other lookup failures get the dial prefix.
      if (addrs.error().As<TimeoutDetail>() != nullptr ||
          addrs.error().As<RequestCancelledDetail>() != nullptr) {
        return addrs.error();
      }
      return Error(fmt::format("dial tcp: lookup {}: {}", u.host, addrs.error().Message()));
    }
    // Reported as it stands when the resolver gives no address that can be tried.
    int lastErr = WSAHOST_NOT_FOUND;
    SOCKET result = INVALID_SOCKET;
    for (const ResolvedAddress& a : *addrs) {
      if (result != INVALID_SOCKET) break;
      sockaddr_storage addr{};
      if (a.sockaddr.size() > sizeof addr) continue;
      std::memcpy(&addr, a.sockaddr.data(), a.sockaddr.size());
      SOCKET s = socket(a.family, a.socktype, a.protocol);
      if (s == INVALID_SOCKET) {
        lastErr = WSAGetLastError();
        continue;
      }
      // Must come before connect, which otherwise blocks past the deadline. sendAll and recvSome
      // rely on it too, as they treat WSAEWOULDBLOCK as a reason to wait again.
      u_long nonBlocking = 1;
      ioctlsocket(s, FIONBIO, &nonBlocking);
      BOOL noDelay = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
      if (connect(s, reinterpret_cast<const sockaddr*>(&addr), static_cast<int>(a.sockaddr.size())) ==
          0) {
        result = s;
        break;
      }
      lastErr = WSAGetLastError();
      if (lastErr == WSAEWOULDBLOCK) {
        Status w = waitSocket(s, true, deadline, limit_);
        // All addresses share one deadline, so a timeout or cancel ends the whole dial instead of
        // moving on to the next address.
        if (!w) {
          closesocket(s);
          return w.error();
        }
        // waitSocket succeeds for a refused connection as well; SO_ERROR tells the two apart, with
        // 0 meaning connected. Any other value is kept and the next address is tried.
        int soErr = 0;
        int len = sizeof soErr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        if (soErr == 0) {
          result = s;
          break;
        }
        lastErr = soErr;
      }
      closesocket(s);
    }
    if (result == INVALID_SOCKET) {
      return Error(fmt::format("dial tcp {}: connectex: {}", hostPort, WinErrorText(lastErr)));
    }
    return result;
  }

  // Leaves the certificate unjudged, so CheckPeer has to follow before any Write. Bytes that
  // arrive behind the last handshake message stay in enc for ReadMore.
  Status Handshake(const std::wstring& target, Deadline deadline) {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // Manual validation turns off Schannel's own check of the server, which CheckPeer does
    // instead. Without default credentials no client certificate is picked from the user's store.
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SECURITY_STATUS ss =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &sc, nullptr, nullptr, &cred, nullptr);
    if (ss != SEC_E_OK) return Error("tls: cannot set up Schannel: " + WinErrorText(ss));
    haveCred = true;

    const unsigned long flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
    std::wstring name = target;
    bool first = true;
    for (;;) {
      SecBuffer in[2] = {{static_cast<unsigned long>(enc.size()), SECBUFFER_TOKEN, enc.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      unsigned long outFlags = 0;
      // The first call has no input and creates ctx; later calls pass ctx in and feed it the
      // server's bytes from enc.
      ss = InitializeSecurityContextW(&cred, first ? nullptr : &ctx, name.data(), flags, 0, 0,
                                      first ? nullptr : &inDesc, 0, first ? &ctx : nullptr,
                                      &outDesc, &outFlags, nullptr);
      if (first && (ss == SEC_I_CONTINUE_NEEDED || ss == SEC_E_OK)) haveCtx = true;
      // The token is sent before the result is examined, because a failing handshake can also
      // produce one: the alert that tells the server why. Schannel allocated it, so it is freed
      // even when sending fails.
      if (out.cbBuffer != 0 && out.pvBuffer != nullptr) {
        Status s = sendAll(static_cast<const char*>(out.pvBuffer), out.cbBuffer, deadline, nullptr);
        FreeContextBuffer(out.pvBuffer);
        if (!s) return s;
      } else if (out.pvBuffer != nullptr) {
        FreeContextBuffer(out.pvBuffer);
      }
      if (ss == SEC_E_INCOMPLETE_MESSAGE) {
        auto r = recvSome(enc, deadline);
        if (!r) return r.error();
        if (!*r) return Error("tls: handshake: connection closed by the server");
        continue;
      }
      if (ss == SEC_E_OK || ss == SEC_I_CONTINUE_NEEDED) {
        if (!first) {
          // Schannel may use only part of the input. If 4000 bytes were given and EXTRA says 1000,
          // the last 1000 are the next message and are kept.
          if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            enc = enc.substr(enc.size() - in[1].cbBuffer);
          } else {
            enc.clear();
          }
        }
        first = false;
        if (ss == SEC_E_OK) break;
        // Reads only when nothing is left over; otherwise the loop could wait for a server that is
        // itself waiting for our answer.
        if (enc.empty()) {
          auto r = recvSome(enc, deadline);
          if (!r) return r.error();
          if (!*r) return Error("tls: handshake: connection closed by the server");
        }
        continue;
      }
      if (ss == SEC_I_INCOMPLETE_CREDENTIALS) {
        return Error("tls: the server asked for a client certificate");
      }
      return Error("tls: handshake failed: " + WinErrorText(ss));
    }
    // Write depends on these sizes, which can be queried only once the handshake is complete.
    ss = QueryContextAttributesW(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (ss != SEC_E_OK) return Error("tls: " + WinErrorText(ss));
    return OkStatus();
  }

  // The pin, or without one the system's chain and host-name verification.
  Status CheckPeer(const std::string& fingerprint, const std::string& host) {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS ss = QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (ss != SEC_E_OK || cert == nullptr) return Error(NoCertificateText());
    Cleanup freeCert([cert] { CertFreeCertificateContext(cert); });

    // A pin replaces the system's checks altogether: chain, dates and host name are not looked at.
    // The SHA-256 of the encoded certificate is compared as text, so the pin must be written just
    // as HexEncode writes it.
    if (!fingerprint.empty()) {
      std::string got = HexEncode(Sha256(std::string_view(
          reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded)));
      if (got != fingerprint) return Error(FingerprintMismatchText(fingerprint, got));
      return OkStatus();
    }

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store supplies the intermediates the server sent. Success means only
    // that a chain was built; whether it is trusted is decided by the policy check below.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                                 &chain)) {
      return Error("tls: failed to verify certificate: " + WinErrorText(GetLastError()));
    }
    std::wstring wideHost = Widen(host);
    HTTPSPolicyCallbackData extra{};
    extra.cbStruct = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.pwszServerName = wideHost.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    // Read at once, since freeing the chain could overwrite it.
    DWORD lastErr = GetLastError();
    CertFreeCertificateChain(chain);
    // The return value says whether the check could run, dwError what it found; both must be good.
    if (!checked) return Error("tls: failed to verify certificate: " + WinErrorText(lastErr));
    if (status.dwError != 0) {
      return Error("tls: failed to verify certificate: " + certErrorText(status.dwError, host));
    }
    return OkStatus();
  }

  SOCKET sock = INVALID_SOCKET;
  bool tls = false;

 private:
  Status sendAll(const char* data, size_t n, Deadline deadline, size_t* sent) const {
    size_t off = 0;
    while (off < n) {
      if (Status w = waitSocket(sock, true, deadline, limit_); !w) return w;
      // send takes an int, so pieces are capped at 1 MiB: 3000000 bytes are offered as 1048576,
      // 1048576 and 902848 if each is accepted whole.
      int chunk = static_cast<int>(std::min<size_t>(n - off, 1 << 20));
      int r = send(sock, data + off, chunk, 0);
      if (r == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) continue;
        return Error("write: " + WinErrorText(err));
      }
      off += static_cast<size_t>(r);
      if (sent != nullptr) *sent += static_cast<size_t>(r);
    }
    return OkStatus();
  }

  // Appends what arrives to `into`; false at the end of the stream.
  Result<bool> recvSome(std::string& into, Deadline deadline) const {
    char buf[16384];
    for (;;) {
      if (Status w = waitSocket(sock, false, deadline, limit_); !w) return w.error();
      int r = recv(sock, buf, sizeof buf, 0);
      if (r == 0) return false;
      if (r == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) continue;
        if (err == WSAECONNRESET) return Error("connection reset by peer");
        return Error("read: " + WinErrorText(err));
      }
      into.append(buf, static_cast<size_t>(r));
      return true;
    }
  }

  const Duration limit_;
  bool haveCred = false;
  bool haveCtx = false;
  CredHandle cred{};
  CtxtHandle ctx{};
  SecPkgContext_StreamSizes sizes{};
  std::string enc;  // received TLS records not yet decrypted
};

class WinTransport : public http1::Transport {
 public:
  explicit WinTransport(TransportOptions options) : http1::Transport(std::move(options)) {
    startWinsock();
  }

 protected:
  Result<std::unique_ptr<http1::Connection>> Open(const ParsedURL& u, Deadline deadline) override {
    auto c = std::make_unique<Conn>(options_.timeout);
    auto s = c->Dial(u, options_.resolver, deadline);
    if (!s) return s.error();
    // From here the connection owns the socket, so each early return below closes it.
    c->sock = *s;
    if (u.scheme == "https") {
      c->tls = true;
      if (Status h = c->Handshake(Widen(u.host), deadline); !h) return h.error();
      // The connection is handed out only after this passes, so the caller has nothing to write to
      // before then.
      if (Status p = c->CheckPeer(options_.fingerprint, u.host); !p) return p.error();
    }
    return std::unique_ptr<http1::Connection>(std::move(c));
  }
};

}  // namespace

Result<std::vector<ResolvedAddress>> SystemResolve(const std::string& host, int port) {
  // Needed here as well, since a lookup may run before any transport has been built.
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  int rc = GetAddrInfoW(Widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
  if (rc != 0) return Error(WinErrorText(rc));
  std::vector<ResolvedAddress> out;
  // The address bytes are copied out, so the results outlive the list freed below.
  for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    out.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                   std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen)});
  }
  FreeAddrInfoW(list);
  return out;
}

std::shared_ptr<HttpTransport> NewHttpsTransport(const TransportOptions& options) {
  return std::make_shared<WinTransport>(options);
}

}  // namespace cvagent
