// Remote building, obscuring, paths and the plain local copies.

#include "destinations/rclone_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace cvagent::destinations {
namespace {

using protocol::Destination;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// gtest's own regular expressions are too simple on Windows.
MATCHER_P(Matches, re, "matches " + std::string(re)) { return std::regex_match(arg, std::regex(re)); }

// Compared as a whole with the error message in ControlCharactersRefused, so a change of wording
// in newRcloneConfig has to be repeated here.
constexpr const char* kControlText =
    "storage settings contain a line break or another control character - edit the storage in "
    "Corvane";

// The remote's settings as its environment variables give them.
struct ParsedConfig {
  std::string prefix;  // "RCLONE_CONFIG_<REMOTE>_" shared by every variable
  // Option names in lower case with the prefix removed, such as "access_key_id". Looking one up
  // with [] inserts it when missing, so absence is tested with count.
  std::map<std::string, std::string> keys;
};

// Turns the variables back into rclone's option names: it upper-cases the remote's name to form
// the prefix, checks that each variable starts with it, then cuts it off and lower-cases the rest.
// A variable ending in "_NO_CHECK_BUCKET" becomes "no_check_bucket".
ParsedConfig parseEnv(const rcloneConfig& cfg) {
  ParsedConfig out;
  std::string upper = cfg.remoteName;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.prefix = "RCLONE_CONFIG_" + upper + "_";
  for (const auto& [name, value] : cfg.env) {
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(name.rfind(out.prefix, 0), 0u) << name;
    std::string key = name.substr(out.prefix.size());
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.keys[key] = value;
  }
  return out;
}

struct Built {
  rcloneConfig cfg;
  ParsedConfig file;
};

// Builds the settings and parses their variables in one go, so a test can check both the struct
// and what rclone would read. The error text is evaluated just on failure, as gtest skips the
// streamed part when the check holds.
Built build(const Destination& d) {
  auto cfg = newRcloneConfig(d);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return Built{*cfg, parseEnv(*cfg)};
}

// Leaves the region unset, so a test can check that no region variable appears until one is given.
Destination s3(std::string endpoint, std::string prefix) {
  Destination d;
  d.Kind = "s3";
  d.S3Bucket = "b";
  d.S3AccessKey = "AK";
  d.S3SecretKey = "SK/plain";
  d.S3Endpoint = endpoint;
  d.S3PathPrefix = prefix;
  return d;
}

TEST(RcloneConfigTest, S3ProviderKeysAndBasePath) {
  struct Case {
    std::string endpoint, prefix, provider, basePath;
  } cases[] = {
      {"", "/daily/", "AWS", "b/daily"},
      {"https://minio.example:9000", "/", "Other", "b"},
      {"https://acct.r2.cloudflarestorage.com", "", "Cloudflare", "b"},
      {"https://acct.R2.cloudflarestorage.com", "a/b", "Other", "b/a/b"},  // case-sensitive
  };
  // An empty endpoint means AWS, and a lower-case R2 host means Cloudflare. The base path is the
  // bucket plus the prefix without its outer slashes: "b" and "/daily/" give "b/daily", while "/"
  // alone leaves "b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Built b = build(s3(c.endpoint, c.prefix));
    EXPECT_EQ(b.file.keys["provider"], c.provider);
    // Checked before the lookup below, which would itself insert the key and make the count 1.
    EXPECT_EQ(b.file.keys.count("endpoint"), c.endpoint.empty() ? 0u : 1u);
    if (!c.endpoint.empty()) {
      EXPECT_EQ(b.file.keys["endpoint"], c.endpoint);
    }
    EXPECT_EQ(b.file.keys["type"], "s3");
    // The S3 secret is passed as it stands, unlike the sftp and ftp passwords, which are obscured.
    EXPECT_EQ(b.file.keys["secret_access_key"], "SK/plain");
    EXPECT_EQ(b.file.keys["access_key_id"], "AK");
    EXPECT_EQ(b.file.keys["no_check_bucket"], "true");
    EXPECT_EQ(b.file.keys.count("region"), 0u);
    EXPECT_EQ(b.cfg.basePath, c.basePath);
    EXPECT_FALSE(b.cfg.skipCertVerify);
  }
  Destination d = s3("", "");
  d.S3Region = "eu-west-1";
  EXPECT_EQ(build(d).file.keys["region"], "eu-west-1");
}

