#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/encoding.hpp"
#include "log_capture.hpp"
#include "proxy/routes/credential.hpp"
#include "proxy/routes/phantom.hpp"

namespace quorvin::proxy {
namespace {

namespace fs = std::filesystem;
using policy::InjectMode;
using Outcome = ResolvedCredential::Outcome;

// A temporary directory and environment variables that are removed again after each test.
class Credentials : public testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that data() gives.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "quorvin-credential-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Only names set through env() are removed, which leaves the rest of the process environment
    // unchanged between tests.
    fs::remove_all(dir_);
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  // The final argument 1 overwrites any value left by an earlier call.
  void env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the full expression, so the file is
    // complete before its path is returned. Binary mode keeps NUL bytes and line endings as
    // written.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Loads with an executor whose thread runs, as the proxy does at start.
  std::expected<CredentialStore, ProxyError> load(const std::vector<policy::RouteConfig>& routes) {
    // The work guard keeps run() from returning while loading still has work to post. Resetting
    // the guard and stopping the context lets the thread be joined.
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    boost::asio::thread_pool pool(1);
    auto tls = default_tls_config();
    // When no default TLS configuration can be made, nullptr is passed instead.
    auto store = load_credentials(routes, tls ? *tls : nullptr, io.get_executor(), pool);
    guard.reset();
    io.stop();
    runner.join();
    return store;
  }

