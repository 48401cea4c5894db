/*
 * Checks digests, AES-256 in counter mode, random bytes, hex and Base64 against fixed answers
 * where there are some, and against a second way to the same result elsewhere. Unhex turns the
 * written vectors into raw bytes, and the key built with it serves the AES tests. A hasher takes
 * its input in pieces and gives its digest once. Random output has no fixed answer, so only its
 * form and spread are tested.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace cvagent {
namespace {

// Reads two digits at a time, so "0fa5" gives the bytes 0x0F and 0xA5. An odd last digit is
// dropped without notice, and a pair that starts with no hex digit makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding bit and the 8-byte length, so
  // the padding spills into a second block.
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HasherTest, PiecesGiveTheWholeDigestForEveryKind) {
  struct Case {
    HashKind kind;
    const char* name;
    const char* empty;
    const char* abc;
  };
  const Case cases[] = {
      {HashKind::kSha256, "sha256",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashKind::kMd5, "md5", "d41d8cd98f00b204e9800998ecf8427e",
       "900150983cd24fb0d6963f7d28e17f72"},
      {HashKind::kSha1, "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  // Pieces that straddle block edges (64 bytes) and one far larger than a block.
  std::string big(3 * 1048576 + 7, '\0');
  // Without the shifted term the bytes would repeat every 256; with it the pattern moves on by one
  // every 512 bytes, so lost or swapped blocks change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(HashName(c.kind), c.name);
    EXPECT_EQ(Hasher(c.kind).FinalHex(), c.empty);
    Hasher abc(c.kind);
    abc.Update("a");
    abc.Update("");
    abc.Update("bc");
    EXPECT_EQ(abc.FinalHex(), c.abc);

    Hasher whole(c.kind);
    whole.Update(big);
    Hasher pieces(c.kind);
    // The position moves by the piece just hashed before the step grows: pieces of 1, 4, 13, 40
    // and 121 bytes start at 0, 1, 5, 18 and 58, and the last of these crosses offsets 64 and 128.
    // substr cuts the final piece at the end of the data.
    for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 + 1) {
      pieces.Update(std::string_view(big).substr(at, step));
    }
    const std::string w = whole.Final();
    EXPECT_EQ(w, pieces.Final());
    // Two empty results would also compare equal above, and a spent hasher returns an empty
    // string.
    EXPECT_FALSE(w.empty());
    if (c.kind == HashKind::kSha256) {
      EXPECT_EQ(w, Sha256(big));
    }
  }
}

// The second Final gives an empty string, which equals no real digest, and a move carries the
// spent state along.
TEST(HasherTest, ASpentHasherMatchesNothing) {
  Hasher h(HashKind::kSha256);
  h.Update("abc");
  EXPECT_FALSE(h.Final().empty());
  EXPECT_EQ(h.Final(), "");
  Hasher moved = std::move(h);
  EXPECT_EQ(moved.Final(), "");
}

TEST(HexEncodeTest, LowerAndUpper) {
  // The length is given because the text starts with a zero byte; without it the string would end
  // there and be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4), true), "000FA5FF");
  EXPECT_EQ(HexEncode(""), "");
}

const std::string kNistKey =
    Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

TEST(Aes256CtrTest, NistVectorBothWays) {
  // NIST SP 800-38A, CTR-AES256; the counter carries from the last byte into the one before.
  std::string iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::string plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::string cipher = Unhex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  auto enc = Aes256Ctr(kNistKey, iv, plain);
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_EQ(HexEncode(*enc), HexEncode(cipher));
  // Counter mode XORs the data with a key stream, so the same call with the same key and counter
  // also decrypts.
  auto dec = Aes256Ctr(kNistKey, iv, cipher);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, plain);

  // A length that is not a whole number of blocks uses the start of the key stream.
  auto part = Aes256Ctr(kNistKey, iv, plain.substr(0, 37));
  // 37 bytes are two blocks of 16 and 5 bytes of the third.
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, cipher.substr(0, 37));
  auto empty = Aes256Ctr(kNistKey, iv, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Aes256CtrTest, CounterIsOneBigEndianNumber) {
  // Key streams (encryptions of zeros) where the counter carries over two bytes and where it
  // wraps around from all ones to zero.
  auto carry =
      Aes256Ctr(kNistKey, Unhex("0000000000000000000000000000ffff"), std::string(48, '\0'));
  ASSERT_TRUE(carry.ok());
  EXPECT_EQ(HexEncode(*carry),
            "46c96072f0b633e901ad44b2a8330172"
            "0d6067344bfcd37b4e2f1820a4910a50"
            "56497f033cc422b74885ecf5ec63ee44");
  auto next = Aes256Ctr(kNistKey, Unhex("00000000000000000000000000010000"), std::string(16, '\0'));
  ASSERT_TRUE(next.ok());
  // The second block of the first stream used counter 0xffff + 1, so it must equal a stream that
  // starts at 0x10000.
  EXPECT_EQ(*next, carry->substr(16, 16));

  auto wrap = Aes256Ctr(kNistKey, std::string(16, '\xff'), std::string(32, '\0'));
  ASSERT_TRUE(wrap.ok());
  EXPECT_EQ(HexEncode(*wrap),
            "3b3c2921c85a24de9ac606ce6d1d60cc"
            "e568f68194cf76d6174d4cc04310a854");
}

TEST(Aes256CtrTest, LongInputKeepsCounting) {
  // Far past any internal batch: block 5000 must use counter 5000.
  std::string zeros(5001 * 16 + 5, '\0');
  auto stream = Aes256Ctr(kNistKey, std::string(16, '\0'), zeros);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(stream->size(), zeros.size());
  auto block =
      Aes256Ctr(kNistKey, Unhex("00000000000000000000000000001388"), std::string(16, '\0'));
  ASSERT_TRUE(block.ok());
  // The counter starts at zero, so block n uses counter n, and 0x1388 is 5000.
  EXPECT_EQ(stream->substr(5000 * 16, 16), *block);
  auto back = Aes256Ctr(kNistKey, std::string(16, '\0'), *stream);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, zeros);
}

TEST(Aes256CtrTest, RejectsWrongKeyOrCounterSize) {
  // 16 bytes would be a valid key for AES-128, but here it must be refused, not used with a weaker
  // cipher.
  auto shortKey = Aes256Ctr(std::string(16, 'k'), std::string(16, '\0'), "data");
  ASSERT_FALSE(shortKey.ok());
  EXPECT_NE(shortKey.error().Message().find("32-byte key"), std::string::npos);
  auto shortIv = Aes256Ctr(kNistKey, std::string(8, '\0'), "data");
  ASSERT_FALSE(shortIv.ok());
  EXPECT_NE(shortIv.error().Message().find("16-byte"), std::string::npos);
}

TEST(RandomTest, HexDigitsFromRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string h = randomHex(16);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // A repeat among twenty 128-bit values is too unlikely to fail this by chance.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(randomHex(8).size(), 16u);
  EXPECT_EQ(randomHex(0), "");

  unsigned char buf[64] = {};
  ASSERT_TRUE(RandomBytes(buf, sizeof buf));
  int zeros = 0;
  for (unsigned char c : buf) zeros += c == 0;
  // About one zero in 256 bytes is expected, so 64 bytes rarely hold more than one or two; a
  // buffer left unfilled would count 64.
  EXPECT_LT(zeros, 16);
}

TEST(Base64Test, Rfc4648VectorsInBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, padded] : cases) {
    EXPECT_EQ(Base64StdEncode(plain), padded);
    EXPECT_EQ(Base64UrlEncode(plain, true), padded);
    // With no padding, find returns npos and substr keeps the whole text.
    std::string raw = padded.substr(0, padded.find('='));
    EXPECT_EQ(Base64UrlEncode(plain), raw);
    for (const std::string& text : {padded, raw}) {
      auto d = Base64UrlDecode(text);
      ASSERT_TRUE(d.ok()) << text << ": " << d.error().Message();
      EXPECT_EQ(*d, plain);
    }
  }
  // The two alphabets differ in the last two digits.
  std::string high("\xfb\xef\xff\xff", 4);
  EXPECT_EQ(Base64StdEncode(high), "++///w==");
  EXPECT_EQ(Base64UrlEncode(high), "--___w");
  auto d = Base64UrlDecode("--___w");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, high);
}

TEST(Base64Test, DecodeRejectsBadInput) {
  // The number is the offset the error must name: the first character that is no digit of the URL
  // alphabet, which in the padding cases is the first equals sign, or else the digit left over.
  const std::pair<std::string, std::size_t> cases[] = {
      {"++//", 0},      // standard alphabet
      {"Zm9v!", 4},     // not a base64 digit
      {"Zm9vY", 4},     // one digit left over cannot hold a byte
      {"Zg=", 2},       // incomplete padding
      {"Zm8==", 3},     // too much padding
      {"Zg==Zg", 2},    // data after padding
      {"Zm9v====", 4},  // padding with nothing to pad
  };
  for (const auto& [text, at] : cases) {
    auto r = Base64UrlDecode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(at))
        << text;
  }
}

}  // namespace
}  // namespace cvagent