// The remote's name carries 16 random hex digits, so two builds from the same destination get
// different names and therefore different variables.
TEST(RcloneConfigTest, RemoteNameAndVariableNames) {
  Built a = build(s3("", ""));
  Built b = build(s3("", ""));
  EXPECT_THAT(a.cfg.remoteName, Matches("corvane[0-9a-f]{16}"));
  EXPECT_NE(a.cfg.remoteName, b.cfg.remoteName);
  EXPECT_THAT(a.file.prefix, Matches("RCLONE_CONFIG_CORVANE[0-9A-F]{16}_"));
  // rclone's option names, upper-cased after the remote's name.
  std::vector<std::string> names;
  for (const auto& e : a.cfg.env) names.push_back(e.first.substr(a.file.prefix.size()));
  // Sorted because the order of the variables is not part of what is checked. The region and
  // endpoint are unset here and must add no name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ACCESS_KEY_ID", "NO_CHECK_BUCKET", "PROVIDER",
                                             "SECRET_ACCESS_KEY", "TYPE"}));
}

TEST(RcloneConfigTest, SftpFtpWebdavSmbKeys) {
  Destination sftp;
  sftp.Kind = "sftp";
  sftp.SFTPHost = "h";
  sftp.SFTPPathPrefix = "/srv/backup/";
  Built b = build(sftp);
  EXPECT_EQ(b.file.keys["port"], "22");
  EXPECT_EQ(b.file.keys["user"], "");
  // The 16 IV bytes are 128 bits, which at 6 bits a character take 22 characters of unpadded
  // base64.
  EXPECT_EQ(b.file.keys["pass"].size(), 22u);  // the empty password: the IV alone
  // Sftp keeps the leading slash, because an absolute path on the server differs from one relative
  // to the login folder. Just the trailing slash goes.
  EXPECT_EQ(b.cfg.basePath, "/srv/backup");
  // A port of 0 counts as not set and gives the default, the same as leaving the field alone.
  sftp.SFTPPort = 0;
  EXPECT_EQ(build(sftp).file.keys["port"], "22");
  sftp.SFTPPort = 2222;
  EXPECT_EQ(build(sftp).file.keys["port"], "2222");

  Destination ftp;
  ftp.Kind = "ftp";
  ftp.FTPHost = "f";
  ftp.FTPSkipCertVerify = true;  // without TLS: nothing
  b = build(ftp);
  EXPECT_EQ(b.file.keys["port"], "21");
  EXPECT_EQ(b.file.keys.count("explicit_tls"), 0u);
  EXPECT_EQ(b.file.keys.count("no_check_certificate"), 0u);
  ftp.FTPUseTLS = true;
  ftp.FTPPathPrefix = "up/";
  b = build(ftp);
  EXPECT_EQ(b.file.keys["explicit_tls"], "true");
  EXPECT_EQ(b.file.keys["no_check_certificate"], "true");
  EXPECT_EQ(b.cfg.basePath, "up");
  // For ftp the choice travels as the remote's own no_check_certificate variable, so the general
  // flag stays false.
  EXPECT_FALSE(b.cfg.skipCertVerify);

  Destination dav;
  dav.Kind = "webdav";
  dav.WebDAVURL = "https://dav.example/remote.php";
  dav.WebDAVSkipCertVerify = true;
  dav.WebDAVVendor = "nextcloud";
  b = build(dav);
  // WebDAV does it the other way round: skipCertVerify is set and the remote gets no variable for
  // it.
  EXPECT_TRUE(b.cfg.skipCertVerify);
  EXPECT_EQ(b.file.keys.count("no_check_certificate"), 0u);
  EXPECT_EQ(b.file.keys["vendor"], "nextcloud");
  EXPECT_EQ(b.file.keys["url"], "https://dav.example/remote.php");
  EXPECT_EQ(b.cfg.basePath, "");

  Destination smb;
  smb.Kind = "smb";
  // The server becomes the host, and the share with the folders below it becomes the base path
  // with forward slashes: "backup/db/daily".
  smb.UNCPath = "\\\\srv\\backup\\db\\daily";
  smb.Username = "u";
  smb.Domain = "CORP";
  b = build(smb);
  EXPECT_EQ(b.file.keys["type"], "smb");
  EXPECT_EQ(b.file.keys["host"], "srv");
  EXPECT_EQ(b.file.keys["user"], "u");
  EXPECT_EQ(b.file.keys["domain"], "CORP");
  EXPECT_EQ(b.cfg.basePath, "backup/db/daily");
  // A server without a share leaves nothing to build a base path from, so it is refused.
  smb.UNCPath = "\\\\srv";
  auto bad = newRcloneConfig(smb);
  ASSERT_FALSE(bad.ok());
  // The message quotes the path with its backslashes escaped, so the two in the path appear as
  // four.
  EXPECT_THAT(bad.error().Message(), StartsWith("cannot parse UNC path \"\\\\\\\\srv\""));
}

