// The account service's call sequences against the service's API in memory: client creation, login with
// the stored token, the target list, the texts of every failure, and the keep-alive on its own thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../InvariantTestSupport.h"
#include "LauncherTestSupport.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "tunnel_launcher/service/AccountService.h"
#include "tunnel_launcher/service/ILauncherContext.h"
#include "tunnel_wrapper/EncryptedProperties.h"

namespace {

using jx::core::String;
using launchertest::FakeApiService;
using Strings = std::vector<std::string>;

// The fixture registers this key with its fake, and StartSequences registers it with each row's
// own one. The rows that use "bad-key" are refused because no test registers that key.
const char* const kAccessKey = "good-key";

// What the launcher gives the service: a log, the API access (the fake), the properties file.
class TestContext : public tunnel::ILauncherContext {
  public:
    // The password is derived from the path text, so whoever reads the file back has to pass the
    // same path to passwordFor(), as storedToken() does.
    TestContext(jx::util::IHttpAccess* access, const std::string& propertiesPath)
        : m_access(access),
          m_properties(propertiesPath.c_str(),
                       tunnel::EncryptedProperties::passwordFor(propertiesPath.c_str())) {
        m_api.apiUrl = jx::net::URL("http://api.test/api");
        launch.accessKey = kAccessKey;
        launch.clientVersion = "1.2.3";
    }
    jx::util::ILogRecorder* logRecorder() override { return &log; }
    // Null, so the call sequences tested here have to complete without a socket selector.
    jx::net::SocketEventSelector* selector() override { return nullptr; }
    jx::util::IHttpAccess* httpAccess() override { return m_access; }
    tunnel::EncryptedProperties* properties() override { return &m_properties; }
    const tunnel::ApiSettings& apiSettings() const override { return m_api; }
    const tunnel::LaunchSettings& launchSettings() const override { return launch; }

    // Public so that a test can read the recorded lines and change the settings. launchSettings()
    // returns a reference to launch, so a change made before update() is what the service reads
    // there.
    launchertest::RecordingLog log;
    tunnel::LaunchSettings launch;

  private:
    jx::util::IHttpAccess* m_access;
    tunnel::EncryptedProperties m_properties;
    tunnel::ApiSettings m_api;
};

// The context keeps a bare pointer to m_api, and the service is given a bare pointer to the
// context. A test therefore creates the context first and the service second, so that the service
// is destroyed while both are still there.
class AccountServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { m_api.acceptAccessKey(kAccessKey); }
    // The test clock is moved through static functions, so without the reset an advance would
    // carry over into the next test.
    void TearDown() override {
        m_api.releaseKeepAlive();
        jx::core::Timer::resetTestClock();
    }

    std::string propertiesPath() const { return m_dir.path() + "/storage/0123456789abcdef.cfg"; }
    // A context on the properties file, as a new start of the launcher opens it.
    std::unique_ptr<TestContext> newContext() {
        // Each context opens its own EncryptedProperties on the one path, so two contexts share a
        // token only through the file, as two runs of the launcher would.
        return std::make_unique<TestContext>(&m_api, propertiesPath());
    }
    // The token as the file holds it, read afresh.
    std::string storedToken() const {
        // A separate object reads the file, so a token that the service merely kept in memory
        // would not be found. A missing token comes back as empty text.
        return tunnel::EncryptedProperties(propertiesPath().c_str(),
                                           tunnel::EncryptedProperties::passwordFor(propertiesPath().c_str()))
            .get("client.token")
            .utf8();
    }
    void storeToken(const std::string& token) {
        newContext()->properties()->set("client.token", token.c_str());
    }

    // Bounded: a keep-alive whose answer is in ends at once.
    static bool waitUntilIdle(const tunnel::AccountService& service) {
        // At most 500 sleeps of 10 ms, so about 5 s of real time; the state is read once more
        // afterwards, and a timeout returns false.
        for (int i = 0; i < 500 && service.isKeepAliveRunning(); ++i)
            jx::core::Thread::sleep(10);
        return !service.isKeepAliveRunning();
    }

    launchertest::TempDir m_dir;
    FakeApiService m_api;
};

// One start from a given stored token, with the calls the service must make and what it must leave.
struct StartRow {
    const char* name;
    const char* storedToken;  // "" none; "token-known" is accepted by the service, others are not
    const char* accessKey;
    // Runs after the good key and "token-known" are registered and before the service exists, so
    // it can change the answer to the very first call. It is called without a null check, hence
    // none() for rows with nothing to change.
    void (*script)(FakeApiService&);
    // Stands for three expectations: the result of update(), hasTargetList() afterwards, and
    // whether the target list carries the stored token or an empty one.
    bool ok;
    Strings calls;
    Strings lines;  // every line, in order
    const char* errorText;
    const char* tokenAfter;  // what the file holds afterwards; "*" a newly created token
};

