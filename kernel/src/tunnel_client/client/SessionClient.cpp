#include "tunnel_client/client/SessionClient.h"

#include "jx/core/Digest.h"
#include "tunnel_client/client/DicRpc.h"

namespace tunnel {

using jx::core::Binary;
using jx::core::Dictionary;
using jx::core::String;

const char* const SessionClient::kClientType = "ios";

SessionClient::SessionClient(jx::net::SocketEventSelector* selector, const jx::net::SocketAddress& node,
                             const LoginInfo& loginInfo)
    : ProtocolClient(selector, node), m_loginInfo(loginInfo) {}

SessionClient::~SessionClient() = default;

void SessionClient::connectionOpened() {
    _handle_zero_make();
}

void SessionClient::connectionOpenFailed() {
    sessionFailed(Error{});
}

void SessionClient::connectionClosed() {
    if (!m_loggedIn)
        sessionFailed(Error{});
}

String SessionClient::loginKey(const LoginInfo& loginInfo, const String& zeroId) {
    // Joined without separators, so token "ab", version "1.2" and zero id "77" give "abios1.277".
    const String plain = loginInfo.clientToken + kClientType + loginInfo.clientVersion + zeroId;
    const String d1 = jx::core::md5Hex(jx::core::toUtf8(plain));
    const String d2 = jx::core::sha256Hex(jx::core::toUtf8(d1));
    const String d3 = jx::core::sha1Hex(jx::core::toUtf8(d2));
    return jx::core::md5Hex(jx::core::toUtf8(d3));
}

void SessionClient::_handle_zero_make() {
    rpc()->call(
        "zero_make", Dictionary<Binary>(),
        [this](const Dictionary<Binary>& result) {
            _handle_zero_login(jx::core::fromUtf8(result["zero_id"]));
        },
        [this](const Error& error) { sessionFailed(error); });
}

void SessionClient::_handle_zero_login(const String& zeroId) {
    Dictionary<Binary> params;
    params.set("client_token", jx::core::toUtf8(m_loginInfo.clientToken));
    params.set("client_type", Binary(kClientType));
    params.set("client_version", jx::core::toUtf8(m_loginInfo.clientVersion));
    params.set("zero_key", jx::core::toUtf8(loginKey(m_loginInfo, zeroId)));
    rpc()->call(
        "zero_login", params,
        [this](const Dictionary<Binary>& result) {
            m_loggedIn = true;
            loggedIn(result);
        },
        [this](const Error& error) { sessionFailed(error); });
}

}  // namespace tunnel
