// The launcher's whole API chain (ApiClient over ApiAccess: shared, enciphering and racing HTTP client)
// against the reference API server: account calls, the clock reset, the service's errors, broken answers
// and the host race, each seen as the launcher sees it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApiServer.h"
#include "jx/core/Any.h"
#include "jx/core/Array.h"
#include "jx/core/Dictionary.h"
#include "jx/core/Json.h"
#include "jx/core/String.h"
#include "jx/net/URL.h"
#include "launcher/ApiTestSupport.h"
#include "tunnel_launcher/api/ApiAccess.h"
#include "tunnel_launcher/api/ApiClient.h"

namespace testbed::probe {
namespace {

using jx::core::Any;
using jx::core::Array;
using jx::core::Dictionary;
using jx::core::String;
using tunnel::test::RecordingLog;

const String kVersion = "1.0";

// One launcher's API access to the server at port, as the launcher builds it: the API URL names the
// address the only host group holds. Owns the log, the access and one client; the access borrows the
// log, the client the access, so they are declared in that order.
struct ClientChain {
    ClientChain(int port, const std::string& cipher)
        : url(tunnel::test::apiUrl("127.0.0.1", static_cast<uint16_t>(port))),
          access(url, Array<Array<String>>{Array<String>{"127.0.0.1"}}, String(cipher.c_str()), &log),
          api(&access, url, String()) {}

    // A new client of the default access key, logged in.
    bool logIn() {
        String token;
        return api.clientCreate(kApiAccessKey.c_str(), kVersion, {}, &token) &&
               api.clientLogin(token, kVersion);
    }

    // Every line of the host race: one race per access, its connection kept for the later calls.
    int raceLines() const { return log.count(R"(info \[Dns\] .*)"); }
    int racesWon() const { return log.count(R"(info \[Dns\] race group=0 winner=127\.\*\.\*\.1 ok)"); }

    RecordingLog log;
    jx::net::URL url;
    tunnel::ApiAccess access;
    tunnel::ApiClient api;
};

std::string jsonOf(const Any& value) {
    String text;
    jx::core::toJson(value, text);
    return text.utf8();
}

// The targets of the default access key as the accounts file has them, in the form the client's JSON
// writer gives (members ordered by key).
std::string accountTargetsJson() {
    Dictionary<Any> file;
    jx::core::fromJson(String(defaultApiAccounts().c_str()), file);
    const auto* accounts = file["accounts"].get<Dictionary<Any>>();
    const auto* account = accounts ? (*accounts)[kApiAccessKey.c_str()].get<Dictionary<Any>>() : nullptr;
    return account ? jsonOf((*account)["targets"]) : "";
}

// The server's request lines (--verbose) written since the last call, up to the status:
// "POST /api/account HTTP/1.1" 316. The server writes a line before it answers, so a call that has
// returned has its lines in.
std::vector<std::string> requestLines(ApiServer& server) {
    std::vector<std::string> lines;
    for (std::string line = server.errorLine(300); !line.empty(); line = server.errorLine(300)) {
        const size_t from = line.find('"');
        if (from != std::string::npos)
            lines.push_back(line.substr(from, line.rfind(' ') - from));
    }
    return lines;
}

struct CipherRow {
    const char* name;
    const char* cipher;  // of the server and of the client
};

void PrintTo(const CipherRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiClientServerCipherTest : public ::testing::TestWithParam<CipherRow> {};

TEST_P(ApiClientServerCipherTest, AccountCallsRoundTrip) {
    ApiServer server(defaultApiAccounts(), {"--cipher", GetParam().cipher});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), GetParam().cipher);
    tunnel::ApiClient& api = chain.api;

    EXPECT_GE(api.ping(), 0) << api.errorText().utf8();
    String token;
    ASSERT_TRUE(api.clientCreate(kApiAccessKey.c_str(), kVersion, {}, &token)) << api.errorText().utf8();
    EXPECT_TRUE(server.knowsToken(token.utf8()));
    ASSERT_TRUE(api.clientLogin(token, kVersion)) << api.errorText().utf8();
    EXPECT_FALSE(api.sessionId().isEmpty());

    Dictionary<Any> client;
    ASSERT_TRUE(api.clientGet(&client)) << api.errorText().utf8();
    EXPECT_EQ(client["session_id"].toString(), api.sessionId());
    Array<Any> items;
    ASSERT_TRUE(api.targetList(&items)) << api.errorText().utf8();
    EXPECT_EQ(jsonOf(items), accountTargetsJson());
    EXPECT_EQ(api.errorCode(), 0);
    EXPECT_TRUE(api.errorText().isEmpty());

    EXPECT_EQ(chain.racesWon(), 1);
    EXPECT_EQ(chain.raceLines(), 2);  // the probe's ping and the group's winner
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ApiClientServerCipherTest,
                         ::testing::Values(CipherRow{"Tea", "tea(testbed-api-cipher)"},
                                           CipherRow{"None", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under another key every answer is unreadable, the probe's ping included: no address qualifies.
TEST(ApiClientServerTest, CipherMismatchFindsNoHost) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), "tea(another-secret)");

