#pragma once
// Real storage servers on 127.0.0.1 for tests: WebDAV and SFTP from rclone itself, S3 from
// moto, FTP from pyftpdlib, SMB from Samba's smbd. Each runs on a free port in its own
// process group and is stopped (the whole group) when the Peer is destroyed.

#include <chrono>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace cvagent::test {

class Peer {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string password;
  // The folder the server serves (S3: none; the bucket lives in moto's memory).
  std::string dir;
  // WebDAV: the server's URL; S3: the endpoint.
  std::string url;
  // S3 only.
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  // TLS servers: the certificate they present (self-signed for 127.0.0.1).
  std::string certFile;

  // What the server printed so far, for failure messages.
  std::string Log() const;
  long Pid() const { return pid_; }

 private:
  friend class PeerLauncher;
  Peer() = default;
  TempDir state_;
  std::string logFile_;
  long pid_ = -1;
};

// The outcome of starting a peer: the peer, or why the test must skip (program absent),
// or why the start failed.
struct PeerStart {
  std::unique_ptr<Peer> peer;
  std::string skipReason;
  std::string error;
};

PeerStart StartWebDAVPeer(bool tls);
PeerStart StartSFTPPeer();
PeerStart StartS3Peer();
PeerStart StartFTPPeer(bool tls);
// Samba needs root (it switches users); the login is the Unix user root with a password
// kept in a private password database.
PeerStart StartSMBPeer();

// A stand-in SQL Server speaking just enough TDS for the FreeTDS driver to sign in over TLS
// and run batches (tests/support/fake_tds_server.py). It writes one JSON line per login
// (user, password, app, server, database, conn) and per batch (conn, batch) into
// `dir` + "/record.jsonl". `closeAfter` > 0 hangs up on each connection after that many
// answered batches; < 0 hangs up on receiving batch -closeAfter+1 without answering it.
PeerStart StartFakeTdsPeer(int closeAfter);
// The same stand-in run from a scenario file (JSON, read again before every statement): its
// databases, version, logins, the account it runs as, and scripted failures (see the script).
PeerStart StartFakeSqlServer(const std::string& scenarioFile);

// An HTTP proxy in front of the WebDAV peer `webdav` that changes uploads whose path holds
// "/flip", "/cut" or "/swap" (tests/support/tampering_proxy.py); its url stands for the
// storage's URL.
PeerStart StartTamperingProxy(const Peer& webdav);

int FreeLocalPort();
bool WaitForPort(int port, std::chrono::milliseconds limit);

// A listener whose connections complete (the kernel's backlog) but never hear a byte.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Makes a self-signed certificate and key for 127.0.0.1 in `dir`; returns an error text or
// empty.
std::string MakeSelfSignedCert(const std::string& dir, std::string* cert, std::string* key);

// Whether a program can be found on the search path.
bool HaveProgram(const std::string& name);

}  // namespace cvagent::test
