#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "pkgs/es/client.h"
#include "pkgs/es/pipeline.h"
#include "pkgs/es/tls_files.h"
#include "pkgs/logger/logger.h"
#include "pkgs/process/exit.h"
#include "tests/support/certs.h"
#include "tests/support/es.h"
#include "tests/support/tempdir.h"
#include "tools/es-standin/es_standin.h"

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

es::Timing fast() { return failFastTiming(2000ms); }

// One set of certificates for the whole file: making them costs a few
// hundred milliseconds of openssl runs.
const TestCerts& certs() {
  static const TestCerts* c = new TestCerts();
  return *c;
}

tools::EsStandin::Options tlsNode(const std::string& cert, const std::string& clientCa = "") {
  tools::EsStandin::Options o;
  o.tls = tools::EsStandinTls{certs() / (cert + ".pem"), certs() / (cert + ".key"), clientCa};
  return o;
}

std::string httpsUrl(const tools::EsStandin& node, const std::string& host = "localhost",
                     const std::string& userinfo = "") {
  return "https://" + userinfo + host + ":" + std::to_string(node.tlsPort());
}

es::TlsFiles trusting(const std::string& ca) { return {certs() / ca, "", "", true}; }

}  // namespace

TEST(EsTls, TrustedNodeTakesChecksDocumentsAndBulkWithAuthentication) {
  tools::EsStandin node(tlsNode("server"));
  node.setCredentials(tools::Credentials{"elastic", "s3cret"});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto c = connect(httpsUrl(node, host, "elastic:s3cret@"), trusting("ca.pem"));
    ASSERT_TRUE(c);
    es::HttpConn conn;
    es::IndexResult r = c->index(conn, "web", "_doc", R"({"topic":"web"})");
    EXPECT_FALSE(r.err) << r.err.msg;
    EXPECT_EQ(r.index, "web");
    es::HttpResult b = c->bulk(conn, "{\"create\":{\"_index\":\"web\",\"_id\":\"1-" + host + "\"}}\n{}\n", 10s);
    EXPECT_FALSE(b.err) << b.err.msg;
    EXPECT_EQ(b.status, 200) << b.body;
  }
  EXPECT_EQ(node.count("web"), 4u);
  EXPECT_EQ(node.failedHandshakes(), 0u);
}

TEST(EsTls, HandshakeFailuresSayWhyAndHideThePassword) {
  tools::EsStandin good(tlsNode("server"));
  tools::EsStandin wrongHost(tlsNode("wronghost"));
  tools::EsStandin expired(tlsNode("expired"));
  tools::EsStandin wantsClientCert(tlsNode("server", certs() / "ca.pem"));
  struct Case {
    const char* what;
    std::string url;
    es::TlsFiles tls;
    std::string says;  // a pattern of what libcurl says
  } cases[] = {
      {"a CA that signed nothing here", httpsUrl(good, "localhost", "u:pa55w0rd@"), trusting("other-ca.pem"),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"the system's store only", httpsUrl(good, "localhost", "u:pa55w0rd@"), {},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a name the certificate does not hold", httpsUrl(wrongHost, "localhost", "u:pa55w0rd@"), trusting("ca.pem"),
       "no alternative certificate subject name matches target host name 'localhost'"},
      {"an expired certificate", httpsUrl(expired, "localhost", "u:pa55w0rd@"), trusting("ca.pem"),
       "SSL certificate problem: certificate has expired"},
      // Under TLS 1.3 the node refuses after the client's side of the
      // handshake is done: libcurl's words depend on the timing, so the
      // node's count of failed handshakes tells the cause below.
      {"no client certificate", httpsUrl(wantsClientCert, "localhost", "u:pa55w0rd@"), trusting("ca.pem"), ""},
      // The next two are about the mask; what they fail with is timing.
      {"plain http on the TLS port", "http://u:pa55w0rd@localhost:" + std::to_string(good.tlsPort()), {}, ""},
      {"https on the plain port", "https://u:pa55w0rd@" + good.url().substr(7), trusting("ca.pem"), ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<es::Client> client;
    error::Error err = es::Client::create(c.url, client, fast(), c.tls);
    EXPECT_TRUE(err) << c.what;
    EXPECT_EQ(client, nullptr) << c.what;
    EXPECT_THAT(err.msg, ContainsRegex(c.says)) << c.what;
    EXPECT_THAT(err.msg, HasSubstr("u:xxxxx@")) << c.what;
    EXPECT_THAT(err.msg, Not(HasSubstr("pa55w0rd"))) << c.what;
  }
  EXPECT_EQ(good.count("web"), std::nullopt);
  EXPECT_GT(wantsClientCert.failedHandshakes(), 0u);
  EXPECT_EQ(wantsClientCert.requestCount(), 0u);
}

TEST(EsTls, ClientCertificateWhenTheNodeAsksForOne) {
  tools::EsStandin node(tlsNode("server", certs() / "ca.pem"));
  es::TlsFiles tls{certs() / "ca.pem", certs() / "client.pem", certs() / "client.key", true};
  auto c = connect(httpsUrl(node), tls);
  ASSERT_TRUE(c);
  es::HttpConn conn;
  EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_EQ(node.count("web"), 1u);
}

TEST(EsTls, VerificationOffTakesAnyCertificate) {
  tools::EsStandin node(tlsNode("wronghost"));
  auto c = connect(httpsUrl(node), es::TlsFiles{certs() / "other-ca.pem", "", "", false});
  ASSERT_TRUE(c);
  es::HttpConn conn;
  EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err);
}