TEST(RcloneConfigTest, RequiredFields) {
  struct Case {
    std::string kind, text;
  } cases[] = {{"s3", "s3 bucket is not configured for this destination"},
               {"sftp", "sftp host is not configured for this destination"},
               {"ftp", "ftp host is not configured for this destination"},
               {"webdav", "webdav url is not configured for this destination"}};
  for (const auto& c : cases) {
    Destination d;
    d.Kind = c.kind;
    auto r = newRcloneConfig(d);
    // Fatal, because the next line reads the error, which is there just when the call failed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(RcloneConfigTest, ControlCharactersRefused) {
  // Line breaks, a tab, DEL (0x7f) and a low control byte. Each is tried in a user name, an
  // endpoint and an S3 secret, all of which reach rclone's variables unencoded.
  for (const char* bad : {"a\nb", "a\tb", "a\rb", "a\x7f", "a\x01"}) {
    Destination sftp;
    sftp.Kind = "sftp";
    sftp.SFTPHost = "h";
    sftp.SFTPUsername = bad;
    auto r = newRcloneConfig(sftp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), kControlText);
    Destination d = s3(std::string("https://e") + bad, "");
    EXPECT_FALSE(newRcloneConfig(d).ok());
    d = s3("", "");
    d.S3SecretKey = bad;
    EXPECT_FALSE(newRcloneConfig(d).ok());
  }

  // Passwords are only written obscured; non-ASCII text is fine anywhere.
  Destination ok;
  ok.Kind = "ftp";
  // The bytes of UTF-8 text are 0x80 and above. Compared as signed characters they would be
  // negative and look like control characters, so this guards against a check that forgets the
  // cast.
  ok.FTPHost = "h\xd0\xb4";
  ok.FTPUsername = "\xd0\xb0\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd";
  // Allowed although it holds a line break and a tab, because the obscured form is base64 and
  // contains neither.
  ok.FTPPassword = "line\nbreak\ttab";
  Built b = build(ok);
  EXPECT_EQ(b.file.keys["user"], "\xd0\xb0\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd");
  EXPECT_EQ(b.file.keys["pass"].find('\n'), std::string::npos);
}

