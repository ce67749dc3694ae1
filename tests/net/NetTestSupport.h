#pragma once

#include <poll.h>

#include <chrono>
#include <functional>

#include "jx/core/Binary.h"
#include "jx/net/Socket.h"
#include "jx/net/SocketEventSelector.h"

namespace jx::net::test {

inline const IpAddress kLoopback(0x7F000001u);

// Runs selector cycles until done() holds or limitMs of real time have passed; returns done().
inline bool runUntil(SocketEventSelector& selector, const std::function<bool()>& done, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        selector.runOnce(1);
    }
    return true;
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
inline Socket listenLoopback() {
    Socket listener(Socket::TYPE_TCP);
    listener.setReuseAddress(true);
    listener.bind(SocketAddress(kLoopback, 0));
    listener.listen();
    return listener;
}

// A connected pair of blocking TCP sockets over loopback: `a` connected, `b` accepted.
inline void tcpPair(Socket& a, Socket& b) {
    Socket listener = listenLoopback();
    Socket client(Socket::TYPE_TCP);
    client.connect(listener.localAddress());
    listener.accept(b);
    a = std::move(client);
}

// Reads what the peer has within limitMs; returns the byte count, 0 on orderly end, -1 on error
// or when nothing came.
inline int readSome(Socket& s, jx::core::Binary& into, int limitMs = 2000) {
    if (!s.poll(true, false, false, limitMs))
        return -1;
    jx::core::Binary chunk;
    chunk.resize(65536);
    const int n = s.recv(chunk, 0, chunk.length());
    if (n > 0)
        into.append(chunk.data(), n);
    return n;
}

// Sends all of data from a test-side socket while the selector keeps running, so a channel on the
// same thread can read meanwhile. Stops early when stop() holds; returns the bytes sent.
inline int pumpSend(Socket& s, SocketEventSelector& selector, const jx::core::Binary& data,
                    const std::function<bool()>& stop, int limitMs = 5000) {
    s.setBlocking(false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int sent = 0;
    while (sent < data.length() && !stop() && std::chrono::steady_clock::now() < end) {
        const int n = s.send(data, sent, data.length() - sent);
        if (n > 0)
            sent += n;
        selector.runOnce(n > 0 ? 0 : 5);
    }
    return sent;
}

inline jx::core::Binary bytes(std::initializer_list<uint8_t> list) {
    return jx::core::Binary(std::vector<uint8_t>(list));
}

}  // namespace jx::net::test