void none(FakeApiService&) {}

const StartRow kStartRows[] = {
    {"FirstStartCreatesTheClient",
     "",
     kAccessKey,
     none,
     true,
     {"client.create", "client.login", "target.list"},
     {"info [Launcher] Client created.", "info [Launcher] Client updated.",
      "info [Launcher] Target list updated."},
     "",
     "*"},
    {"StoredTokenLogsInWithoutCreating",
     "token-known",
     kAccessKey,
     none,
     true,
     {"client.login", "target.list"},
     {"info [Launcher] Client updated.", "info [Launcher] Target list updated."},
     "",
     "token-known"},
    {"RefusedTokenIsResetAndAClientCreated",
     "token-deleted",
     kAccessKey,
     none,
     true,
     {"client.login", "client.create", "client.login", "target.list"},
     {"warn [Launcher] Failed to login client: Unknown client token", "info [Launcher] Reset token.",
      "info [Launcher] Client created.", "info [Launcher] Client updated.",
      "info [Launcher] Target list updated."},
     "",
     "*"},
    {"LoginFailingOtherwiseKeepsTheToken",
     "token-known",
     kAccessKey,
     [](FakeApiService& api) { api.failNext("client.login", 500, "Service busy"); },
     false,
     {"client.login"},
     {"error [Launcher] Failed to update client: Service busy"},
     "Failed to update client: Service busy",
     "token-known"},
    {"UnknownAccessKey",
     "",
     "bad-key",
     none,
     false,
     {"client.create"},
     {"error [Launcher] Failed to create client: Unknown access key"},
     "Failed to create client: Unknown access key",
     ""},
    {"RefusedTokenAndUnknownAccessKeyLeaveNoToken",
     "token-deleted",
     "bad-key",
     none,
     false,
     {"client.login", "client.create"},
     {"warn [Launcher] Failed to login client: Unknown client token", "info [Launcher] Reset token.",
      "error [Launcher] Failed to create client: Unknown access key"},
     "Failed to create client: Unknown access key",
     ""},
    {"EmptyTargetList",
     "token-known",
     kAccessKey,
     [](FakeApiService& api) { api.setItems("[]"); },
     false,
     {"client.login", "target.list"},
     {"info [Launcher] Client updated.", "error [Launcher] Target list is empty!"},
     "Target list is empty",
     "token-known"},
    {"TargetListRefused",
     "token-known",
     kAccessKey,
     [](FakeApiService& api) { api.failNext("target.list", 101, "Unknown session"); },
     false,
     {"client.login", "target.list"},
     {"info [Launcher] Client updated.", "warn [Launcher] Failed to update target list: Unknown session"},
     "Failed to update target list: Unknown session",
     "token-known"},
    // The store's format cannot hold an unbalanced brace: going on would create a client on every start.
    {"UnstorableTokenFailsTheStartWithAReason",
     "",
     kAccessKey,
     [](FakeApiService& api) { api.issueTokensAs("token}-"); },
     false,
     {"client.create"},
     {"error [Launcher] Failed to create client: its token can not be stored"},
     "Failed to create client: its token can not be stored",
     ""},
    // get() would give the placeholder back as the executable's directory: the login would send
    // another token, have it refused and leave a new client behind on every start.
    {"TokenWithThePlaceholderFailsTheStartWithAReason",
     "",
     kAccessKey,
     [](FakeApiService& api) { api.issueTokensAs("token-%APP_DIR%-"); },
     false,
     {"client.create"},
     {"error [Launcher] Failed to create client: its token can not be stored"},
     "Failed to create client: its token can not be stored",
     ""},
    {"NewTokenRefusedFailsTheStartWithAReason",
     "",
     kAccessKey,
     [](FakeApiService& api) { api.failNext("client.login", 101, "Unknown client token"); },
     false,
     {"client.create", "client.login"},
     {"info [Launcher] Client created.", "warn [Launcher] Failed to login client: Unknown client token",
      "info [Launcher] Reset token."},
     "Failed to update client: Unknown client token",
     ""},
    {"UnreachableService",
     "",
     kAccessKey,
     [](FakeApiService& api) { api.setUnreachable(true); },
     false,
     {},
     {"error [Launcher] Failed to create client: HTTP: 无法连接"},
     "Failed to create client: HTTP: 无法连接",
     ""},
};

