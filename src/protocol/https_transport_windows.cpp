// A small HTTP/1.1 client over Winsock and Schannel. We drive the TLS handshake ourselves so
// that the server's certificate is checked before a single byte of the request (API key
// included) is encrypted and sent.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#define SECURITY_WIN32
#include <bcrypt.h>
#include <fmt/format.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "common/gotext.h"
#include "common/wide.h"
#include "protocol/api.h"

namespace cvagent {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

constexpr size_t kMaxAnswerBytes = 64u << 20;
constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kMaxIdlePerServer = 4;
constexpr auto kMaxIdleAge = std::chrono::seconds(30);

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A failure once the answer had begun; the cause keeps a time-out reachable.
Error readPhase(Error e) {
  Error out = WrapWithMessage(e.Message(), e);
  out.WithDetail(ResponseReadDetail{});
  return out;
}

std::string sha256Hex(const unsigned char* data, unsigned long size) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {0};
  bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
            BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
            BCryptHashData(hash, const_cast<unsigned char*>(data), size, 0) == 0 &&
            BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return "";
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Plain words for the usual verdicts of the system's certificate check.
std::string certErrorText(unsigned long code, const std::string& host) {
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
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

struct Conn {
  SOCKET sock = INVALID_SOCKET;
  bool tls = false;
  bool haveCred = false;
  bool haveCtx = false;
  CredHandle cred{};
  CtxtHandle ctx{};
  SecPkgContext_StreamSizes sizes{};
  std::string enc;    // received TLS records not yet decrypted
  std::string plain;  // answer bytes not yet consumed
  Deadline idleSince{};

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (haveCtx) DeleteSecurityContext(&ctx);
    if (haveCred) FreeCredentialsHandle(&cred);
    if (sock != INVALID_SOCKET) closesocket(sock);
  }
};

class WinTransport : public HttpTransport {
 public:
  explicit WinTransport(TransportOptions options) : options_(std::move(options)) { startWinsock(); }

  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>& headers,
                            const std::optional<std::string>& body) override {
    const Deadline deadline = SteadyClock::now() + options_.timeout;
    auto parsed = ParseURL(url);
    if (!parsed) return parsed.error();
    const ParsedURL& u = *parsed;
    if (u.scheme != "https" && u.scheme != "http") {
      return Error(fmt::format("unsupported protocol scheme {}", Quote(u.scheme)));
    }

    std::string request = "POST " + u.target + " HTTP/1.1\r\nHost: " + u.HostHeader() + "\r\n";
    for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
    request += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n";
    if (body) request += *body;

    const std::string key = u.scheme + "://" + u.HostHeader();
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> c = attempt == 0 ? takeIdle(key) : nullptr;
      const bool pooled = c != nullptr;
      if (!c) {
        auto opened = open(u, deadline);
        if (!opened) return opened.error();
        c = std::move(*opened);
      }
      size_t sent = 0;
      Status written = write(*c, request, deadline, &sent);
      if (!written) {
        // A kept connection the server had already dropped: nothing of this request left us,
        // so a fresh connection may carry it. Anything that may have reached the server is
        // never sent twice.
        if (pooled && sent == 0 && written.error().As<TimeoutDetail>() == nullptr) continue;
        return written.error();
      }
      bool reusable = false;
      auto resp = readResponse(*c, deadline, &reusable);
      if (resp && reusable) putIdle(key, std::move(c));
      return resp;
    }
  }

 private:
  Error timeout() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    return Error(fmt::format("Operation timed out after {} milliseconds", ms), TimeoutDetail{});
  }

  // Waits until the socket can be read (or written) or the deadline passes.
  Status waitSocket(SOCKET s, bool forWrite, Deadline deadline) const {
    auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return timeout();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    fd_set set, errs;
    FD_ZERO(&set);
    FD_ZERO(&errs);
    FD_SET(s, &set);
    FD_SET(s, &errs);
    int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errs, &tv);
    if (r == SOCKET_ERROR) return WinError(WSAGetLastError());
    if (r == 0) return timeout();
    return OkStatus();
  }

  Status sendAll(Conn& c, const char* data, size_t n, Deadline deadline, size_t* sent) const {
    size_t off = 0;
    while (off < n) {
      if (Status w = waitSocket(c.sock, true, deadline); !w) return w;
      int chunk = static_cast<int>(std::min<size_t>(n - off, 1 << 20));
      int r = send(c.sock, data + off, chunk, 0);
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
  Result<bool> recvSome(Conn& c, std::string& into, Deadline deadline) const {
    char buf[16384];
    for (;;) {
      if (Status w = waitSocket(c.sock, false, deadline); !w) return w.error();
      int r = recv(c.sock, buf, sizeof buf, 0);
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

  Result<SOCKET> dial(const ParsedURL& u, Deadline deadline) const {
    const std::string hostPort =
        (u.ipv6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    int rc = GetAddrInfoW(Widen(u.host).c_str(), std::to_wstring(u.port).c_str(), &hints, &list);
    if (rc != 0) return Error(fmt::format("dial tcp: lookup {}: {}", u.host, WinErrorText(rc)));
    int lastErr = 0;
    SOCKET result = INVALID_SOCKET;
    for (ADDRINFOW* a = list; a != nullptr && result == INVALID_SOCKET; a = a->ai_next) {
      SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) {
        lastErr = WSAGetLastError();
        continue;
      }
      u_long nonBlocking = 1;
      ioctlsocket(s, FIONBIO, &nonBlocking);
      BOOL noDelay = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
      if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        result = s;
        break;
      }
      lastErr = WSAGetLastError();
      if (lastErr == WSAEWOULDBLOCK) {
        Status w = waitSocket(s, true, deadline);
        if (!w) {
          closesocket(s);
          FreeAddrInfoW(list);
          return w.error();
        }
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
    FreeAddrInfoW(list);
    if (result == INVALID_SOCKET) {
      return Error(fmt::format("dial tcp {}: connectex: {}", hostPort, WinErrorText(lastErr)));
    }
    return result;
  }

  Status handshake(Conn& c, const std::wstring& target, Deadline deadline) const {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SECURITY_STATUS ss =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &sc, nullptr, nullptr, &c.cred, nullptr);
    if (ss != SEC_E_OK) return Error("tls: cannot set up Schannel: " + WinErrorText(ss));
    c.haveCred = true;

    const unsigned long flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
    std::wstring name = target;
    bool first = true;
    for (;;) {
      SecBuffer in[2] = {{static_cast<unsigned long>(c.enc.size()), SECBUFFER_TOKEN, c.enc.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      unsigned long outFlags = 0;
      ss = InitializeSecurityContextW(&c.cred, first ? nullptr : &c.ctx, name.data(), flags, 0, 0,
                                      first ? nullptr : &inDesc, 0, first ? &c.ctx : nullptr,
                                      &outDesc, &outFlags, nullptr);
      if (first && (ss == SEC_I_CONTINUE_NEEDED || ss == SEC_E_OK)) c.haveCtx = true;
      if (out.cbBuffer != 0 && out.pvBuffer != nullptr) {
        Status s =
            sendAll(c, static_cast<const char*>(out.pvBuffer), out.cbBuffer, deadline, nullptr);
        FreeContextBuffer(out.pvBuffer);
        if (!s) return s;
      } else if (out.pvBuffer != nullptr) {
        FreeContextBuffer(out.pvBuffer);
      }
      if (ss == SEC_E_INCOMPLETE_MESSAGE) {
        auto r = recvSome(c, c.enc, deadline);
        if (!r) return r.error();
        if (!*r) return Error("tls: handshake: connection closed by the server");
        continue;
      }
      if (ss == SEC_E_OK || ss == SEC_I_CONTINUE_NEEDED) {
        if (!first) {
          if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            c.enc = c.enc.substr(c.enc.size() - in[1].cbBuffer);
          } else {
            c.enc.clear();
          }
        }
        first = false;
        if (ss == SEC_E_OK) break;
        if (c.enc.empty()) {
          auto r = recvSome(c, c.enc, deadline);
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
    ss = QueryContextAttributesW(&c.ctx, SECPKG_ATTR_STREAM_SIZES, &c.sizes);
    if (ss != SEC_E_OK) return Error("tls: " + WinErrorText(ss));
    return OkStatus();
  }

  // The pin, or without one the system's chain and host-name verification.
  Status checkPeer(Conn& c, const std::string& host) const {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS ss = QueryContextAttributesW(&c.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (ss != SEC_E_OK || cert == nullptr) return Error(NoCertificateText());
    struct Free {
      PCCERT_CONTEXT c;
      ~Free() { CertFreeCertificateContext(c); }
    } guard{cert};

    if (!options_.fingerprint.empty()) {
      std::string got = sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded);
      if (got != options_.fingerprint) {
        return Error(FingerprintMismatchText(options_.fingerprint, got));
      }
      return OkStatus();
    }

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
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
    DWORD lastErr = GetLastError();
    CertFreeCertificateChain(chain);
    if (!checked) return Error("tls: failed to verify certificate: " + WinErrorText(lastErr));
    if (status.dwError != 0) {
      return Error("tls: failed to verify certificate: " + certErrorText(status.dwError, host));
    }
    return OkStatus();
  }

  Result<std::unique_ptr<Conn>> open(const ParsedURL& u, Deadline deadline) const {
    auto s = dial(u, deadline);
    if (!s) return s.error();
    auto c = std::make_unique<Conn>();
    c->sock = *s;
    if (u.scheme == "https") {
      c->tls = true;
      if (Status h = handshake(*c, Widen(u.host), deadline); !h) return h.error();
      if (Status p = checkPeer(*c, u.host); !p) return p.error();
    }
    return c;
  }

  Status write(Conn& c, const std::string& data, Deadline deadline, size_t* sent) const {
    if (!c.tls) return sendAll(c, data.data(), data.size(), deadline, sent);
    std::string buf;
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(data.size() - off, c.sizes.cbMaximumMessage);
      buf.assign(c.sizes.cbHeader + n + c.sizes.cbTrailer, '\0');
      std::copy_n(data.data() + off, n, buf.data() + c.sizes.cbHeader);
      SecBuffer b[4] = {
          {c.sizes.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, buf.data() + c.sizes.cbHeader},
          {c.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + c.sizes.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS ss = EncryptMessage(&c.ctx, 0, &desc, 0);
      if (ss != SEC_E_OK) return Error("tls: encrypt: " + WinErrorText(ss));
      size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
      if (Status s = sendAll(c, buf.data(), total, deadline, sent); !s) return s;
      off += n;
    }
    return OkStatus();
  }

  // Appends decrypted (or plain) answer bytes to c.plain; false at the end of the stream.
  Result<bool> readMore(Conn& c, Deadline deadline) const {
    if (!c.tls) return recvSome(c, c.plain, deadline);
    for (;;) {
      if (!c.enc.empty()) {
        SecBuffer b[4] = {{static_cast<unsigned long>(c.enc.size()), SECBUFFER_DATA, c.enc.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS ss = DecryptMessage(&c.ctx, &desc, 0, nullptr);
        if (ss == SEC_E_OK || ss == SEC_I_CONTEXT_EXPIRED || ss == SEC_I_RENEGOTIATE) {
          size_t got = 0;
          size_t extra = 0;
          for (const auto& x : b) {
            if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0 && x.pvBuffer != nullptr) {
              c.plain.append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
              got += x.cbBuffer;
            }
            if (x.BufferType == SECBUFFER_EXTRA) extra = x.cbBuffer;
          }
          // Decryption works in place; unread records sit at the end of the input.
          c.enc = extra > 0 ? c.enc.substr(c.enc.size() - extra) : std::string();
          if (ss == SEC_I_RENEGOTIATE) {
            return Error("tls: the server asked to renegotiate, which is not supported");
          }
          if (ss == SEC_I_CONTEXT_EXPIRED) return got > 0;
          if (got > 0) return true;
          // A record without data (under Wine even close_notify looks like this).
          continue;
        }
        if (ss != SEC_E_INCOMPLETE_MESSAGE) return Error("tls: decrypt: " + WinErrorText(ss));
      }
      auto r = recvSome(c, c.enc, deadline);
      if (!r) return r.error();
      if (!*r) return false;
    }
  }

  // Makes sure c.plain holds at least `n` bytes.
  Status fill(Conn& c, size_t n, Deadline deadline) const {
    while (c.plain.size() < n) {
      auto r = readMore(c, deadline);
      if (!r) return r.error();
      if (!*r) return Error("unexpected EOF");
    }
    return OkStatus();
  }

  // Reads one line ending in CRLF from c.plain (without the CRLF).
  Result<std::string> line(Conn& c, Deadline deadline) const {
    for (;;) {
      auto pos = c.plain.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = c.plain.substr(0, pos);
        c.plain.erase(0, pos + 2);
        return l;
      }
      if (c.plain.size() > kMaxHeaderBytes) return Error("answer line too long");
      if (Status s = fill(c, c.plain.size() + 1, deadline); !s) return s.error();
    }
  }

  Result<HttpResponse> readResponse(Conn& c, Deadline deadline, bool* reusable) const {
    HttpResponse resp;
    std::string version;
    std::map<std::string, std::string> hdr;
    for (;;) {  // interim 1xx answers are skipped
      size_t end;
      while ((end = c.plain.find("\r\n\r\n")) == std::string::npos) {
        if (c.plain.size() > kMaxHeaderBytes) return Error("answer header too long");
        auto r = readMore(c, deadline);
        if (!r) return r.error();
        if (!*r) return Error(c.plain.empty() ? "EOF" : "unexpected EOF");
      }
      std::string head = c.plain.substr(0, end);
      c.plain.erase(0, end + 4);
      size_t eol = head.find("\r\n");
      std::string status = head.substr(0, eol);
      if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0 || status[8] != ' ' ||
          !std::isdigit(static_cast<unsigned char>(status[9])) ||
          !std::isdigit(static_cast<unsigned char>(status[10])) ||
          !std::isdigit(static_cast<unsigned char>(status[11]))) {
        return Error(fmt::format("malformed HTTP response {}", Quote(status)));
      }
      version = status.substr(0, 8);
      resp.status = std::stoi(status.substr(9, 3));
      hdr.clear();
      size_t pos = eol == std::string::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string l = head.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = l.find(':');
        if (colon == std::string::npos)
          return Error(fmt::format("malformed MIME header line: {}", l));
        std::string name = lower(trim(l.substr(0, colon)));
        std::string value = trim(l.substr(colon + 1));
        if (name == "content-length" && hdr.count(name) && hdr[name] != value) {
          return Error("answer has conflicting Content-Length headers");
        }
        hdr[name] = hdr.count(name) && name != "content-length" ? hdr[name] + ", " + value : value;
      }
      if (resp.status == 101) return Error("unexpected 101 Switching Protocols answer");
      if (resp.status >= 200) break;
    }

    bool framed = true;
    const std::string te = lower(hdr["transfer-encoding"]);
    if (resp.status == 204 || resp.status == 304) {
      // no body
    } else if (!te.empty() && te != "identity") {
      if (te.size() < 7 || te.substr(te.size() - 7) != "chunked") {
        return readPhase(Error(fmt::format("unsupported transfer encoding {}", Quote(te))));
      }
      for (;;) {
        auto sizeLine = line(c, deadline);
        if (!sizeLine) return readPhase(sizeLine.error());
        std::string hex = trim(sizeLine->substr(0, sizeLine->find(';')));
        size_t size = 0;
        if (hex.empty() || hex.size() > 8 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return readPhase(Error("malformed chunked encoding"));
        }
        size = std::stoul(hex, nullptr, 16);
        if (size == 0) {
          for (;;) {  // trailers up to the empty line
            auto t = line(c, deadline);
            if (!t) return readPhase(t.error());
            if (t->empty()) break;
          }
          break;
        }
        if (resp.body.size() + size > kMaxAnswerBytes) return readPhase(Error("answer too large"));
        if (Status s = fill(c, size + 2, deadline); !s) return readPhase(s.error());
        if (c.plain.compare(size, 2, "\r\n") != 0)
          return readPhase(Error("malformed chunked encoding"));
        resp.body.append(c.plain, 0, size);
        c.plain.erase(0, size + 2);
      }
    } else if (hdr.count("content-length")) {
      const std::string& cl = hdr["content-length"];
      if (cl.empty() || cl.size() > 12 || cl.find_first_not_of("0123456789") != std::string::npos) {
        return Error(fmt::format("bad Content-Length {}", Quote(cl)));
      }
      size_t n = std::stoull(cl);
      if (n > kMaxAnswerBytes) return readPhase(Error("answer too large"));
      if (Status s = fill(c, n, deadline); !s) return readPhase(s.error());
      resp.body = c.plain.substr(0, n);
      c.plain.erase(0, n);
    } else {
      framed = false;  // the body runs to the end of the connection
      for (;;) {
        if (c.plain.size() > kMaxAnswerBytes) return readPhase(Error("answer too large"));
        auto r = readMore(c, deadline);
        if (!r) return readPhase(r.error());
        if (!*r) break;
      }
      resp.body = std::move(c.plain);
      c.plain.clear();
    }
    const std::string conn = lower(hdr["connection"]);
    *reusable = framed && version == "HTTP/1.1" && conn.find("close") == std::string::npos &&
                c.plain.empty() && c.enc.empty();
    return resp;
  }

  // A kept connection that is still open and quiet, or none.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      if (SteadyClock::now() - c->idleSince > kMaxIdleAge) continue;
      // Readable while idle means closed by the server (or something unasked for): drop it.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(c->sock, &set);
      timeval zero{0, 0};
      if (select(0, &set, nullptr, nullptr, &zero) != 0) continue;
      return c;
    }
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
    c->idleSince = SteadyClock::now();
    std::lock_guard<std::mutex> g(mu_);
    auto& list = idle_[key];
    if (list.size() < kMaxIdlePerServer) list.push_back(std::move(c));
  }

  TransportOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttpsTransport(const TransportOptions& options) {
  return std::make_shared<WinTransport>(options);
}

}  // namespace cvagent
