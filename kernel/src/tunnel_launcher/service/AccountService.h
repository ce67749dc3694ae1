#pragma once

#include "jx/core/Any.h"
#include "jx/core/Array.h"
#include "jx/core/String.h"
#include "jx/core/Thread.h"
#include "jx/core/Timer.h"
#include "tunnel_launcher/api/ApiClient.h"

namespace tunnel {

class ILauncherContext;

// The service's targets, with the client token of the login that fetched them.
struct TargetList {
    jx::core::String clientToken;  // empty until a fetch succeeded
    jx::core::Array<jx::core::Any> items;
};

// Gives the launcher a logged-in client and the list of targets to protect. The device becomes a client
// once, with the access key; the client token is kept under "client.token" in the launcher's properties
// and reused by every later start. A token the service no longer knows (error 101) is dropped and a new
// client is created. While targets are known, a "client.get" call every 120 s keeps the session alive.
//
// The context is borrowed and outlives the service. update() and tick() run on the worker thread; the
// keep-alive runs on a thread of its own with its own API client over the context's (serialised) HTTP
// access, and shares nothing else. The destructor waits for it.
class AccountService {
  public:
    static constexpr int kKeepAliveMs = 120000;

    explicit AccountService(ILauncherContext* context);
    virtual ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Logs in (creating the client first when needed) and fetches the targets. False when a step failed
    // (errorText() says which), and also when a list had been fetched already.
    bool update();
    // Starts the keep-alive when targets are known and its interval has passed.
    void tick();
    // Until the keep-alive is due; none without targets.
    int nextDeadline() const;

    const TargetList& targetList() const { return m_targets; }
    bool hasTargetList() const { return !m_targets.clientToken.isEmpty(); }
    // A keep-alive call is waiting for its answer.
    bool isKeepAliveRunning() const { return m_keepAliveThread.state() != jx::core::Thread::State::STOPPED; }
    // Why the last update failed; "" otherwise.
    const jx::core::String& errorText() const { return m_errorText; }

  private:
    bool _fetch();
    bool _ensureClient();
    bool _login();
    bool _createClient();
    bool _fetchTargets(jx::core::Array<jx::core::Any>* items);
    void _doAsyncUpdate();

    jx::core::String _token() const;
    // False when the properties refuse the token (their format cannot hold it).
    bool _setToken(const jx::core::String& token);

    ILauncherContext* m_context;  // not owned
    ApiClient m_api;
    jx::core::String m_errorText;
    TargetList m_targets;
    jx::core::Timer m_keepAliveTimer;
    jx::core::Thread m_keepAliveThread;
};

}  // namespace tunnel
