/*
 * Sends one POST over a kept or a fresh connection and parses the answer, all under one deadline.
 * Post builds the whole request as a string, takes a connection from the idle pool or calls the
 * platform's Open, writes, and hands the connection to ReadResponse. Parsing works on c.plain, the
 * buffer of unread bytes: ReadMore appends at the back and the parsers erase what they have used
 * from the front. What is left there at the end helps decide whether the connection goes back to
 * the pool, which mu_ guards.
 */
#include "protocol/http1.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "common/background.h"
#include "common/gotext.h"
#include "common/lowercase.h"

namespace cvagent::http1 {
namespace {

constexpr size_t kMaxAnswerBytes = 64u << 20;
// 65,536 bytes. Also bounds a chunk-size or trailer line, so a peer that never sends CRLF cannot
// grow the buffer without end.
constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kMaxIdlePerServer = 4;
constexpr auto kMaxIdleAge = std::chrono::seconds(30);

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A failure once the answer had begun; the cause keeps a time-out reachable.
Error readPhase(Error e) {
  // The message stays the same; the added detail lets a caller tell this from a failure before the
  // answer.
  Error out = WrapWithMessage(e.Message(), e);
  out.WithDetail(ResponseReadDetail{});
  return out;
}

// Makes sure c.plain holds at least `n` bytes.
Status fill(Connection& c, size_t n, Deadline deadline) {
  while (c.plain.size() < n) {
    auto r = c.ReadMore(deadline);
    if (!r) return r.error();
    // The stream ended while bytes were still owed, so this is a cut-off answer and not a normal
    // end.
    if (!*r) return Error("unexpected EOF");
  }
  return OkStatus();
}

// Reads one line ending in CRLF from c.plain (without the CRLF).
Result<std::string> line(Connection& c, Deadline deadline) {
  for (;;) {
    auto pos = c.plain.find("\r\n");
    if (pos != std::string::npos) {
      std::string l = c.plain.substr(0, pos);
      c.plain.erase(0, pos + 2);
      return l;
    }
    if (c.plain.size() > kMaxHeaderBytes) return Error("answer line too long");
    // Asking for one byte more than is buffered forces at least one read, then the search runs
    // again.
    if (Status s = fill(c, c.plain.size() + 1, deadline); !s) return s.error();
  }
}

}  // namespace

// The framing is chosen in a fixed order: no body for 204 and 304, then Transfer-Encoding, then
// Content-Length, and otherwise everything up to the close. Transfer-Encoding wins when both
// headers are present.
Result<HttpResponse> ReadResponse(Connection& c, Deadline deadline, bool* reusable) {
  *reusable = false;
  HttpResponse resp;
  std::string version;
  std::map<std::string, std::string> hdr;
  for (;;) {  // interim 1xx answers are skipped
    size_t end;
    while ((end = c.plain.find("\r\n\r\n")) == std::string::npos) {
      if (c.plain.size() > kMaxHeaderBytes) return Error("answer header too long");
      auto r = c.ReadMore(deadline);
      if (!r) return r.error();
      // An empty buffer means the peer closed between messages; a partial header means it was cut
      // off.
      if (!*r) return Error(c.plain.empty() ? "EOF" : "unexpected EOF");
    }
    std::string head = c.plain.substr(0, end);
    c.plain.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string status = head.substr(0, eol);
    // The shortest status line that passes is 12 characters, such as "HTTP/1.1 200": the version
    // in 0 to 7, a space at 8, digits at 9 to 11. The length test comes first because the others
    // index into the string.
    if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0 || status[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(status[9])) ||
        !std::isdigit(static_cast<unsigned char>(status[10])) ||
        !std::isdigit(static_cast<unsigned char>(status[11]))) {
      return Error(fmt::format("malformed HTTP response {}", Quote(status)));
    }
    version = status.substr(0, 8);
    resp.status = std::stoi(status.substr(9, 3));
    // Headers of a skipped interim answer must not leak into the final one.
    hdr.clear();
    // Without header lines the head is the status line alone and eol is npos; starting at the end
    // then skips the loop.
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string l = head.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = l.find(':');
      if (colon == std::string::npos)
        return Error(fmt::format("malformed MIME header line: {}", l));
      // Names are lowered so that the lookups below match whatever case the server uses.
      std::string name = LowerText(trim(l.substr(0, colon)));
      std::string value = trim(l.substr(colon + 1));
      // Two different lengths leave the end of the body ambiguous. An equal repeat is accepted and
      // kept as one value.
      if (name == "content-length" && hdr.count(name) && hdr[name] != value) {
        return Error("answer has conflicting Content-Length headers");
      }
      // Other repeated headers are joined in order: "a" then "b" becomes "a, b".
      hdr[name] = hdr.count(name) && name != "content-length" ? hdr[name] + ", " + value : value;
    }
    if (resp.status == 101) return Error("unexpected 101 Switching Protocols answer");
    if (resp.status >= 200) break;
  }

  bool framed = true;
  const std::string te = LowerText(hdr["transfer-encoding"]);
  if (resp.status == 204 || resp.status == 304) {
    // no body
  } else if (!te.empty() && te != "identity") {
    // Chunked has to be the last coding, since it is what marks the end of the body.
    if (te.size() < 7 || te.substr(te.size() - 7) != "chunked") {
      return readPhase(Error(fmt::format("unsupported transfer encoding {}", Quote(te))));
    }
    for (;;) {
      auto sizeLine = line(c, deadline);
      if (!sizeLine) return readPhase(sizeLine.error());
      // Anything after a semicolon is a chunk extension and is dropped. With "5;x", the size is 5:
      // fill waits for 7 bytes, the CRLF is checked at offset 5, 5 bytes go to the body and 7
      // leave the buffer.
      std::string hex = trim(sizeLine->substr(0, sizeLine->find(';')));
      // Eight hex digits fit in 32 bits, so stoul cannot overflow or throw below.
      if (hex.empty() || hex.size() > 8 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return readPhase(Error("malformed chunked encoding"));
      }
      size_t size = std::stoul(hex, nullptr, 16);
      if (size == 0) {
        for (;;) {  // trailers up to the empty line
          auto t = line(c, deadline);
          if (!t) return readPhase(t.error());
          if (t->empty()) break;
        }
        break;
      }
      // Checked before the chunk is awaited, so an oversized claim is refused without buffering
      // it.
      if (resp.body.size() + size > kMaxAnswerBytes) return readPhase(Error("answer too large"));
      if (Status s = fill(c, size + 2, deadline); !s) return readPhase(s.error());
      if (c.plain.compare(size, 2, "\r\n") != 0) {
        return readPhase(Error("malformed chunked encoding"));
      }
      resp.body.append(c.plain, 0, size);
      c.plain.erase(0, size + 2);
    }
  } else if (hdr.count("content-length")) {
    const std::string& cl = hdr["content-length"];
    // Twelve decimal digits fit easily in 64 bits, so stoull cannot throw on what passes here.
    if (cl.empty() || cl.size() > 12 || cl.find_first_not_of("0123456789") != std::string::npos) {
      return Error(fmt::format("bad Content-Length {}", Quote(cl)));
    }
    size_t n = std::stoull(cl);
    if (n > kMaxAnswerBytes) return readPhase(Error("answer too large"));
    if (Status s = fill(c, n, deadline); !s) return readPhase(s.error());
    // Usually the buffer holds exactly the body: hand it over rather than copy it.
    if (c.plain.size() == n) {
      resp.body = std::move(c.plain);
      c.plain.clear();
    } else {
      resp.body = c.plain.substr(0, n);
      c.plain.erase(0, n);
    }
  } else {
    framed = false;  // the body runs to the end of the connection
    for (;;) {
      // Checked before each read, so a body that ends normally is never above the cap.
      if (c.plain.size() > kMaxAnswerBytes) return readPhase(Error("answer too large"));
      auto r = c.ReadMore(deadline);
      if (!r) return readPhase(r.error());
      if (!*r) break;
    }
    resp.body = std::move(c.plain);
    c.plain.clear();
  }
  // Reuse needs a body with a known end, HTTP/1.1, no "close" among the Connection values, and no
  // bytes left over. A leftover byte would be taken for the start of the next answer.
  const std::string conn = LowerText(hdr["connection"]);
  *reusable = framed && version == "HTTP/1.1" && conn.find("close") == std::string::npos &&
              c.plain.empty() && !c.HasBufferedInput();
  return resp;
}