    EXPECT_EQ(chain.api.ping(), -1);
    EXPECT_EQ(chain.api.errorCode(), -1);
    EXPECT_EQ(chain.api.errorText(), "HTTP: 无可用解析");
    EXPECT_EQ(chain.log.count(R"(info \[Dns\] ping 127\.\*\.\*\.1 \d+ms fail .*)"), 1);
    EXPECT_EQ(chain.log.count(R"(info \[Dns\] race fail)"), 1);
}

TEST(ApiClientServerTest, NoServerFindsNoHost) {
    ClientChain chain(tunnel::test::closedPort(), kApiCipher);
    EXPECT_FALSE(chain.logIn());
    EXPECT_EQ(chain.api.errorCode(), -1);
    EXPECT_EQ(chain.api.errorText(), "HTTP: 无可用解析");
    EXPECT_EQ(chain.log.count(R"(info \[Dns\] ping 127\.\*\.\*\.1 \d+ms fail connect)"), 1);
}

// The server's clock runs 1000 s ahead: the first call after the shift is refused once with the
// server's clock and sent again; the offset then serves every later call.
TEST(ApiClientServerTest, ShiftedServerClockIsLearnedOnce) {
    ApiServer server(defaultApiAccounts(), {"--verbose"});
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), kApiCipher);
    ASSERT_GE(chain.api.ping(), 0) << chain.api.errorText().utf8();
    requestLines(server);

    ASSERT_TRUE(server.command("shift 1000"));
    ASSERT_TRUE(chain.logIn()) << chain.api.errorText().utf8();
    Array<Any> items;
    ASSERT_TRUE(chain.api.targetList(&items)) << chain.api.errorText().utf8();
    EXPECT_EQ(items.count(), 1);
    EXPECT_EQ(requestLines(server),
              (std::vector<std::string>{
                  R"("POST /api/account HTTP/1.1" 316)", R"("POST /api/account HTTP/1.1" 200)",
                  R"("POST /api/account HTTP/1.1" 200)", R"("POST /api/app HTTP/1.1" 200)"}));
    EXPECT_EQ(chain.racesWon(), 1);
}

// A session the service forgot (code 101) is dropped by the client that sent it, with the service's
// code and message; the token of a refused login is gone from the tokens file.
TEST(ApiClientServerTest, RefusedSessionIsCleared) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), kApiCipher);
    tunnel::ApiClient& api = chain.api;
    String token;
    ASSERT_TRUE(api.clientCreate(kApiAccessKey.c_str(), kVersion, {}, &token)) << api.errorText().utf8();
    ASSERT_TRUE(api.clientLogin(token, kVersion)) << api.errorText().utf8();
    tunnel::ApiClient second(&chain.access, chain.url, api.sessionId());

    ASSERT_TRUE(server.command("refuse"));
    EXPECT_FALSE(api.clientGet(nullptr));
    EXPECT_EQ(api.errorCode(), 101);
    EXPECT_EQ(api.errorText(), "Unknown session");
    EXPECT_TRUE(api.sessionId().isEmpty());

    // The same session in another client: forgotten too.
    Array<Any> items;
    EXPECT_FALSE(second.targetList(&items));
    EXPECT_EQ(second.errorCode(), 101);
    EXPECT_EQ(second.errorText(), "Unknown session");
    EXPECT_TRUE(second.sessionId().isEmpty());

    ASSERT_TRUE(server.command("refuse"));
    EXPECT_FALSE(api.clientLogin(token, kVersion));
    EXPECT_EQ(api.errorCode(), 101);
    EXPECT_EQ(api.errorText(), "Unknown client token");
    EXPECT_FALSE(server.knowsToken(token.utf8()));
}

TEST(ApiClientServerTest, UnknownAccessKeyGivesTheServiceError) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), kApiCipher);
    String token = "stale";
    EXPECT_FALSE(chain.api.clientCreate("00000000000000000000000000000000", kVersion, {}, &token));
    EXPECT_EQ(chain.api.errorCode(), 102);
    EXPECT_EQ(chain.api.errorText(), "Unknown access key");
    EXPECT_EQ(token, "stale");
}

struct BrokenRow {
    const char* name;
    const char* kind;  // of "break"
    const char* text;  // the error text the client gives
};

void PrintTo(const BrokenRow& row, std::ostream* out) {
    *out << row.name;
}

class ApiClientServerBrokenTest : public ::testing::TestWithParam<BrokenRow> {};

// Only target.list answers are broken, so that the connection and the race stay as they were; once the
// switch is off the same access goes on.
TEST_P(ApiClientServerBrokenTest, BrokenAnswerFailsTheCallOnly) {
    ApiServer server;
    ASSERT_TRUE(server.ready()) << server.errorLine();
    ClientChain chain(server.port(), kApiCipher);
    ASSERT_TRUE(chain.logIn()) << chain.api.errorText().utf8();

    ASSERT_TRUE(server.command(std::string("break ") + GetParam().kind + " target.list"));
    Array<Any> items;
    EXPECT_FALSE(chain.api.targetList(&items));
    EXPECT_EQ(chain.api.errorCode(), -1);
    EXPECT_EQ(chain.api.errorText(), GetParam().text);
    EXPECT_FALSE(chain.api.sessionId().isEmpty());

    ASSERT_TRUE(server.command("clear"));
    EXPECT_TRUE(chain.api.targetList(&items)) << chain.api.errorText().utf8();
    EXPECT_EQ(chain.racesWon(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ApiClientServerBrokenTest,
    ::testing::Values(BrokenRow{"HtmlPage", "html",
                                "响应内容不是有效JSON格式: '<!DOCTYPE html>\n<html><head><title>502 Bad "
                                "Gateway</title></head...'"},
                      BrokenRow{"WrongId", "id", "JSON-RPC 响应中的 'id' 与请求的不一致"},
                      BrokenRow{"Status500", "500", "HTTP: 500-Internal Server Error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testbed::probe