TEST(EsTls, NodeFlagsOverHttps) {
  auto node = std::make_unique<tools::EsStandin>(tlsNode("server"));
  const std::string url = httpsUrl(*node);
  auto c = connect(url, trusting("ca.pem"));
  ASSERT_TRUE(c);
  node.reset();  // the node goes away
  es::HttpConn conn;
  es::IndexResult r = c->index(conn, "web", "_doc", "{}");
  EXPECT_THAT(r.err.msg, testing::StartsWith("Post \"" + url + "/web/_doc/\": "));
  EXPECT_FALSE(c->alive(0));
  EXPECT_EQ(c->index(conn, "web", "_doc", "{}").err.msg, "no available connection: no Elasticsearch node available");
}

TEST(EsTls, UpperCaseSchemesAreSchemes) {
  tools::EsStandin node(tlsNode("server"));
  for (const std::string& address :
       {"HTTPS://localhost:" + std::to_string(node.tlsPort()), "HTTP://" + node.url().substr(7)}) {
    auto c = connect(es::withScheme(address), trusting("ca.pem"));
    ASSERT_TRUE(c) << address;
    es::HttpConn conn;
    EXPECT_FALSE(c->index(conn, "web", "_doc", "{}").err) << address;
  }
  EXPECT_EQ(node.count("web"), 2u);
}