// Each row gets its own directory, fake and context instead of the fixture's, so tokens, calls and
// log lines cannot leak between rows. The checks are EXPECTs, so one failing row does not hide
// those after it.
TEST_F(AccountServiceTest, StartSequences) {
    for (const StartRow& row : kStartRows) {
        SCOPED_TRACE(row.name);
        launchertest::TempDir dir;
        FakeApiService api;
        api.acceptAccessKey(kAccessKey);
        api.acceptToken("token-known");
        row.script(api);
        const std::string path = dir.path() + "/storage/0123456789abcdef.cfg";
        TestContext context(&api, path);
        context.launch.accessKey = row.accessKey;
        // With no stored token the property is left unset instead of being written as empty text,
        // which is the state of a first start.
        if (*row.storedToken)
            context.properties()->set("client.token", row.storedToken);

        tunnel::AccountService service(&context);
        EXPECT_EQ(row.ok, service.update());
        // Whole sequences are compared, so an extra call or a changed order fails as well as a
        // missing call.
        EXPECT_EQ(row.calls, api.methods());
        EXPECT_EQ(row.lines, context.log.lines());
        EXPECT_EQ(String(row.errorText), service.errorText());
        EXPECT_EQ(row.ok, service.hasTargetList());

        const std::string stored =
            tunnel::EncryptedProperties(path.c_str(), tunnel::EncryptedProperties::passwordFor(path.c_str()))
                .get("client.token")
                .utf8();
        // A refused token such as "token-deleted" also begins with "token-", so the prefix alone
        // would accept a token that was never replaced; the second check rules that out.
        if (std::string(row.tokenAfter) == "*") {
            EXPECT_EQ(0u, stored.find("token-")) << stored;
            EXPECT_NE(row.storedToken, stored);
        } else {
            EXPECT_EQ(row.tokenAfter, stored);
        }
        // After a failed start the list's token is empty even where the file keeps one:
        // LoginFailingOtherwiseKeepsTheToken leaves "token-known" in the file and "" here.
        EXPECT_EQ(String(row.ok ? stored.c_str() : ""), service.targetList().clientToken);
    }
}

TEST_F(AccountServiceTest, CallsCarryTheAccessKeyTokenAndSessionToTheirPaths) {
    auto context = newContext();
    tunnel::AccountService service(context.get());
    ASSERT_TRUE(service.update());

    const std::vector<FakeApiService::Call> calls = m_api.calls();
    // Guards the indexing below: 0 is client.create, 1 is client.login and 2 is target.list.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("/api/account", calls[0].path);
    EXPECT_EQ(kAccessKey, calls[0].params["access_key"].toString().utf8());
    EXPECT_EQ("1.2.3", calls[0].params["version"].toString().utf8());
    // Only the type is checked; the content of the marks is left open.
    EXPECT_TRUE(calls[0].params["marks"].is<jx::core::Dictionary<jx::core::Any>>());
    EXPECT_EQ("/api/account", calls[1].path);
    EXPECT_EQ(storedToken(), calls[1].params["token"].toString().utf8());
    EXPECT_EQ("/api/app", calls[2].path);
    EXPECT_EQ("session-2", calls[2].params["session_id"].toString().utf8());
}

TEST_F(AccountServiceTest, TheSecondStartReusesTheStoredTokenAndGetsTheTargets) {
    m_api.setItems(R"([{"id": 7}, {"id": 8}])");
    {
        auto first = newContext();
        tunnel::AccountService service(first.get());
        ASSERT_TRUE(service.update());
    }
    const std::string token = storedToken();
    auto context = newContext();
    tunnel::AccountService service(context.get());
    ASSERT_TRUE(service.update());
    // Three calls belong to the first start and two to the second, which has no client.create
    // because it found the token in the file.
    EXPECT_EQ((Strings{"client.create", "client.login", "target.list", "client.login", "target.list"}),
              m_api.methods());
    EXPECT_EQ(String(token.c_str()), service.targetList().clientToken);
    ASSERT_EQ(2, service.targetList().items.count());
    EXPECT_EQ(8, service.targetList().items[1].get<jx::core::Dictionary<jx::core::Any>>()->get("id").toInt());

    // A list once fetched is kept: a later update asks nothing.
    EXPECT_FALSE(service.update());
    // The false above means that nothing was fetched, not that the list was lost: the count stays
    // at five and the list is still there.
    EXPECT_EQ(5u, m_api.calls().size());
    EXPECT_TRUE(service.hasTargetList());
}

