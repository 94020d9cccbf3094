// The CGI program's checks: who may ask and write, what a body may hold,
// and the token with its hash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "test_util.h"
#include "web/cgi/cgi.h"

namespace {

// ---- the request checks ----

CgiRequest good_post() {
  return {"POST",
          "/settings",
          nullptr,
          "application/json",
          "40",
          "admin",
          "192.168.1.1:8080",
          "http://192.168.1.1:8080",
          "http://192.168.1.1:8080/index.html",
          "same-origin"};
}

struct RequestCase {
  const char* what;
  CgiRequest request;
  int status;
  const char* field;  // null: none
  const char* allow;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.what; }

// One variable of the request set to another value (null: not set).
struct Change {
  const char* CgiRequest::*variable;
  const char* value;
};

RequestCase post_case(const char* what, int status, const char* field,
                      std::initializer_list<Change> changes = {}) {
  CgiRequest request = good_post();
  for (const Change& change : changes) request.*change.variable = change.value;
  return {what, request, status, field, nullptr};
}

RequestCase get_case(const char* what, const char* method, const char* path, const char* user,
                     int status, const char* allow = nullptr) {
  return {what,
          {method, path, nullptr, nullptr, nullptr, user, "r", nullptr, nullptr, nullptr},
          status,
          nullptr,
          allow};
}

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AreAnsweredOrRefusedAsTheyMayBe) {
  Route route = Route::None;
  long length = 0;
  const Refusal refusal = check_request(GetParam().request, route, length);
  EXPECT_EQ(refusal.status, GetParam().status) << (refusal.error ? refusal.error : "");
  if (GetParam().field) {
    ASSERT_NE(refusal.field, nullptr);
    EXPECT_STREQ(refusal.field, GetParam().field);
  } else {
    EXPECT_EQ(refusal.field, nullptr);
  }
  if (GetParam().allow) {
    ASSERT_NE(refusal.allow, nullptr);
    EXPECT_STREQ(refusal.allow, GetParam().allow);
  }
  if (refusal.status != 0) {
    EXPECT_NE(refusal.error, nullptr);
  }
}

using R = CgiRequest;

INSTANTIATE_TEST_SUITE_P(
    Authentication, Requests,
    ::testing::Values(get_case("reading needs a user", "GET", "/status", nullptr, 401),
                      get_case("an empty user is none", "GET", "/status", "", 401),
                      get_case("even an unknown route", "GET", "/nothing", nullptr, 401),
                      post_case("writing needs a user", 401, nullptr, {{&R::remote_user, nullptr}}),
                      get_case("each reading route", "GET", "/status", "a", 0),
                      get_case("modes", "GET", "/modes", "a", 0),
                      get_case("token", "GET", "/token", "a", 0),
                      get_case("preview", "GET", "/preview", "a", 0)));

INSTANTIATE_TEST_SUITE_P(
    RoutesAndMethods, Requests,
    ::testing::Values(get_case("an unknown route", "GET", "/nothing", "a", 404),
                      get_case("no route", "GET", nullptr, "a", 404),
                      get_case("a route with more after it", "GET", "/status/x", "a", 404),
                      get_case("a route in another case", "GET", "/STATUS", "a", 404),
                      get_case("reading by POST", "POST", "/status", "a", 405, "GET"),
                      get_case("HEAD", "HEAD", "/modes", "a", 405, "GET"),
                      get_case("no method", nullptr, "/modes", "a", 405, "GET"),
                      get_case("writing by GET", "GET", "/settings", "a", 405, "POST"),
                      get_case("writing by PUT", "PUT", "/settings", "a", 405, "POST"),
                      post_case("a good write", 0, nullptr)));

// clang-format off
INSTANTIATE_TEST_SUITE_P(Origin, Requests, ::testing::Values(
    post_case("neither Origin nor Referer (busybox httpd passes neither)", 0, nullptr,
              {{&R::origin, nullptr}, {&R::referer, nullptr}}),
    post_case("another site", 403, "Origin", {{&R::origin, "http://evil.example"}}),
    post_case("another port", 403, "Origin", {{&R::origin, "http://192.168.1.1:8081"}}),
    post_case("no port", 403, "Origin", {{&R::origin, "http://192.168.1.1"}}),
    post_case("an opaque origin", 403, "Origin", {{&R::origin, "null"}}),
    post_case("the host as a user part", 403, "Origin",
              {{&R::origin, "http://192.168.1.1:8080@evil.example"}}),
    post_case("the host as a prefix", 403, "Origin", {{&R::origin, "http://192.168.1.1:80800"}}),
    post_case("no Host to compare with", 403, "Origin", {{&R::host, nullptr}}),
    post_case("the host in another case", 0, nullptr,
              {{&R::host, "Router.Lan"}, {&R::origin, "https://router.lan"}, {&R::referer, nullptr}}),
    post_case("a Referer from another site", 403, "Referer",
              {{&R::referer, "http://evil.example/192.168.1.1:8080"}}),
    post_case("a Referer alone, from here", 0, nullptr,
              {{&R::origin, nullptr}, {&R::referer, "http://192.168.1.1:8080?x"}})));