TEST(EsTlsFiles, EveryFileGivenMustBeReadable) {
  TempDir dir;
  writeFile(dir / "empty.pem", "");
  writeFile(dir / "locked.pem", "x");
  chmod((dir / "locked.pem").c_str(), 0);
  const bool root = geteuid() == 0;  // reads a file whatever its mode
  struct Case {
    es::TlsFiles tls;
    std::string want;  // "" when fine
  } cases[] = {
      {{}, ""},
      {{certs() / "ca.pem", certs() / "client.pem", certs() / "client.key", true}, ""},
      {{.caFile = dir / "none.pem"}, "es setting ca_file \"" + dir / "none.pem" + "\": cannot read: No such file or directory"},
      {{.certFile = dir.path(), .keyFile = certs() / "client.key"},
       "es setting cert_file \"" + dir.path() + "\": cannot read: Is a directory"},
      {{.certFile = certs() / "client.pem", .keyFile = dir / "empty.pem"},
       "es setting key_file \"" + dir / "empty.pem" + "\": the file is empty"},
      {{.certFile = certs() / "client.pem"}, "es settings cert_file and key_file: give both or neither"},
      {{.caFile = dir / "locked.pem"},
       root ? "" : "es setting ca_file \"" + dir / "locked.pem" + "\": cannot read: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(es::checkTlsFiles(c.tls).msg, c.want) << c.want;
}

TEST(EsPipelineStart, TlsVerificationOffIsWarnedOnceAndAnUnreadableFileStopsTheStart) {
  TempDir dir;
  tools::EsStandin node(tlsNode("server"));
  const std::string logPath = dir / "log";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child talks to this test's stand-in
  EXPECT_EXIT(
      {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        logger::Log.setOutput(fd, logPath);
        logger::Log.setForm(logger::Form::JSON);
        es::TlsFiles tls;
        tls.verify = false;
        std::unique_ptr<es::Pipeline> p;
        process::exit(es::Pipeline::start(httpsUrl(node), 0, 1, p, generousTiming(), {}, tls) ? 10 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<nlohmann::json> lines;
  std::istringstream in(readFile(logPath));
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_EQ(lines[0]["msg"], "es: tls_verify is false: the node's certificate and host name are not verified");
  EXPECT_EQ(lines[1]["msg"], "connect to es success");

  const size_t before = node.requestCount();
  std::unique_ptr<es::Pipeline> p;
  error::Error err =
      es::Pipeline::start(httpsUrl(node), 0, 1, p, fast(), {}, es::TlsFiles{.caFile = dir / "missing-ca.pem"});
  EXPECT_EQ(err.msg, "es setting ca_file \"" + dir / "missing-ca.pem" + "\": cannot read: No such file or directory");
  EXPECT_EQ(node.requestCount(), before);
}

TEST(EsSecrets, NoTextShowsThePasswordWhateverTheAddressLooksLike) {
  tools::EsStandin node(tlsNode("server"));
  node.setCredentials(tools::Credentials{"u", "other"});  // every request with pa55w0rd gets 401
  node.setReset(true, tools::Method::post);               // and every index call fails
  const std::string plain = std::to_string(node.port());
  const std::string tls = std::to_string(node.tlsPort());
  const std::string addresses[] = {
      "HTTPS://u:pa55w0rd@localhost:" + tls,
      "HTTPS://u:pa55w0rd@127.0.0.1:" + tls,  // the handshake passes, the check gets 401
      "HTTPS//u:pa55w0rd@localhost:" + plain,
      "https:/u:pa55w0rd@localhost:" + plain,
      "https:u:pa55w0rd@localhost:" + plain,
      "ftp://u:pa55w0rd@localhost:" + plain,
      "u:pa55w0rd@localhost:" + plain,
      " http://u:pa55w0rd@localhost:" + plain,
      "http://u:pa55w0rd@bad host:" + plain,
      "http://u:pa/55w0rd@localhost:" + plain,
      "http://u:pa55w0rd@@localhost:" + plain,
      "http://u:pa55w0rd@localhost:99999999",
      "http://u:pa55w0rd@[::1:" + plain,
      "http://u:pa55w0rd@localhost:" + plain + "/p@th?q=@#@",
      "http://:pa55w0rd@localhost:" + plain,
      "http://u:pa%35%35w0rd@localhost:" + plain,
      "http://u:pa55w0rd@localhost:" + plain,
      // A token as the user alone, plain, percent-encoded, holding an "@";
      // addresses that fail, so that the error shows them.
      "http://pa55w0rd@localhost:1",
      "HTTP://pa55w0rd%40x@bad host:" + plain,
      "http://pa@55w0rd@localhost:99999999",
      "pa55w0rd@[::1:" + plain,
      // What a "#" or ";" in the configuration leaves of a password.
      "http://u:pa55w0rd",
      "u:pa55w0rd",
      "http://u:pa/55w0rd",
      "https://u:pa55w0rd",
      "http://:pa55w0rd",
  };
  auto check = [](const std::string& address, const es::Credentials& apart) {
    std::vector<std::string> texts;
    std::unique_ptr<es::Client> c;
    if (error::Error err = es::Client::create(es::withScheme(address), c, fast(), trusting("ca.pem"), apart)) {
      texts.push_back(err.msg);
    } else {
      es::HttpConn conn;
      texts.push_back(c->index(conn, "web", "_doc", "{}").err.msg);
      texts.push_back(c->index(conn, "web", "_doc", "{}").err.msg);
    }
    for (const std::string& t : texts) {
      EXPECT_FALSE(t.empty()) << address;
      EXPECT_THAT(t, Not(HasSubstr("55w0rd"))) << address;
    }
  };
  for (const std::string& address : addresses) check(address, {});

  // The secrets given apart from the address ([es] password, api_key), odd
  // ones too, whatever the address.
  const es::Credentials apart[] = {
      {"u", "pa55w0rd", ""},
      {"", "pa55w0rd#;`%40@:/", ""},
      {"", "", "pa55w0rd"},
      {"", "", "cGE1NXcwcmQ6a2V5==pa55w0rd"},
  };
  const std::string withApart[] = {
      "HTTPS://127.0.0.1:" + tls,  // the handshake passes, the check gets 401
      "HTTPS://u@localhost:" + tls,
      "http://localhost:" + plain,  // index calls reset
      "http://bad host:" + plain,
      "HTTPS//localhost:" + plain,
      "http://localhost:1",
  };
  for (const es::Credentials& c : apart)
    for (const std::string& address : withApart) check(address, c);
}