  fs::path dir_;
  std::vector<std::string> set_;
};

// Every route built here points at the same https upstream; only the prefix, credential source and
// injection mode vary. An absent key means the route runs without a credential.
policy::RouteConfig route(std::string prefix, std::optional<std::string> key, InjectMode mode = InjectMode::Header) {
  policy::RouteConfig r;
  r.prefix = std::move(prefix);
  r.upstream = "https://api.example.test/";
  r.credential_key = std::move(key);
  r.inject_mode = mode;
  return r;
}

// Tokens are recognized by shape only: exactly 64 characters, each a digit or a lowercase a to f.
bool is_phantom_token(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(Credentials, ResolvesSources) {
  env("QV_CRED_ALPHA", "alpha-value\n");
  env("qv_cred_lower", "lower-value");
  env("QV_CRED_BAD_UTF8", "\xff\xfe");
  // A file's trailing spaces, tabs and newlines are trimmed, and leading ones are kept, as the
  // inner file shows.
  const auto token_file = file("token", "file-secret \n\t\n");
  const auto wide_space = file("wide", "wide\xE3\x80\x80");  // ends in U+3000
  const auto inner_space = file("inner", "  a b ");
  const auto empty = file("empty", "");
  const auto not_utf8 = file("binary", "\xff\x00\x01");
  const auto with_nul = file("nul", std::string("ab\0cd", 5));
  const auto dir = dir_.string();
  const auto missing = (dir_ / "missing").string();

  struct Case {
    std::string source;
    Outcome outcome;
    std::string text;  // the value, or the message
  };
  const Case cases[] = {
      {"qv_cred_alpha", Outcome::Value, "alpha-value\n"},
      {"QV_Cred_Alpha", Outcome::Value, "alpha-value\n"},
      {"env://QV_CRED_ALPHA", Outcome::Value, "alpha-value\n"},
      {"env://qv_cred_lower", Outcome::Value, "lower-value"},
      {"qv_cred_lower", Outcome::NotFound, "credential 'qv_cred_lower' not found (tried env var 'QV_CRED_LOWER')"},
      {"env://QV_CRED_UNSET", Outcome::NotFound, "environment variable 'QV_CRED_UNSET' not set"},
      {"env://QV_CRED_BAD_UTF8", Outcome::NotFound, "environment variable 'QV_CRED_BAD_UTF8' not set"},
      {"env://A=B", Outcome::NotFound, "environment variable 'A=B' not set"},
      {"env://", Outcome::Error, "empty env:// variable name"},
      {"ENV://QV_CRED_ALPHA", Outcome::NotFound,
       "credential 'ENV://QV_CRED_ALPHA' not found (tried env var 'ENV://QV_CRED_ALPHA')"},
      {"file://" + token_file, Outcome::Value, "file-secret"},
      {"file://" + wide_space, Outcome::Value, "wide"},
      {"file://" + inner_space, Outcome::Value, "  a b"},
      {"file://" + empty, Outcome::Value, ""},
      {"file://" + with_nul, Outcome::Value, std::string("ab\0cd", 5)},
      {"file://" + missing, Outcome::NotFound, "credential file not found: " + missing},
      {"file://" + dir, Outcome::Error, "failed to read credential file '" + dir + "': Is a directory (os error 21)"},
      {"file://" + not_utf8, Outcome::Error,
       "failed to read credential file '" + not_utf8 + "': stream did not contain valid UTF-8"},
      {"file://", Outcome::Error, "empty file:// path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto got = resolve_credential(c.source);
    // Exactly one of value and message is filled for each outcome.
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome == Outcome::Value) {
      EXPECT_EQ(got.value.view(), c.text);
      EXPECT_TRUE(got.message.empty());
    } else {
      EXPECT_EQ(got.message, c.text);
      EXPECT_TRUE(got.value.empty());
    }
  }
}

TEST_F(Credentials, SourceVariables) {
  struct Case {
    std::string_view source;
    std::optional<std::string> variable;
  };
  const Case cases[] = {
      {"billing_key", "BILLING_KEY"},
      {"env://billing_key", "billing_key"},
      {"env://", std::nullopt},
      {"file:///run/secret", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_source_variable(c.source), c.variable) << c.source;
}

TEST(CredentialHeaderValue, ByModeHeaderAndFormat) {
  struct Case {
    InjectMode mode;
    std::string header;
    std::string format;
    std::string expected;
  };
  // The format Bearer {} is applied only when the header is spelled exactly Authorization; with
  // any other header, even lowercase authorization, the bare secret is sent. Other formats apply
  // to any header, with every {} replaced, and a format with no {} is sent as is. BasicAuth
  // ignores both header and format and base64-encodes the whole value. Path and query modes give
  // no header value.
  const Case cases[] = {
      {InjectMode::Header, "Authorization", "Bearer {}", "Bearer s3cr3t"},
      {InjectMode::Header, "authorization", "Bearer {}", "s3cr3t"},
      {InjectMode::Header, "X-Api-Key", "Bearer {}", "s3cr3t"},
      {InjectMode::Header, "X-Api-Key", "Token {}", "Token s3cr3t"},
      {InjectMode::Header, "Authorization", "Token {} ({})", "Token s3cr3t (s3cr3t)"},
      {InjectMode::Header, "Authorization", "fixed", "fixed"},
      {InjectMode::Header, "Authorization", "{}{}", "s3cr3ts3cr3t"},
      {InjectMode::BasicAuth, "Authorization", "Bearer {}", "Basic " + common::base64_encode("s3cr3t")},
      {InjectMode::BasicAuth, "X-Auth", "Token {}", "Basic " + common::base64_encode("s3cr3t")},
      {InjectMode::UrlPath, "Authorization", "Bearer {}", ""},
      {InjectMode::QueryParam, "Authorization", "Bearer {}", ""},
  };
  for (const auto& c : cases) {
    policy::RouteConfig r = route("svc", "k", c.mode);
    r.inject_header = c.header;
    r.credential_format = c.format;
    EXPECT_EQ(credential_header_value(r, "s3cr3t").view(), c.expected) << c.header << " " << c.format;
  }
  policy::RouteConfig basic = route("svc", "k", InjectMode::BasicAuth);
  // The value is encoded as given, with colon and space included.
  EXPECT_EQ(credential_header_value(basic, "user:pa ss").view(), "Basic dXNlcjpwYSBzcw==");
}

TEST_F(Credentials, LoadsStaticCredentialsWithPhantomTokens) {
  env("QV_BILLING_KEY", "real-billing-secret");
  env("QV_MAPS", "real-maps-secret");
  const auto token_file = file("bot", "123:bot-secret\n");

  auto maps = route("maps", "env://QV_MAPS", InjectMode::QueryParam);
  maps.query_param_name = "key";
  maps.phantom = policy::PhantomSettings{.header = std::nullopt, .path_pattern = std::nullopt,
                                         .query_param_name = std::nullopt, .mode = InjectMode::Header};
  auto bot = route("//tg/bot//", "file://" + token_file, InjectMode::UrlPath);
  bot.path_pattern = "/bot{}/";
  bot.path_replacement = "/bot{}/";
  // This section sets only the header, so its phantom mode follows the route's UrlPath injection.
  bot.phantom = policy::PhantomSettings{.header = "X-Phantom", .path_pattern = std::nullopt,
                                        .query_param_name = std::nullopt, .mode = std::nullopt};
  auto store = load({route("/billing/", "qv_billing_key"), maps, bot, route("public", std::nullopt)});
  ASSERT_TRUE(store) << store.error().message();

  // Keys are prefixes with slashes trimmed at both ends, so //tg/bot// becomes tg/bot. The keyless
  // public route is not listed.
  EXPECT_EQ(store->credential_keys(), (std::set<std::string>{"billing", "maps", "tg/bot"}));
  // Every route has what the agent presents to it: a route without a credential a stand-in.
  const auto values = store->credential_values();
  // Four entries: the three credential routes and the keyless public route.
  ASSERT_EQ(values.size(), 4U);
  std::set<std::string> distinct;
  for (const auto& [key, token] : values) {
    EXPECT_TRUE(is_phantom_token(token)) << key;
    EXPECT_EQ(store->find_stand_in(key)->phantom_token.view(), token);
    distinct.insert(token);
  }
  // No two routes share a token.
  EXPECT_EQ(distinct.size(), 4U);
  EXPECT_EQ(store->find_static("public"), nullptr);
  // The keyless route has a phantom entry, but its value is empty.
  EXPECT_TRUE(store->find_stand_in("public")->value.view().empty());

  const LoadedCredential* billing = store->find_static("billing");
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->value.view(), "real-billing-secret");
  // With no format set, the Authorization value is Bearer followed by the secret, built once at
  // load.
  EXPECT_EQ(billing->header_value.view(), "Bearer real-billing-secret");
  // Without a phantom section, the agent presents its token in the injection's header and mode.
  EXPECT_EQ(billing->phantom_header, "Authorization");
  EXPECT_EQ(billing->phantom_mode, InjectMode::Header);

  // A phantom section that sets only the mode keeps the injection's header, pattern and name.
  const LoadedCredential* m = store->find_static("maps");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->inject_mode, InjectMode::QueryParam);
  EXPECT_EQ(m->phantom_mode, InjectMode::Header);
  EXPECT_EQ(m->phantom_header, "Authorization");
  EXPECT_EQ(m->phantom_query_param, "key");
  // Query injection needs no header value, so none is built.
  EXPECT_TRUE(m->header_value.empty());

  const LoadedCredential* b = store->find_static("tg/bot");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value.view(), "123:bot-secret");
  EXPECT_EQ(b->phantom_header, "X-Phantom");
  EXPECT_EQ(b->phantom_mode, InjectMode::UrlPath);
  EXPECT_EQ(b->phantom_path_pattern, "/bot{}/");
  EXPECT_EQ(b->path_replacement, "/bot{}/");