// What the browser says of where a request comes from: only the page itself
// may write, whatever Origin says.
INSTANTIATE_TEST_SUITE_P(FetchSite, Requests, ::testing::Values(
    post_case("not told (an older browser, or no browser)", 0, nullptr,
              {{&R::fetch_site, nullptr}}),
    post_case("another port of the same host", 403, "Sec-Fetch-Site",
              {{&R::fetch_site, "same-site"}}),
    post_case("another site", 403, "Sec-Fetch-Site", {{&R::fetch_site, "cross-site"}}),
    post_case("typed or bookmarked", 403, "Sec-Fetch-Site", {{&R::fetch_site, "none"}}),
    post_case("in another case", 403, "Sec-Fetch-Site", {{&R::fetch_site, "Same-Origin"}}),
    post_case("as a prefix", 403, "Sec-Fetch-Site", {{&R::fetch_site, "same-origin-x"}})));

INSTANTIATE_TEST_SUITE_P(ContentType, Requests, ::testing::Values(
    post_case("with a charset", 0, nullptr,
              {{&R::content_type, "application/json; charset=utf-8"}}),
    post_case("in capitals", 0, nullptr, {{&R::content_type, "Application/JSON"}}),
    post_case("a form's", 403, "Content-Type",
              {{&R::content_type, "application/x-www-form-urlencoded"}}),
    post_case("text", 403, "Content-Type", {{&R::content_type, "text/plain"}}),
    post_case("a longer name", 403, "Content-Type", {{&R::content_type, "application/jsonp"}}),
    post_case("none", 403, "Content-Type", {{&R::content_type, nullptr}})));

INSTANTIATE_TEST_SUITE_P(Size, Requests, ::testing::Values(
    post_case("1024 bytes", 0, nullptr, {{&R::content_length, "1024"}}),
    post_case("1025 bytes", 413, "body", {{&R::content_length, "1025"}}),
    post_case("more than a long holds", 413, "body",
              {{&R::content_length, "99999999999999999999999"}}),
    post_case("negative", 400, "Content-Length", {{&R::content_length, "-1"}}),
    post_case("not a number", 400, "Content-Length", {{&R::content_length, "12a"}}),
    post_case("not told", 0, nullptr, {{&R::content_length, nullptr}})));
// clang-format on

TEST(RequestSize, IsToldToTheReader) {
  Route route = Route::None;
  long length = 0;
  CgiRequest request = good_post();
  ASSERT_EQ(check_request(request, route, length).status, 0);
  EXPECT_EQ(route, Route::Settings);
  EXPECT_EQ(length, 40);
  request.content_length = nullptr;
  ASSERT_EQ(check_request(request, route, length).status, 0);
  EXPECT_EQ(length, body_length_unknown);
}

TEST(PreviewQuery, TakesOneModeFrom0To17) {
  for (const auto& [query, mode] : {std::pair{"mode=0", 0U},
                                    {"mode=17", 17U},
                                    {"mode=11", 11U},
                                    {"_=1733&mode=13", 13U},
                                    {"mode=3&_=1", 3U}}) {
    std::uint32_t got = 99;
    EXPECT_EQ(parse_preview_query(query, got).status, 0) << query;
    EXPECT_EQ(got, mode) << query;
  }
  for (const char* query :
       {"", "mode=", "mode", "mode=18", "mode=-1", "mode=+1", "mode= 1", "mode=1.0", "mode=1e1",
        "mode=11abc", "mode=1&mode=2", "mode=0x1", "mode=4294967307", "x=1",
        // A leading zero, as the body refuses it.
        "mode=017", "mode=00", "mode=00000000000000000000017", "_=1&mode=01"}) {
    std::uint32_t got = 0;
    const Refusal refusal = parse_preview_query(query, got);
    EXPECT_EQ(refusal.status, 400) << query;
    EXPECT_STREQ(refusal.field, "mode") << query;
  }
  std::uint32_t got = 0;
  EXPECT_EQ(parse_preview_query(nullptr, got).status, 400);
}

