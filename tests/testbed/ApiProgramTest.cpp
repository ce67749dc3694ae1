// protect-api as a program: a bad accounts file ends it with one line, HTTPS, the base path.
#include <gtest/gtest.h>

#include <string>

#include "ApiProbe.h"
#include "ApiServer.h"
#include "tls/TlsTestSupport.h"

namespace testbed::probe {
namespace {

// Starts the server with different files and options and checks how it ends or what it serves. The
// parameterized test feeds it one bad accounts file per row and expects exit status 1 and a single
// error line; the other tests wait for ready() and then talk to the port through ApiProbe. A test
// builds its own ApiServer, so no process or directory is shared, and the server is declared
// before the probes that use its port.
struct BadAccountsRow {
    const char* name;
    const char* text;     // the accounts file; null: the file does not exist
    const char* problem;  // a part of the error line
};

void PrintTo(const BadAccountsRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiBadAccountsTest : public ::testing::TestWithParam<BadAccountsRow> {};

TEST_P(ApiBadAccountsTest, EndsWithOneLineNamingFileAndProblem) {
    const BadAccountsRow& row = GetParam();
    // A later --accounts replaces the harness's own file.
    const std::string missing = "/nonexistent/accounts.json";
    std::vector<std::string> arguments;
    if (row.text == nullptr)
        arguments = {"--accounts", missing};
    // With a null text the harness still writes "{}" to its own file, but the appended --accounts
    // names the missing path. The server has to take the last one: reading "{}" would give the
    // error of the NoAccounts row instead.
    ApiServer server(row.text ? row.text : "{}", arguments);
    EXPECT_FALSE(server.ready());
    ASSERT_TRUE(server.program()->exited(20000));
    EXPECT_EQ(server.program()->exitStatus(), 1);
    const std::string line = server.errorLine();
    const std::string file = row.text ? server.accountsFile() : missing;
    // rfind() from position 0 can only match at the start, so 0 means that the line begins with
    // this prefix.
    EXPECT_EQ(line.rfind("protect-api: " + file + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(row.problem), std::string::npos) << line;
    // The first line was taken above, so a second one would show up here. The process has ended by
    // now, which is why a short wait is enough.
    EXPECT_EQ(server.errorLine(100), "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ApiBadAccountsTest,
    ::testing::Values(
        BadAccountsRow{"Missing", nullptr, "No such file"},
        BadAccountsRow{"NotJson", "{\"accounts\": ", "is not JSON"},
        BadAccountsRow{"NoAccounts", "{}", "\"accounts\" must be an object"},
        BadAccountsRow{"TargetsNotAnArray", R"({"accounts": {"k": {"targets": {}}}})",
                       "\"targets\" must be an array"},
        BadAccountsRow{"TargetIdNotAnInteger", R"({"accounts": {"k": {"targets": [{"id": "7"}]}}})",
                       "target 0 \"id\" must be an integer"},
        BadAccountsRow{"NodePortNotAnInteger",
                       R"({"accounts": {"k": {"targets": [{"nodes": [{"ip": "127.0.0.1", "port": "1"}]}]}}})",
                       "\"nodes\"[0] \"port\" must be an integer"},
        BadAccountsRow{"TokenOfAnUnknownKey", R"({"accounts": {"k": {}}, "tokens": {"t": "other"}})",
                       "unknown access key \"other\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiProgramTest, ServesHttpsWithItsCertificate) {
    jx::tls::test::TestPki pki;
    const jx::tls::test::Issued ca = pki.makeCa("ca");
    const jx::tls::test::Issued certificate = pki.makeServer(ca, "server", "localhost");
    ASSERT_FALSE(certificate.certPath.empty());
    ApiServer server(defaultApiAccounts(), {"--cert", certificate.certPath, "--key", certificate.keyPath});
    ASSERT_TRUE(server.ready()) << server.errorLine();

    // The CA file is the one difference from the second probe below, so the failure there comes
    // from trust and not from the port or the cipher.
    ApiProbe trusting(server.port(), kApiCipher, true, ca.certPath);
    const Exchange ping = trusting.call("/api/util", "ping");
    EXPECT_EQ(ping.response.status, 200);
    EXPECT_TRUE(ping.isResult()) << ping.plain;
    EXPECT_FALSE(createClient(trusting, kApiAccessKey).empty());

    // The system's anchors do not know the test CA: the connection really is TLS.
    ApiProbe untrusting(server.port(), kApiCipher, true);
    // -1 is no HTTP status: the call ended without an answer.
    EXPECT_EQ(untrusting.call("/api/util", "ping").response.status, -1);
}

TEST(ApiProgramTest, ServesBelowTheBasePathOnly) {
    // The base is given with a trailing slash, while the paths below have a single slash before
    // "util".
    ApiServer server(defaultApiAccounts(), {"--base", "/v2/api/"});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ApiProbe api(server.port());
    EXPECT_TRUE(api.call("/v2/api/util", "ping").isResult());
    EXPECT_EQ(api.call("/api/util", "ping").response.status, 404);
    // "utility" begins with "util", so matching by prefix would let it through; 404 shows that the
    // name is compared whole.
    EXPECT_EQ(api.call("/v2/api/utility", "ping").response.status, 404);
}

}  // namespace
}  // namespace testbed::probe
