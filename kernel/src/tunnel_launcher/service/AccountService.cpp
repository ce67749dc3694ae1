#include "tunnel_launcher/service/AccountService.h"

#include "jx/core/Assert.h"
#include "jx/core/Dictionary.h"
#include "jx/util/ILogRecorder.h"
#include "jx/util/PeerText.h"
#include "tunnel_launcher/service/ILauncherContext.h"
#include "tunnel_wrapper/EncryptedProperties.h"

using jx::core::Any;
using jx::core::Array;
using jx::core::String;

namespace tunnel {

namespace {

const char* const kSource = "kernel/src/tunnel_launcher/service/AccountService";
const char* const kTokenKey = "client.token";
// The service does not know the token (or the session) any more.
constexpr int kUnknownTokenCode = 101;

// The API client member is built from the context, so the check has to come first.
ILauncherContext* checkedContext(ILauncherContext* context) {
    if (!context)
        jx::core::raiseAssert("m_context", kSource, 12);
    return context;
}

}  // namespace

AccountService::AccountService(ILauncherContext* context)
    : m_context(checkedContext(context)),
      m_api(context->httpAccess(), context->apiSettings().apiUrl, String()),
      m_keepAliveTimer(kKeepAliveMs) {}

AccountService::~AccountService() {
    // The thread's closure holds the borrowed HTTP access, so it has to end while the context
    // still exists.
    m_keepAliveThread.join(-1);
}

bool AccountService::update() {
    if (hasTargetList())
        return false;
    // Cleared so that the reason of an earlier failed attempt does not outlast it.
    m_errorText = String();
    return _fetch();
}

int AccountService::nextDeadline() const {
    return hasTargetList() ? m_keepAliveTimer.remaining() : jx::core::Timer::NO_DEADLINE;
}

void AccountService::tick() {
    if (!hasTargetList() || !m_keepAliveTimer.expired())
        return;
    // Reset before the start is tried: if the previous call is still running, this turn is skipped
    // and the next comes a whole interval later.
    m_keepAliveTimer.reset();
    _doAsyncUpdate();
}

bool AccountService::_fetch() {
    if (!_ensureClient())
        return false;
    // Read only after _ensureClient(), which may have replaced the stored token.
    const String token = _token();
    Array<Any> items;
    if (!_fetchTargets(&items))
        return false;
    // m_targets stays untouched until both login and fetch have succeeded, because this token is
    // what hasTargetList() tests.
    m_targets.clientToken = token;
    m_targets.items = std::move(items);
    return true;
}

bool AccountService::_ensureClient() {
    if (!_token().isEmpty()) {
        if (_login())
            return true;
        // Only a refused token is emptied; any other failure ends the update.
        if (!_token().isEmpty())
            return false;
    }
    if (!_createClient())
        return false;
    if (_login())
        return true;
    // Refused right after its creation: the token is reset as for any refused one, but this start ends
    // here and must say why.
    if (m_errorText.isEmpty())
        m_errorText = "Failed to update client: " + m_api.errorText();
    return false;
}

bool AccountService::_login() {
    if (!m_api.sessionId().isEmpty())
        return false;
    const String token = _token();
    if (token.isEmpty())
        return false;
    jx::util::ILogRecorder* log = m_context->logRecorder();
    if (m_api.clientLogin(token, m_context->launchSettings().clientVersion)) {
        log->info("[Launcher] Client updated.");
        return true;
    }
    if (m_api.errorCode() == kUnknownTokenCode) {
        log->warn("[Launcher] Failed to login client: " + jx::util::peerText(m_api.errorText()));
        log->info("[Launcher] Reset token.");
        _setToken(String());
        return false;
    }
    log->error("[Launcher] Failed to update client: " + jx::util::peerText(m_api.errorText()));
    m_errorText = "Failed to update client: " + m_api.errorText();
    return false;
}

bool AccountService::_createClient() {
    const LaunchSettings& launch = m_context->launchSettings();
    String token;
    String reason;
    if (!m_api.clientCreate(launch.accessKey, launch.clientVersion, jx::core::Dictionary<String>(), &token)) {
        reason = m_api.errorText();
    } else if (!_setToken(token)) {
        // Going on with a token that is not kept would make every start create another client.
        reason = "its token can not be stored";
    } else {
        m_context->logRecorder()->info("[Launcher] Client created.");
        return true;
    }
    m_context->logRecorder()->error("[Launcher] Failed to create client: " + jx::util::peerText(reason));
    m_errorText = "Failed to create client: " + reason;
    return false;
}

bool AccountService::_fetchTargets(Array<Any>* items) {
    jx::util::ILogRecorder* log = m_context->logRecorder();
    if (!m_api.targetList(items)) {
        log->warn("[Launcher] Failed to update target list: " + jx::util::peerText(m_api.errorText()));
        m_errorText = "Failed to update target list: " + m_api.errorText();
        return false;
    }
    if (items->isEmpty()) {
        log->error("[Launcher] Target list is empty!");
        m_errorText = "Target list is empty";
        return false;
    }
    log->info("[Launcher] Target list updated.");
    return true;
}

void AccountService::_doAsyncUpdate() {
    if (isKeepAliveRunning())
        return;  // not duplicated
    jx::util::IHttpAccess* access = m_context->httpAccess();
    // The URL and session id are copied on the calling thread, so the closure never touches this
    // object or m_api.
    const jx::net::URL url = m_api.url();
    const String sessionId = m_api.sessionId();
    m_keepAliveThread.run([access, url, sessionId] {
        ApiClient api(access, url, sessionId);
        jx::core::Dictionary<Any> answer;
        api.clientGet(&answer);  // the call only keeps the session alive; its answer is of no use
    });
}

String AccountService::_token() const {
    return m_context->properties()->get(kTokenKey);
}

bool AccountService::_setToken(const String& token) {
    // Literally: the login reads it back and must send exactly what the service gave out.
    return m_context->properties()->setLiteral(kTokenKey, token);
}

}  // namespace tunnel