// ---- the body of a write ----

struct BodyCase {
  std::string body;
  int status;
  const char* field;
};

// The body with its control characters shown as \xNN.
void PrintTo(const BodyCase& c, std::ostream* out) {
  for (const char ch : c.body) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr const char digits[] = "0123456789abcdef";
      *out << "\\x" << digits[byte >> 4] << digits[byte & 15];
    } else {
      *out << ch;
    }
  }
}

class Bodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, AreTakenOrRefusedNamingTheField) {
  SettingsBody body{};
  const Refusal refusal = parse_settings_body(GetParam().body.data(), GetParam().body.size(), body);
  EXPECT_EQ(refusal.status, GetParam().status) << (refusal.error ? refusal.error : "");
  if (GetParam().field) {
    ASSERT_NE(refusal.field, nullptr);
    EXPECT_STREQ(refusal.field, GetParam().field);
  } else {
    EXPECT_EQ(refusal.field, nullptr) << refusal.field;
  }
}

std::string with_led1(const std::string& value) {
  return R"({"led1":)" + value + R"(,"led2":2,"token":"t"})";
}

INSTANTIATE_TEST_SUITE_P(
    Values, Bodies,
    ::testing::Values(
        BodyCase{with_led1("0"), 0, nullptr}, BodyCase{with_led1("17"), 0, nullptr},
        BodyCase{with_led1("-1"), 400, "led1"}, BodyCase{with_led1("-0"), 400, "led1"},
        BodyCase{with_led1("1.5"), 400, "led1"}, BodyCase{with_led1("1.0"), 400, "led1"},
        BodyCase{with_led1("1e1"), 400, "led1"}, BodyCase{with_led1("1E0"), 400, "led1"},
        BodyCase{with_led1("18"), 400, "led1"}, BodyCase{with_led1("4294967296"), 400, "led1"},
        BodyCase{with_led1("4294967307"), 400, "led1"}, BodyCase{with_led1("01"), 400, "led1"},
        BodyCase{with_led1(R"("11")"), 400, "led1"}, BodyCase{with_led1(R"("1\n1")"), 400, "led1"},
        BodyCase{with_led1("true"), 400, "led1"}, BodyCase{with_led1("null"), 400, "led1"},
        BodyCase{R"({"led1":1,"led2":-3,"token":"t"})", 400, "led2"},
        BodyCase{R"({"led1":1,"led2":2,"token":7})", 400, "token"},
        BodyCase{R"({"led1":1,"led2":2,"token":"a\nb"})", 400, "token"},
        BodyCase{R"({"led1":1,"led2":2,"token":"a\u0007b"})", 400, "token"},
        BodyCase{R"({"led1":1,"led2":2,"token":"a\u009bb"})", 400, "token"},
        BodyCase{"{\"led1\":1,\"led2\":2,\"token\":\"a\x7f\"}", 400, "token"}));

INSTANTIATE_TEST_SUITE_P(
    Keys, Bodies,
    ::testing::Values(BodyCase{R"({"led2":2,"token":"t"})", 400, "led1"},
                      BodyCase{R"({"led1":2,"token":"t"})", 400, "led2"},
                      BodyCase{R"({"led1":1,"led2":2})", 403, "token"},
                      BodyCase{R"({"led1":1,"led2":2,"led3":3,"token":"t"})", 400, "led3"},
                      BodyCase{R"({"LED1":1,"led2":2,"token":"t"})", 400, "LED1"},
                      BodyCase{R"({"led1":1,"led1":1,"led2":2,"token":"t"})", 400, "led1"},
                      BodyCase{R"({"token":"t","led2":2,"led1":1,"token":"t"})", 400, "token"},
                      BodyCase{R"({"led\u0031":1,"led2":2,"token":"t"})", 0, nullptr},
                      BodyCase{R"({"led1\u0000":1,"led2":2,"token":"t"})", 400, R"(led1\u0000)"},
                      BodyCase{R"({"led2":13,"token":"t","led1":11})", 0, nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, Bodies,
    ::testing::Values(
        BodyCase{" \r\n\t{ \"led1\" : 1 ,\n\"led2\":2,\"token\":\"t\" } \n", 0, nullptr},
        BodyCase{"", 400, nullptr}, BodyCase{"{}", 400, "led1"}, BodyCase{"[1,2]", 400, nullptr},
        BodyCase{R"({"led1":1,)", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"t"}})", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"t"} x)", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"t",})", 400, nullptr},
        BodyCase{R"({'led1':1,"led2":2,"token":"t"})", 400, nullptr},
        BodyCase{R"({"led1" 1,"led2":2,"token":"t"})", 400, nullptr},
        BodyCase{R"({"led1":1 "led2":2,"token":"t"})", 400, nullptr},
        BodyCase{R"({"led1":[1],"led2":2,"token":"t"})", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"t)", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"\x"})", 400, nullptr},
        BodyCase{R"({"led1":1,"led2":2,"token":"\u12"})", 400, nullptr},
        BodyCase{"{\"led1\":1,\"led2\":2,\"token\":\"a\nb\"}", 400, "token"},
        BodyCase{"{\"led1\":\"1\n7\",\"led2\":2,\"token\":\"t\"}", 400, "led1"},
        BodyCase{std::string("{\"led1\":1,\"led2\":2,\"token\":\"t\"}\0", 32), 400, nullptr}));