// Reports the whole limit rather than the time that was left. TimeoutDetail is what callers test
// for to recognise a time-out.
Error TimeoutError(Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error(fmt::format("Operation timed out after {} milliseconds", ms), TimeoutDetail{});
}

Result<std::vector<ResolvedAddress>> ResolveBefore(const Resolver& resolver,
                                                   const std::string& host, int port,
                                                   Deadline deadline, Duration limit) {
  using Answer = Result<std::vector<ResolvedAddress>>;
  Resolver lookup = resolver ? resolver : Resolver(SystemResolve);
  // The resolver bounds itself, so with no thread to be had the lookup runs here.
  const RequestCancel* cancel = CurrentRequestCancel();
  if (cancel == nullptr) {
    // The lambda copies what it needs, because the lookup may outlive this call. A deadline
    // already past becomes a wait of zero, not a negative one.
    std::optional<Answer> answer = RunWithDeadline<Answer>(
        SystemClock(), std::max(Duration(0), deadline - SteadyClock::now()),
        [lookup, host, port] { return lookup(host, port); }, Answer(Error("lookup failed")), {},
        WithoutThread::kRunHere);
    if (!answer) return TimeoutError(limit);
    return std::move(*answer);
  }
  // A cancellable request waits for the lookup in slices, so a cancel is seen meanwhile.
  auto slot = std::make_shared<OneSlot<Answer>>();
  Status started = StartDetached([slot, lookup, host, port] {
    // Preset to a failure so that a lookup that throws still delivers an answer and the waiter
    // need not sit until the deadline.
    Answer a = Answer(Error("lookup failed"));
    try {
      a = lookup(host, port);
    } catch (...) {
    }
    slot->Put(std::move(a));
  });
  if (!started) return lookup(host, port);
  for (;;) {
    if (cancel->Cancelled()) return RequestCancelledError();
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) break;
    if (auto a = slot->TakeFor(SystemClock(), std::min<Duration>(left, kCancelSlice))) {
      return std::move(*a);
    }
  }
  // An answer that landed just as the time ran out is still used.
  if (auto a = slot->GiveUp()) return std::move(*a);
  return TimeoutError(limit);
}