// What earlier versions left in the temporary folder: configuration files with credentials.
TEST(RcloneConfigTest, LeftoverConfigFilesAreRemoved) {
  test::TempDir tmp;
  for (const char* name : {"corvane_rclone_cfg_123.conf", "corvane_rclone_cfg_4294967295.conf"}) {
    tmp.WriteFile(name, "[corvane0]\npass = x\n");
  }
  // Look-alikes and anything else stay.
  for (const char* name : {"corvane_rclone_cfg_.conf", "corvane_rclone_cfg_12a.conf",
                           "corvane_rclone_cfg_1.conf.bak", "rclone.conf", "corvane_err_1.log"}) {
    tmp.WriteFile(name, "keep");
  }
  // The name fits, but a folder must stay, as does the matching file below "sub", since the
  // clean-up looks at the top level alone.
  std::filesystem::create_directories(FsPath(tmp.Sub("corvane_rclone_cfg_7.conf")));
  tmp.WriteFile(paths::Join("sub", "corvane_rclone_cfg_9.conf"), "not at the top");

  // The result is the number of files removed: the two whose names have nothing but digits between
  // the prefix and ".conf".
  EXPECT_EQ(removeLeftoverRcloneConfigs(tmp.path()), 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(tmp.path()))) {
    left.push_back(PathText(e.path().filename()));
  }
  // directory_iterator gives entries in no fixed order, so they are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{
                "corvane_err_1.log", "corvane_rclone_cfg_.conf", "corvane_rclone_cfg_1.conf.bak",
                "corvane_rclone_cfg_12a.conf", "corvane_rclone_cfg_7.conf", "rclone.conf", "sub"}));
  // A folder that does not exist counts as nothing to remove, not as a failure.
  EXPECT_EQ(removeLeftoverRcloneConfigs(tmp.Sub("missing")), 0);
}

// The obscured form is the 16-byte IV followed by the encrypted text, as URL-safe base64 without
// padding. Passing the IV in makes the result repeatable.
TEST(RcloneObscureTest, FormatWithKnownIV) {
  const std::string iv(16, '\0');
  auto empty = rcloneObscureWithIV("", iv);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "AAAAAAAAAAAAAAAAAAAAAA");
  auto text = rcloneObscureWithIV("potato", iv);
  ASSERT_TRUE(text.ok());
  auto raw = Base64UrlDecode(*text);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size(), 16u + 6u);
  EXPECT_EQ(raw->substr(0, 16), iv);
  // Counter mode: decrypting is encrypting again under the same key and IV.
  auto again = rcloneObscureWithIV(raw->substr(16), iv);
  auto back = Base64UrlDecode(*again);
  EXPECT_EQ(back->substr(16), "potato");
  // The 22 bytes leave one over after groups of three, so padded base64 would end in two "="
  // signs.
  EXPECT_EQ(text->find('='), std::string::npos);
  EXPECT_FALSE(rcloneObscureWithIV("x", "short").ok());

  auto a = rcloneObscure("same");
  auto b = rcloneObscure("same");
  // Each call draws a new IV, so equal passwords give different texts and must not be compared in
  // obscured form.
  EXPECT_NE(*a, *b);
}

TEST(RcloneTargetTest, JoinsBasePathAndSubPath) {
  rcloneConfig c;
  c.remoteName = "corvane0123456789abcdef";
  c.basePath = "backups/db";
  EXPECT_EQ(c.target("/x/y.7z"), "corvane0123456789abcdef:backups/db/x/y.7z");
  EXPECT_EQ(c.target(""), "corvane0123456789abcdef:backups/db");
  // One leading slash is dropped and one is put in as the separator, so the second slash of "//x"
  // survives.
  EXPECT_EQ(c.target("//x"), "corvane0123456789abcdef:backups/db//x");
  // Backslashes are left alone, so callers have to pass forward slashes where they mean folders.
  EXPECT_EQ(c.target("a\\b"), "corvane0123456789abcdef:backups/db/a\\b");
  // With an empty base path no separator is added, as "remote:/x" could mean an absolute path to
  // rclone.
  c.basePath = "";
  EXPECT_EQ(c.target("/x"), "corvane0123456789abcdef:x");
  EXPECT_EQ(c.target(""), "corvane0123456789abcdef:");
}

