/*
 * Keeps the tunnels in a map under random ids and checks client tokens against a file. The raw
 * pointers from create() and find() are borrowed: tick() erases tunnels that have been without a
 * session for too long, so a pointer should be held only while a session is attached.
 */
#include "node/Registry.h"

#include <fstream>
#include <vector>

namespace testbed {

namespace {

// A tunnel nobody re-attached within this time is gone (the client gives up after 30 s of silence).
constexpr int64_t kUnboundLimitMs = 120000;

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

Registry::Registry(EventLoop* loop, const EdgeNodeConfig* config, NodeStats* stats)
    : m_loop(loop), m_config(config), m_stats(stats), m_random(std::random_device{}()) {}

int64_t Registry::now() const {
    return nodeNow(*m_config);
}

// An empty token is refused first, since a blank line in the file trims to empty and would match
// it. A file that cannot be opened yields no lines, so every token is refused.
bool Registry::isKnownToken(const std::string& token) const {
    if (token.empty())
        return false;
    std::ifstream in(m_config->tokensFile);
    std::string line;
    while (std::getline(in, line)) {
        if (trimmed(line) == token)
            return true;
    }
    return false;
}

Tunnel* Registry::create(const std::string& token, int64_t targetId) {
    std::string id = newId();
    auto tunnel = std::make_unique<Tunnel>(m_loop, m_config, m_stats, id, token, targetId, now());
    Tunnel* raw = tunnel.get();
    m_tunnels[id] = std::move(tunnel);
    return raw;
}

Tunnel* Registry::find(const std::string& id) {
    auto it = m_tunnels.find(id);
    return it == m_tunnels.end() ? nullptr : it->second.get();
}

std::string Registry::newId() {
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 2; ++i) {
        uint64_t r = m_random();
        for (int j = 0; j < 16; ++j, r >>= 4)
            id += digits[r & 15];
    }
    return id;
}

void Registry::tick() {
    int64_t t = now();
    std::vector<std::string> expired;
    for (auto& [id, tunnel] : m_tunnels) {
        tunnel->tick(t);
        // A tunnel unbound at 1000 ms goes at the first tick after 121000 ms. Ids are gathered
        // first because erasing here would invalidate the loop's iterator.
        if (!tunnel->session() && t - tunnel->unboundSince() > kUnboundLimitMs)
            expired.push_back(id);
    }
    for (const std::string& id : expired)
        m_tunnels.erase(id);
}

}  // namespace testbed
