#pragma once

#include "tunnel_client/client/Error.h"
#include "tunnel_client/client/LoginInfo.h"
#include "tunnel_client/client/ProtocolClient.h"

namespace tunnel {

// A control connection logged in with the client's credentials: "zero_make" gives a "zero_id", then
// "zero_login" proves the token with a key over token, client type, version and zero id. Subclasses start
// their own requests from loggedIn. Selector thread only.
class SessionClient : public ProtocolClient {
  public:
    static const char* const kClientType;  // "ios"

    SessionClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                  const LoginInfo& loginInfo);
    ~SessionClient() override;

    bool isLoggedIn() const { return m_loggedIn; }
    const LoginInfo& loginInfo() const { return m_loginInfo; }

    // "zero_key": md5(sha1(sha256(md5(token + "ios" + version + zeroId)))), each step over the lower-case
    // hex text of the one before.
    static jx::core::String loginKey(const LoginInfo& loginInfo, const jx::core::String& zeroId);

  protected:
    // The node accepted the login.
    virtual void loggedIn(const jx::core::Dictionary<jx::core::Binary>& /*result*/) {}
    // Login refused (the node's code and message), or the connection failed or closed before login
    // (code -1). A node that refuses and then closes gives two calls unless the owner destroyed us.
    virtual void sessionFailed(const Error& /*error*/) {}

    void connectionOpened() override;
    void connectionOpenFailed() override;
    // Before login a close is the session's failure; after it, the subclass's to report.
    void connectionClosed() override;

  private:
    void _handle_zero_make();
    void _handle_zero_login(const jx::core::String& zeroId);

    LoginInfo m_loginInfo;
    bool m_loggedIn = false;
};

}  // namespace tunnel