// A path below the destination's root becomes relative to it, and other paths come back unchanged.
// The flavour is an argument, so both sets of rules are tested on whichever platform runs this.
TEST(RcloneNormalizeTest, WindowsAndPosixFlavours) {
  Destination d;
  d.Kind = "local";
  d.UNCPath = "D:\\Backups";
  using paths::Flavor;
  EXPECT_EQ(normalizeRemoteSubPath("D:\\Backups\\db\\x.7z", d, Flavor::kWindows), "db\\x.7z");
  // Windows paths are compared without regard to case, yet the remainder keeps the case it was
  // given in.
  EXPECT_EQ(normalizeRemoteSubPath("d:\\backups\\DB\\x.7z", d, Flavor::kWindows), "DB\\x.7z");
  EXPECT_EQ(normalizeRemoteSubPath("db\\x.7z", d, Flavor::kWindows), "db\\x.7z");
  EXPECT_EQ(normalizeRemoteSubPath("E:\\Other\\x.7z", d, Flavor::kWindows), "E:\\Other\\x.7z");
  // The root has to end at a separator: "D:\Backups" is a prefix of "D:\Backups2" as text, but not
  // its parent folder.
  EXPECT_EQ(normalizeRemoteSubPath("D:\\Backups2\\x.7z", d, Flavor::kWindows),
            "D:\\Backups2\\x.7z");
  d.UNCPath = "\\\\srv\\share\\sub";
  EXPECT_EQ(normalizeRemoteSubPath("\\\\SRV\\share\\sub\\a\\b.7z", d, Flavor::kWindows),
            "a\\b.7z");
  // A name that merely starts with two dots is still inside.
  EXPECT_EQ(normalizeRemoteSubPath("\\\\srv\\share\\sub\\..x", d, Flavor::kWindows), "..x");

  d.UNCPath = "/srv/backups";
  EXPECT_EQ(normalizeRemoteSubPath("/srv/backups/db/x.7z", d, Flavor::kPosix), "db/x.7z");
  // Posix paths are case-sensitive, so "/srv/Backups" lies outside "/srv/backups".
  EXPECT_EQ(normalizeRemoteSubPath("/srv/Backups/db/x.7z", d, Flavor::kPosix),
            "/srv/Backups/db/x.7z");
  EXPECT_EQ(normalizeRemoteSubPath("/elsewhere/x.7z", d, Flavor::kPosix), "/elsewhere/x.7z");
  EXPECT_EQ(normalizeRemoteSubPath("db/x.7z", d, Flavor::kPosix), "db/x.7z");
  // Without a root there is nothing to cut off, so even an absolute path is returned as it is.
  d.UNCPath = "";
  EXPECT_EQ(normalizeRemoteSubPath("/x/y.7z", d, Flavor::kPosix), "/x/y.7z");
}

TEST(RcloneNotFoundTest, Classification) {
  EXPECT_EQ(rcloneFailureKind(3, "ERROR : x: error listing"), ErrorKind::kNotFound);
  // Exit codes 3 and 4 decide on their own, as this text has none of the phrases looked for. With
  // exit code 1 the text decides, in upper or lower case.
  EXPECT_EQ(rcloneFailureKind(4, "ERROR : x: not there"), ErrorKind::kNotFound);
  for (const char* t : {"ERROR: Directory Not Found", "file does not exist",
                        "stat x: No such file or directory", "no such directory",
                        "not found: 404", "HTTP 404 Not Found", "Object not found"}) {
    EXPECT_EQ(rcloneFailureKind(1, t), ErrorKind::kNotFound) << t;
  }
  // A bare "404" may be part of a name or a size, and "directory exists" shares just one word with
  // the real phrases, so neither may count as missing.
  for (const char* t : {"permission denied", "404", "directory exists", "timed out"}) {
    EXPECT_EQ(rcloneFailureKind(1, t), ErrorKind::kOther) << t;
  }
  // The kind travels through wrapping, and the text alone never makes one.
  const Error missing("gone", ErrorKind::kNotFound);
  EXPECT_TRUE(Wrap("purge days/incoming", missing).Is(ErrorKind::kNotFound));
  EXPECT_FALSE(Error("directory not found").Is(ErrorKind::kNotFound));
}

