#pragma once

#include "AsyncTestSupport.h"
#include "jx/async/SocketReactor.h"
#include "jx/async/TcpSocket.h"
#include "jx/core/Binary.h"
#include "jx/net/Socket.h"

namespace jx::async::test {

// Connects `mine` to a fresh loopback listener through the reactor and accepts the other end into
// `peer` (blocking, as the test's own side). False when the connect did not succeed in time.
inline bool connectPair(SocketReactor& reactor, TcpSocket& mine, jx::net::Socket& peer) {
    jx::net::Socket listener = listenLoopback();
    int result = -1;
    mine.connect(
        listener.localAddress(), [&](bool ok) { result = ok ? 1 : 0; }, 2000);
    if (!runUntil(reactor, [&] { return result != -1; }) || result != 1)
        return false;
    return listener.accept(peer);
}

// Reads whatever the peer has until limitMs pass without data; returns all of it. Stops at end of
// stream or error.
inline jx::core::Binary readAll(jx::net::Socket& s, int quietMs = 500) {
    jx::core::Binary all;
    jx::core::Binary chunk;
    chunk.resize(65536);
    while (s.poll(true, false, false, quietMs)) {
        const int n = s.recv(chunk, 0, chunk.length());
        if (n <= 0)
            break;
        all.append(chunk.data(), n);
    }
    return all;
}

inline jx::core::Binary pattern(int length) {
    jx::core::Binary data;
    data.resize(length);
    for (int i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>((i * 31 + i / 251) & 0xFF);
    return data;
}

}  // namespace jx::async::test