  EXPECT_EQ(store->find_static("public"), nullptr);
  EXPECT_EQ(store->find_oauth2("billing"), nullptr);
  // Only environment variables actually read are recorded, in route order; the file source adds
  // nothing.
  EXPECT_EQ(store->consumed_variables, (std::vector<std::string>{"QV_BILLING_KEY", "QV_MAPS"}));

  // Every start hands out new phantom tokens.
  auto again = load({route("/billing/", "qv_billing_key")});
  ASSERT_TRUE(again);
  EXPECT_NE(again->credential_values().at("billing"), values.at("billing"));
}

TEST_F(Credentials, RealCredentialNeverReachesTheHandleTablesOrTheLog) {
  const std::string secret = "sk-live-REAL-CREDENTIAL-4711";
  env("QV_REAL", secret);
  auto header = route("hdr", "qv_real");
  auto basic = route("basic", "qv_real", InjectMode::BasicAuth);
  auto path = route("path", "qv_real", InjectMode::UrlPath);
  path.path_pattern = "/k/{}/";
  auto query = route("query", "qv_real", InjectMode::QueryParam);
  query.query_param_name = "key";

  std::expected<CredentialStore, ProxyError> store;
  // Everything logged is captured both while loading and while validate_phantom refuses requests
  // that carry the real secret in the header, the path and the query.
  const std::string out = test::captured_log([&] {
    store = load({header, basic, path, query});
    // An ASSERT in the lambda returns only from the lambda; the ASSERT after the capture is what
    // stops the test.
    ASSERT_TRUE(store);
    // Requests that fail the check log why; those lines must not carry the credential either.
    for (const auto& [key, credential] : store->statics) {
      const std::string wrong_head = "GET / HTTP/1.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
      EXPECT_FALSE(validate_phantom(credential, wrong_head, "/k/" + secret + "/x?key=" + secret)) << key;
      // A request with no token anywhere is refused too.
      EXPECT_FALSE(validate_phantom(credential, "", "/")) << key;
    }
  });
  ASSERT_TRUE(store);
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // A route whose credential is not set stops the start, naming the route and the source.
  const auto absent = load({header, route("absent", "qv_not_set_anywhere")});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Credential loading error: route 'absent': its credential 'qv_not_set_anywhere' is not set (a route meant "
                                      "to run without a credential has no credential_key)");

  // store still holds the first load, because the failed load went into absent.
  const auto values = store->credential_values();
  EXPECT_EQ(values.size(), 4U);
  for (const auto& [key, token] : values) {
    EXPECT_EQ(token.find(secret), std::string::npos) << key;
    EXPECT_EQ(key.find(secret), std::string::npos);
    EXPECT_TRUE(is_phantom_token(token));
  }
  for (const auto& key : store->credential_keys()) EXPECT_EQ(key.find(secret), std::string::npos);
  // The real credential is what goes upstream, and only there.
  const auto* h = store->find_static("hdr");
  ASSERT_NE(h, nullptr);
  // The full header line, CRLF included, carries the real secret with the default Bearer format.
  EXPECT_EQ(credential_header_line(*h), "Authorization: Bearer " + secret + "\r\n");
  const std::string presented = "Authorization: Bearer " + std::string(h->phantom_token.view()) + "\r\n";
  EXPECT_TRUE(validate_phantom(*h, presented, "/"));
  // The real secret presented by the agent is refused; only the phantom token passes.
  EXPECT_FALSE(validate_phantom(*h, "Authorization: Bearer " + secret + "\r\n", "/"));
}