TEST(RcloneSizeParseTest, Output) {
  // A total beyond 32 bits must come through whole.
  EXPECT_EQ(*parseRcloneSize("{\"count\":3,\"bytes\":123456789012,\"sizeless\":0}\n"),
            123456789012);
  // A missing "bytes" reads as 0, whereas one of the wrong type is an error, as the cases below
  // show.
  EXPECT_EQ(*parseRcloneSize("{\"count\":0}"), 0);
  for (const char* bad : {"not json", "[1]", "{\"bytes\":\"x\"}", ""}) {
    auto r = parseRcloneSize(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("parse rclone size output: "));
  }
}

TEST(LocalCopyTest, FileCopyStreamsAndCreatesFolders) {
  test::TempDir dir;
  std::string content;
  // The odd 17 bytes leave a partial last block for any power-of-two buffer larger than one byte.
  // As 31 is odd, i * 31 passes through all 256 byte values, zero included, so a copy that treated
  // the data as text would show up.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content.push_back(static_cast<char>(i * 31));
  const std::string src = dir.WriteFile("src.bin", content);
  const std::string dst = dir.Sub(paths::Join("a", "b", "dst.bin"));
  ASSERT_TRUE(copyFileWithError(src, dst).ok());
  EXPECT_EQ(test::ReadFileText(dst), content);
  // An existing, longer target is truncated.
  dir.WriteFile("short.bin", "xy");
  ASSERT_TRUE(copyFileWithError(dir.Sub("short.bin"), dst).ok());
  EXPECT_EQ(test::ReadFileText(dst), "xy");

  auto missing = copyFileWithError(dir.Sub("nope"), dir.Sub("out"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), StartsWith("open source file: "));
  EXPECT_THAT(missing.error().Message(), HasSubstr(dir.Sub("nope")));

  // The target's folder cannot be made below a file.
  auto blocked = copyFileWithError(src, dir.Sub(paths::Join("src.bin", "x", "y")));
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error().Message(), StartsWith("create destination directory: "));

  // "a" is the folder made by the first copy above. Its parent exists, so the failure comes from
  // opening the target and not from creating folders.
  auto isDir = copyFileWithError(src, dir.Sub("a"));
  ASSERT_FALSE(isDir.ok());
  EXPECT_THAT(isDir.error().Message(), StartsWith("create destination file: "));
}

TEST(LocalCopyTest, DirCopyKeepsTree) {
  test::TempDir dir;
  dir.WriteFile(paths::Join("src", "top.txt"), "top");
  dir.WriteFile(paths::Join("src", "d1", "inner.txt"), "inner");
  dir.WriteFile(paths::Join({"src", "d1", "d2", "deep.txt"}, paths::Native()), "deep");
  // A folder without files has to be copied for its own sake, since no file inside it would cause
  // it to be created.
  std::filesystem::create_directories(FsPath(dir.Sub(paths::Join("src", "empty"))));
  ASSERT_TRUE(copyDirWithError(dir.Sub("src"), dir.Sub("out")).ok());
  EXPECT_EQ(test::ReadFileText(dir.Sub(paths::Join("out", "top.txt"))), "top");
  EXPECT_EQ(test::ReadFileText(dir.Sub(paths::Join("out", "d1", "inner.txt"))), "inner");
  EXPECT_EQ(test::ReadFileText(dir.Sub(paths::Join({"out", "d1", "d2", "deep.txt"}, paths::Native()))), "deep");
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(dir.Sub(paths::Join("out", "empty")))));

  auto missing = copyDirWithError(dir.Sub("nope"), dir.Sub("out2"));
  ASSERT_FALSE(missing.ok());
  // The source is checked before anything is created, so a failed copy leaves no empty target
  // folder behind.
  EXPECT_FALSE(PathExists(dir.Sub("out2")));
}

}  // namespace
}  // namespace cvagent::destinations
