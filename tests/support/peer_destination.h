#pragma once
// The storage that reaches a peer of tests/support/peers.h, as a task or an order names it.

#include <stdexcept>
#include <string>

#include "protocol/types.h"
#include "support/peers.h"

namespace cvagent::test {

// `kind` is the peer's: "webdav", "sftp", "s3" or "ftp". The storage's paths lie below
// `prefix` (for S3 below "/" + `prefix` in the bucket).
inline protocol::Destination PeerDestination(const std::string& kind, const Peer& p,
                                             const std::string& prefix = "store/") {
  protocol::Destination d;
  d.Kind = kind;
  if (kind == "webdav") {
    d.WebDAVURL = p.url;
    d.WebDAVUsername = p.user;
    d.WebDAVPassword = p.password;
    d.WebDAVPathPrefix = prefix;
  } else if (kind == "sftp") {
    d.SFTPHost = p.host;
    d.SFTPPort = p.port;
    d.SFTPUsername = p.user;
    d.SFTPPassword = p.password;
    d.SFTPPathPrefix = prefix;
  } else if (kind == "s3") {
    d.S3Endpoint = p.url;
    d.S3Bucket = p.bucket;
    d.S3AccessKey = p.accessKey;
    d.S3SecretKey = p.secretKey;
    d.S3Region = "us-east-1";
    d.S3PathPrefix = "/" + prefix;
  } else if (kind == "ftp") {
    d.FTPHost = p.host;
    d.FTPPort = p.port;
    d.FTPUsername = p.user;
    d.FTPPassword = p.password;
    d.FTPPathPrefix = prefix;
  } else {
    throw std::invalid_argument("no peer of kind " + kind);
  }
  return d;
}

}  // namespace cvagent::test