Result<HttpResponse> Transport::Post(const std::string& url, const std::vector<HttpHeader>& headers,
                                     const std::optional<std::string>& body) {
  if (const RequestCancel* cancel = CurrentRequestCancel(); cancel && cancel->Cancelled()) {
    return RequestCancelledError();
  }
  // One deadline covers lookup, connect, handshake, sending, reading and a second attempt; a retry
  // gets no extra time.
  const Deadline deadline = SteadyClock::now() + options_.timeout;
  auto parsed = ParseURL(url);
  if (!parsed) return parsed.error();
  const ParsedURL& u = *parsed;
  if (u.scheme != "https" && u.scheme != "http") {
    return Error(fmt::format("unsupported protocol scheme {}", Quote(u.scheme)));
  }

  std::string request = "POST " + u.target + " HTTP/1.1\r\nHost: " + u.HostHeader() + "\r\n";
  for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
  // Sent even without a body, as 0, so the server knows where the request ends.
  request += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n";
  if (body) request += *body;

  // The scheme is part of the key, so an https request cannot pick up a plain connection.
  const std::string key = u.scheme + "://" + u.HostHeader();
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt uses the pool. The retry below requires a pooled connection, so there
    // are at most two attempts.
    std::unique_ptr<Connection> c = attempt == 0 ? takeIdle(key) : nullptr;
    const bool pooled = c != nullptr;
    if (!c) {
      auto opened = Open(u, deadline);
      if (!opened) return opened.error();
      c = std::move(*opened);
    }
    size_t sent = 0;
    Status written = c->Write(request, deadline, &sent);
    if (!written) {
      // A kept connection the server had already dropped: nothing of this request left us,
      // so a fresh connection may carry it. Anything that may have reached the server is
      // never sent twice.
      if (pooled && sent == 0 && written.error().As<TimeoutDetail>() == nullptr) continue;
      return written.error();
    }
    bool reusable = false;
    auto resp = ReadResponse(*c, deadline, &reusable);
    // Otherwise c is destroyed on return, which closes the connection.
    if (resp && reusable) putIdle(key, std::move(c));
    return resp;
  }
}

// A kept connection that is still open and quiet, or none.
std::unique_ptr<Connection> Transport::takeIdle(const std::string& key) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      // The most recently kept connection is tried first, as it is the least likely to have been
      // dropped by the server.
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    // A rejected connection is closed as c goes out of scope. This and the Quiet check run after
    // the lock is released, so socket work does not hold up other requests.
    if (SteadyClock::now() - c->idleSince > kMaxIdleAge) continue;
    if (!c->Quiet()) continue;
    return c;
  }
}

void Transport::putIdle(const std::string& key, std::unique_ptr<Connection> c) {
  c->idleSince = SteadyClock::now();
  // A kept connection does not keep the room a large answer took.
  if (c->plain.empty()) std::string().swap(c->plain);
  std::lock_guard<std::mutex> g(mu_);
  auto& list = idle_[key];
  // When the list is full, c keeps ownership and the connection is closed on return.
  if (list.size() < kMaxIdlePerServer) list.push_back(std::move(c));
}

}  // namespace cvagent::http1