TEST_F(AccountServiceTest, NoKeepAliveWithoutATargetList) {
    m_api.failNext("target.list", 500, "Service busy");
    auto context = newContext();
    tunnel::AccountService service(context.get());
    EXPECT_FALSE(service.update());
    // Ten intervals make a keep-alive long overdue, so its absence below comes from the missing
    // list and not from the clock.
    jx::core::Timer::advanceTestClock(10 * tunnel::AccountService::kKeepAliveMs);
    service.tick();
    EXPECT_FALSE(service.isKeepAliveRunning());
    EXPECT_EQ(0, m_api.count("client.get"));
}

// client.get is held by the fake until released, so a started keep-alive is seen running.
TEST_F(AccountServiceTest, KeepAliveCallsClientGetEvery120SecondsOnItsOwnThread) {
    const int interval = tunnel::AccountService::kKeepAliveMs;
    const int early = 5000;  // real time passes too: "not yet" is checked this long before the interval
    auto context = newContext();
    tunnel::AccountService service(context.get());
    ASSERT_TRUE(service.update());
    m_api.holdKeepAlive();

    // The interval starts with the service.
    jx::core::Timer::advanceTestClock(interval - early);
    service.tick();
    EXPECT_FALSE(service.isKeepAliveRunning());
    jx::core::Timer::advanceTestClock(early);
    service.tick();
    EXPECT_TRUE(service.isKeepAliveRunning());
    // The keep-alive can count as running before its request reaches the fake. Without this wait
    // the last recorded call could still be target.list.
    ASSERT_TRUE(m_api.waitForCount("client.get", 1, 5000));
    const FakeApiService::Call call = m_api.calls().back();
    EXPECT_EQ("/api/account", call.path);
    EXPECT_EQ("session-2", call.params["session_id"].toString().utf8());

    // Due again while the first still waits for its answer: skipped, and the interval restarts.
    jx::core::Timer::advanceTestClock(interval);
    // The first request is still held, so this tick must not start a second one; the count of 1
    // after the release shows that.
    service.tick();
    m_api.releaseKeepAlive();
    ASSERT_TRUE(waitUntilIdle(service));
    EXPECT_EQ(1, m_api.count("client.get"));

    m_api.holdKeepAlive();
    jx::core::Timer::advanceTestClock(interval - early);
    // Had the skipped tick not restarted the interval, the keep-alive would be overdue here and
    // start at once.
    service.tick();
    EXPECT_FALSE(service.isKeepAliveRunning());
    jx::core::Timer::advanceTestClock(early);
    service.tick();
    EXPECT_TRUE(service.isKeepAliveRunning());
    ASSERT_TRUE(m_api.waitForCount("client.get", 2, 5000));
    m_api.releaseKeepAlive();
    ASSERT_TRUE(waitUntilIdle(service));
    EXPECT_EQ(2, m_api.count("client.get"));
}

TEST_F(AccountServiceTest, DestructionWaitsForTheKeepAliveAnswer) {
    auto context = newContext();
    auto service = std::make_unique<tunnel::AccountService>(context.get());
    ASSERT_TRUE(service->update());
    m_api.holdKeepAlive();
    jx::core::Timer::advanceTestClock(tunnel::AccountService::kKeepAliveMs);
    service->tick();
    // Makes sure that a request is really in flight, otherwise the destructor would have nothing
    // to wait for.
    ASSERT_TRUE(m_api.waitForCount("client.get", 1, 5000));

    // reset() blocks this thread until the answer is in, so the release has to come from another
    // one. The 50 ms give the destructor time to begin waiting.
    std::thread releaser([this] {
        jx::core::Thread::sleep(50);
        m_api.releaseKeepAlive();
    });
    service.reset();
    // Checked before the join: a destructor that returned early would normally find the request
    // still held, and the count would be 1.
    EXPECT_EQ(0, m_api.inFlight());
    releaser.join();
}

TEST(AccountServiceInvariantTest, ANullContextIsABrokenInvariant) {
    // The pattern names the checked expression and the source path, so renaming m_context or
    // moving the service's file means changing it too. In the raw string the backslashes reach the
    // regular expression unchanged and make the brackets and bars literal.
    jx::test::expectBrokenInvariant(
        {"null context", [] { tunnel::AccountService service(nullptr); },
         R"(\[m_context\|kernel/src/tunnel_launcher/service/AccountService\|12\])"});
}

}  // namespace
