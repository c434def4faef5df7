/*
 * Exercises downloadFileSHA and the file-digest helpers against a local test server whose bodies
 * are all slices of one repeated 64 KiB pattern block. The routes serve a fixed Content-Length
 * (/sized/N), a chunked body with no length (/stream/N), a body cut short (/short), a 404, and, in
 * one test, pinned TLS with a redirect back to plain http. settings.connectMap sends each named
 * host to a loopback server. Each case checks the returned status and what is left at dest: the
 * whole verified file, the untouched old file, or nothing.
 */
#include "selfupdate/verified_download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "kit/temp_home.h"
#include "kit/test_server.h"
#include "kit/tls_certs.h"

namespace tolvo::selfupdate {
namespace {

using testkit::TestServer;

// A body of n bytes made of one repeated block, served with or without a length.
struct Payload {
  int64_t size;
  bool announce = true;
};

// Built once on first use. Every route slices from this same 65536-byte block, so digestOf can
// recompute any served body without storing it.
const std::string& block() {
  static const std::string b = testkit::patternBody(1 << 16);
  return b;
}

// Hashes the first n bytes of an endless repetition of block(): whole blocks first, then a tail.
// For n = 150000 that is two whole blocks (131072 bytes) plus the first 18928 bytes of a third.
std::string digestOf(int64_t n) {
  base::Sha256 h;
  for (int64_t off = 0; off < n; off += static_cast<int64_t>(block().size()))
    h.update(
        std::string_view(block()).substr(0, static_cast<size_t>(std::min<int64_t>(n - off, block().size()))));
  return h.hexDigest();
}

// Writes the bytes the body holds at offset, which is offset modulo the block size, and stops at
// the block's end. For offset 70000 that is pos 4464 and at most 61072 bytes. httplib calls again
// with the advanced offset for the rest. total is unused.
bool provide(int64_t total, size_t offset, size_t length, httplib::DataSink& sink) {
  (void)total;
  size_t pos = offset % block().size();
  size_t n = std::min(length, block().size() - pos);
  return sink.write(block().data() + pos, n);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length in the path is announced up front as Content-Length, and the provider fills the
    // body in pieces.
    server.http().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int64_t n = std::stoll(req.matches[1]);
      res.set_content_provider(
          static_cast<size_t>(n), "application/octet-stream",
          [n](size_t off, size_t len, httplib::DataSink& sink) { return provide(n, off, len, sink); });
    });
    // Chunked route with no announced length. Each call sends up to 64 KiB until off reaches n,
    // then done() ends the stream.
    server.http().Get(R"(/stream/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int64_t n = std::stoll(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [n](size_t off, httplib::DataSink& sink) {
        if (static_cast<int64_t>(off) >= n) {
          sink.done();
          return true;
        }
        // Capping at n - off makes the body exactly n bytes long. provide trims further at a block
        // boundary.
        return provide(n, off, static_cast<size_t>(std::min<int64_t>(n - off, 1 << 16)), sink);
      });
    });
    // Announces more than it sends, then closes.
    server.http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{300'000}, "application/octet-stream",
                               [](size_t off, size_t len, httplib::DataSink& sink) {
                                 // Returning false at 150000 aborts the response, so the client
                                 // receives half of the 300000 bytes announced.
                                 if (off >= 150'000) return false;
                                 return provide(0, off, len, sink);
                               });
    });
    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such build", "text/plain");
    });
    server.start();
    settings.endpoints.domain = "svc.test";
    // Only dl.test:80 is routed here. Tests that use other hosts add their own entries, as the TLS
    // and unreachable-server cases do.
    settings.connectMap = {{"dl.test:80", server.loopback()}};
  }

  base::Status download(const std::string& path, const std::string& sha) {
    return downloadFileSHA("http://dl.test" + path, dest, sha, settings);
  }

  testkit::TempHome home;
  TestServer server;
  subscription::PinnedClientSettings settings;
  // Members are built in declaration order, so home exists before this initializer calls
  // home.file.
  std::string dest = home.file("payload.bin");
};