TEST_F(Credentials, LoadFailuresAndRefusals) {
  // Environment values are not trimmed, so the trailing newline and the CR reach the injection
  // checks.
  env("QV_NEWLINE", "abc\n");
  env("QV_CR", "ab\rc");
  const auto nul = file("nul", std::string("ab\0c", 4));
  const std::string dir = dir_.string();

  struct Case {
    policy::RouteConfig route;
    std::string message;  // empty: loads
  };
  auto url = route("url", "qv_newline", InjectMode::UrlPath);
  url.path_pattern = "/{}/";
  // A value headed for a header line or Basic auth is refused if it holds a CR, LF or NUL. A value
  // for a URL path is also refused for white space or control characters. Messages show the prefix
  // after slash trimming, so /b/ appears as b. Read errors become keystore errors, while a missing
  // file counts as not set.
  const Case cases[] = {
      {route("svc", "qv_newline"), "Credential loading error: keystore error: credential for route 'svc' contains a "
                                   "line break or NUL"},
      {route("/b/", "qv_cr", InjectMode::BasicAuth),
       "Credential loading error: keystore error: credential for route 'b' contains a line break or NUL"},
      {route("n", "file://" + nul), "Credential loading error: keystore error: credential for route 'n' contains a "
                                    "line break or NUL"},
      {url, "Credential loading error: keystore error: credential for route 'url' contains white space or a "
            "control character and cannot go into a URL path"},
      {route("svc", "file://" + dir),
       "Credential loading error: keystore error: failed to read credential file '" + dir +
           "': Is a directory (os error 21)"},
      {route("svc", "file://"), "Credential loading error: keystore error: empty file:// path"},
      {route("svc", "env://"), "Credential loading error: keystore error: empty env:// variable name"},
      {route("svc", "file://" + dir + "/missing"),
       "Credential loading error: route 'svc': its credential 'file://" + dir +
           "/missing' is not set (a route meant to run without a credential has no credential_key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.prefix + " " + c.route.credential_key.value_or(""));
    auto store = load({c.route});
    if (c.message.empty()) {
      EXPECT_TRUE(store) << store.error().message();
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind, ProxyError::Kind::CredentialLoad);
      EXPECT_EQ(store.error().message(), c.message);
    }
  }
  // A value from the environment keeps its newline where it goes neither into a header
  // line nor into the request line.
  auto query = route("q", "qv_newline", InjectMode::QueryParam);
  query.query_param_name = "key";
  auto store = load({query});
  ASSERT_TRUE(store);
  // The stored value keeps its newline.
  EXPECT_EQ(store->find_static("q")->value.view(), "abc\n");
}