// An unknown name goes back escaped, so that it cannot pass for a field's.
TEST(Body, NamesAnUnknownFieldEscaped) {
  for (const auto& [key, shown] : {
           std::pair{R"(led1\u0000)", R"(led1\u0000)"},
           {R"(led1\\u0000)", R"(led1\\u0000)"},
           {R"(led1\t)", R"(led1\t)"},
           {"led1\t", R"(led1\t)"},
           {R"(le\"d1)", R"(le\"d1)"},
           {R"(\u001b[2J)", R"(\u001b[2J)"},
           {R"(led\u00e9)", R"(led\u00e9)"},
           {"l\xc3\xa9"
            "d",
            R"(l\xc3\xa9d)"},
           {R"(\u0041\/)", "A/"},
           {"led3", "led3"},
           {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345..."},
       }) {
    const std::string text = std::string(R"({")") + key + R"(":1,"led2":2,"token":"t"})";
    SettingsBody body{};
    const Refusal refusal = parse_settings_body(text.data(), text.size(), body);
    EXPECT_EQ(refusal.status, 400) << key;
    ASSERT_NE(refusal.field, nullptr) << key;
    EXPECT_STREQ(refusal.field, shown) << key;
    EXPECT_EQ(std::string(refusal.error), std::string("unknown field \"") + shown + "\"") << key;
  }
}

TEST(Body, GivesTheModesAndTheToken) {
  const std::string text = R"({"led1":11,"led2":13,"token":"0123abc"})";
  SettingsBody body{};
  ASSERT_EQ(parse_settings_body(text.data(), text.size(), body).status, 0);
  EXPECT_EQ(body.led1, 11U);
  EXPECT_EQ(body.led2, 13U);
  EXPECT_STREQ(body.token.data(), "0123abc");
  EXPECT_TRUE(body.token_fits);
  const std::string long_token = R"({"led1":1,"led2":2,"token":")" + std::string(65, 'a') + "\"}";
  ASSERT_EQ(parse_settings_body(long_token.data(), long_token.size(), body).status, 0);
  EXPECT_FALSE(body.token_fits);
}

// ---- SHA-256 and HMAC, against published vectors ----

std::string hex(const Digest& digest) {
  std::string out;
  for (const std::uint8_t byte : digest) {
    constexpr const char digits[] = "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  Sha256 hash{};
  sha256_start(hash);
  sha256_add(hash, text.data(), text.size());
  return hex(sha256_finish(hash));
}

// FIPS 180-2 appendix B and the NIST examples.
TEST(Sha256, MatchesTheStandardsVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnop"
                       "jklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 55, 56 and 64 bytes: the padding's edges.
  EXPECT_EQ(sha256_hex(std::string(55, 'a')),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256_hex(std::string(56, 'a')),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(sha256_hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

std::string hmac_hex(const std::string& key, const std::string& data) {
  return hex(hmac_sha256(key.data(), key.size(), data.data(), data.size()));
}

// RFC 4231, test cases 1, 2, 3, 6 and 7.
TEST(HmacSha256, MatchesRfc4231) {
  EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_hex(std::string(20, '\xaa'), std::string(50, '\xdd')),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
  EXPECT_EQ(
      hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_hex(std::string(131, '\xaa'),
                     "This is a test using a larger than block-size key and a larger than "
                     "block-size data. The key needs to be hashed before being used by the HMAC "
                     "algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

// ---- the token ----

int count_files(const std::string& path) {
  int count = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

class Token : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = web_key_path;
    path_ = dir_ / "web.key";
    web_key_path = path_.c_str();
  }
  void TearDown() override { web_key_path = saved_; }

  int token(const char* user, TokenText& out) {
    const char* why = nullptr;
    const int result = token_for(user, out, why);
    why_ = why ? why : "";
    return result;
  }

  TempDir dir_;
  std::string path_;
  const char* saved_ = nullptr;
  std::string why_;
};

TEST_F(Token, IsTheUsersHmacUnderASecretMadeOnFirstUse) {
  TokenText first{};
  ASSERT_EQ(token("admin", first), 0) << why_;
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, geteuid());
  const std::string key = read_file(path_);
  ASSERT_EQ(key.size(), web_key_size);
  EXPECT_EQ(first.data(), hmac_hex(key, "admin"));
  TokenText again{};
  ASSERT_EQ(token("admin", again), 0);
  EXPECT_STREQ(again.data(), first.data());
  TokenText other{};
  ASSERT_EQ(token("guest", other), 0);
  EXPECT_STRNE(other.data(), first.data());
  // No temporary file is left beside it.
  EXPECT_EQ(count_files(dir_.path()), 1);
}

TEST_F(Token, IsNotMadeFromASecretAnyoneElseCouldHaveWritten) {
  TokenText token_text{};
  const std::string key(web_key_size, 'k');
  write_file(dir_ / "real", key);
  ASSERT_EQ(chmod((dir_ / "real").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ / "real").c_str(), path_.c_str()), 0);
  EXPECT_EQ(token("admin", token_text), -1);
  EXPECT_NE(why_.find("symbolic link"), std::string::npos) << why_;
  ASSERT_EQ(unlink(path_.c_str()), 0);

  ASSERT_EQ(link((dir_ / "real").c_str(), path_.c_str()), 0);
  EXPECT_EQ(token("admin", token_text), -1) << "a second name";
  ASSERT_EQ(unlink((dir_ / "real").c_str()), 0);
  ASSERT_EQ(token("admin", token_text), 0) << why_;

  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  EXPECT_EQ(token("admin", token_text), -1) << "readable by its group";
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path_.c_str(), 1234, 1234), 0);
    EXPECT_EQ(token("admin", token_text), -1) << "another user's";
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
  }

  write_file(path_, "short");
  EXPECT_EQ(token("admin", token_text), -1) << "not a key";

  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(token("admin", token_text), -1) << "a FIFO";
}

// A request killed while it made the secret left its new file: the next
// one that reads the secret removes it, and nothing that is not ours.
TEST_F(Token, RemovesTheNewSecretAKilledRequestLeft) {
  const std::string outside_target = dir_ / "target";
  write_file(outside_target, "not ours");
  struct Leftover {
    const char* name;
    bool stale;
  };
  const Leftover leftovers[] = {
      {"web.key.a1B2c3", true},   {"web.key.ZZZZZZ", true},  {"web.key.a1B2c", false},
      {"web.key.a1B2c3d", false}, {"web.key.a1-2c3", false}, {"web.keyXa1B2c3", false},
      {"other.a1B2c3", false},
  };
  for (const Leftover& l : leftovers) write_file(dir_ / l.name, "half a key");
  ASSERT_EQ(symlink(outside_target.c_str(), (dir_ / "web.key.link00").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "web.key.dir000").c_str(), 0700), 0);
  if (geteuid() == 0) {
    write_file(dir_ / "web.key.theirs", "another user's");
    ASSERT_EQ(chown((dir_ / "web.key.theirs").c_str(), 1234, 1234), 0);
  }
  TokenText text{};
  ASSERT_EQ(token("admin", text), 0) << why_;
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(access((dir_ / l.name).c_str(), F_OK) == 0, !l.stale) << l.name;
  }
  struct stat st {};
  EXPECT_EQ(lstat((dir_ / "web.key.link00").c_str(), &st), 0) << "a link is not ours to remove";
  EXPECT_EQ(read_file(outside_target), "not ours");
  EXPECT_EQ(lstat((dir_ / "web.key.dir000").c_str(), &st), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(lstat((dir_ / "web.key.theirs").c_str(), &st), 0);
  }
  EXPECT_EQ(read_file(path_).size(), web_key_size);
}

TEST(TokenCompare, IsEqualOnlyForTheSameText) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "xbc"));
  EXPECT_FALSE(same_token("abc", "abcd"));
  EXPECT_FALSE(same_token("", "a"));
}

}  // namespace