// The cases bracket the accepted range. 102399 bytes is refused as too small. 102400 is the
// smallest accepted size, with or without a length. kMaxPayloadBytes is accepted, while one byte
// more is refused even though the chunked route never announces a length.
TEST_F(DownloadTest, SizeLimits) {
  struct Case {
    std::string path;
    int64_t bytes;
    const char* error;  // empty: accepted
  } cases[] = {
      {"/sized/102399", 102'399, "файл обновления слишком маленький"},
      {"/sized/102400", 102'400, ""},
      {"/stream/102400", 102'400, ""},
      {"/sized/209715200", kMaxPayloadBytes, ""},
      {"/stream/209715201", kMaxPayloadBytes + 1, "файл обновления превышает 200 МиБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Refused sizes never reach the digest, so any digest will do for them.
    std::string sha = *c.error ? digestOf(1) : digestOf(c.bytes);
    auto s = download(c.path, sha);
    if (*c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_FALSE(base::pathExists(dest));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text();
      // An accepted download must be the full body and match its digest. Removing dest keeps the
      // next case from seeing a leftover file.
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(dest)), c.bytes);
      EXPECT_TRUE(fileMatchesSHA(dest, sha));
      std::filesystem::remove(dest);
    }
  }
}

// A 404, and an announced length of 314572800 (above the cap), are both refused from the response
// head. The existing file therefore keeps its content and its 0640 mode.
TEST_F(DownloadTest, RefusalsBeforeTheBodyLeaveTheOldFile) {
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {"/missing", "ошибка HTTP 404 при проверке обновления"},
      {"/sized/314572800", "файл обновления слишком большой (314572800)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Rewritten each round so every case starts from the same old build.
    home.write("payload.bin", "previous build", 0640);
    auto s = download(c.path, digestOf(1));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(home.read("payload.bin"), "previous build");
    EXPECT_EQ(home.mode("payload.bin"), 0640u);
  }
  // A server that cannot be reached at all is the transport's own failure.
  settings.connectMap["down.test:80"] = "127.0.0.1:" + std::to_string(testkit::unusedLoopbackPort());
  auto down = downloadFileSHA("http://down.test/build", dest, digestOf(1), settings);
  EXPECT_FALSE(down.ok());
  EXPECT_EQ(home.read("payload.bin"), "previous build");
}

TEST_F(DownloadTest, DigestChecks) {
  const int64_t n = 150'000;
  struct Case {
    std::string sha;
    const char* error;
  } cases[] = {
      {" " +
           [] {
             // The expected digest is upper-cased and padded with spaces, so the comparison must
             // ignore case and surrounding blanks.
             std::string s = digestOf(150'000);
             for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
             return s;
           }() +
           " ",
       ""},
      {digestOf(n - 1), "SHA256 не совпал"},
      {"  ", "SHA256 отсутствует в version.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha);
    home.write("payload.bin", "previous build");
    auto s = download("/sized/150000", c.sha);
    // A failed check must leave no file at dest, not even the old build written above. This covers
    // both the digest one byte short and the blank digest.
    if (*c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_FALSE(base::pathExists(dest));
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(std::filesystem::file_size(dest), static_cast<uintmax_t>(n));
    }
  }
}

// The server stops at 150000 of 300000 announced bytes. The partial body must not be kept at dest.
TEST_F(DownloadTest, BrokenBodyLeavesNoFile) {
  auto s = download("/short", digestOf(300'000));
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(base::pathExists(dest));
}

// A redirect down to plain http is followed; the digest decides what the bytes are worth.
TEST_F(DownloadTest, OverPinnedHttpsAndAlongARedirectDownToHttp) {
  // The leaf's only name does not match svc.test, so a successful connection shows the pin set
  // below is what admits it.
  auto leaf = testkit::selfSignedLeaf({.sans = {"DNS:nothing.example"}});
  TestServer tls(leaf);
  tls.http().Get("/app/build.bin", [](const httplib::Request&, httplib::Response& res) {
    // Two blocks make 131072 bytes, the same bytes /sized/131072 serves, so one digest fits both
    // the direct and the redirected download.
    res.set_content(std::string(block()).append(block()), "application/octet-stream");
  });
  tls.http().Get("/app/moved.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://dl.test/sized/131072");
  });
  tls.start();
  settings.endpoints.pins = {leaf.pin};
  settings.connectMap["svc.test:443"] = tls.loopback();
  auto ok = downloadFileSHA("https://svc.test/app/build.bin", dest, digestOf(131'072), settings);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ::unlink(dest.c_str());
  auto down = downloadFileSHA("https://svc.test/app/moved.bin", dest, digestOf(131'072), settings);
  ASSERT_TRUE(down.ok()) << down.error().text();
  // The redirect target on dl.test was fetched exactly once.
  EXPECT_EQ(server.count("/sized/131072"), 1);
  EXPECT_EQ(std::filesystem::file_size(dest), 131'072u);

  // Same redirect with a digest for one byte fewer. The bytes arrive, but the mismatch removes the
  // file, including the one the previous download left.
  auto wrong = downloadFileSHA("https://svc.test/app/moved.bin", dest, digestOf(131'071), settings);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "SHA256 не совпал");
  EXPECT_FALSE(base::pathExists(dest));
}

// fileSHA256 hashes a file's content, and a missing file is an error. fileMatchesSHA ignores case
// and surrounding whitespace in the expected digest. It rejects an empty or wrong digest, a
// directory, a missing path, and a file one byte under 102400 even when given that file's own
// digest.
TEST(FileDigest, MatchesOnlyRealBuilds) {
  testkit::TempHome home;
  std::string big = testkit::patternBody(102'400);
  home.write("build", big);
  home.write("small", big.substr(1));
  std::filesystem::create_directories(home.file("dir"));
  std::string sha = base::sha256Hex(big);
  auto got = fileSHA256(home.file("build"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sha);
  EXPECT_FALSE(fileSHA256(home.file("missing")).ok());

  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(fileMatchesSHA(home.file("build"), " " + upper + "\n"));
  EXPECT_FALSE(fileMatchesSHA(home.file("build"), ""));
  EXPECT_FALSE(fileMatchesSHA(home.file("build"), base::sha256Hex("other")));
  EXPECT_FALSE(fileMatchesSHA(home.file("small"), base::sha256Hex(big.substr(1))));
  EXPECT_FALSE(fileMatchesSHA(home.file("dir"), sha));
  EXPECT_FALSE(fileMatchesSHA(home.file("missing"), sha));
}

}  // namespace
}  // namespace tolvo::selfupdate