TEST_F(Credentials, LaterRouteWithTheSameKeyReplacesTheEarlier) {
  env("QV_FIRST", "first");
  env("QV_SECOND", "second");
  auto store = load({route("svc", "qv_first"), route("/svc/", "qv_second")});
  ASSERT_TRUE(store);
  // Both prefixes trim to svc, so there is one entry, and the later route's value replaces the
  // earlier one.
  ASSERT_EQ(store->statics.size(), 1U);
  EXPECT_EQ(store->find_static("svc")->value.view(), "second");
}

TEST_F(Credentials, OAuth2Routes) {
  env("QV_CLIENT_ID", "client-id");
  env("QV_CLIENT_SECRET", "client-secret");
  env("QV_STATIC", "static-secret");
  const auto oauth = [](std::string prefix, std::string id, std::string secret) {
    policy::RouteConfig r = route(std::move(prefix), std::nullopt);
    // Nothing listens on port 1 of the loopback address: an exchange fails at once.
    r.oauth2 = policy::OAuth2Settings{"http://127.0.0.1:1/token", std::move(id), std::move(secret), "read"};
    return r;
  };
  auto both = oauth("both", "env://QV_CLIENT_ID", "env://QV_CLIENT_SECRET");
  both.credential_key = "env://QV_STATIC";

  auto store = load({both});
  ASSERT_TRUE(store) << store.error().message();
  // A route with both a credential_key and OAuth2 settings loads as a static credential and starts
  // no token exchange.
  EXPECT_TRUE(store->oauth2.empty());
  EXPECT_EQ(store->credential_keys(), (std::set<std::string>{"both"}));
  EXPECT_EQ(store->find_static("both")->value.view(), "static-secret");
  // The static route's own OAuth2 sources are never read.
  EXPECT_EQ(store->consumed_variables, (std::vector<std::string>{"QV_STATIC"}));

  // A route that would reach its upstream without a token does not start.
  struct Case {
    std::string id, secret, message;
  };
  // Source errors are keystore errors raised before any exchange, and an unset id or secret names
  // the route and the source. The bare name qv_client_secret is found as QV_CLIENT_SECRET, so the
  // last row reaches the first exchange at load. That exchange fails against the closed port, and
  // only the fixed start of its message is compared.
  const Case failures[] = {
      {"env://", "env://QV_CLIENT_SECRET", "Credential loading error: keystore error: empty env:// variable name"},
      {"env://QV_CLIENT_ID", "file://", "Credential loading error: keystore error: empty file:// path"},
      {"qv_client_id_unset", "env://QV_CLIENT_SECRET",
       "Credential loading error: route 'svc': its OAuth2 client_id 'qv_client_id_unset' is not set"},
      {"env://QV_CLIENT_ID", "env://QV_SECRET_UNSET",
       "Credential loading error: route 'svc': its OAuth2 client_secret 'env://QV_SECRET_UNSET' is not set"},
      {"env://QV_CLIENT_ID", "qv_client_secret",
       "Credential loading error: route 'svc': the first OAuth2 token exchange failed: "},
  };
  for (const auto& c : failures) {
    auto failed = load({oauth("svc", c.id, c.secret)});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
  }
}

TEST_F(Credentials, EmptyRouteListGivesEmptyStore) {
  // With no routes, loading succeeds and every part of the store is empty, including the consumed
  // variable list.
  auto store = load({});
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->statics.empty());
  EXPECT_TRUE(store->oauth2.empty());
  EXPECT_TRUE(store->credential_keys().empty());
  EXPECT_TRUE(store->credential_values().empty());
  EXPECT_TRUE(store->consumed_variables.empty());
}

}  // namespace
}  // namespace quorvin::proxy
