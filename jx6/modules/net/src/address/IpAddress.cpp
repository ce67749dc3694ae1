/*
 * Converts IPv4 addresses between text, host-order numbers and resolver results. Parsing and
 * lookup both pass through ntohl, so the stored number shifts and compares the same on every
 * machine. Lookup copies the resolver's IPv4 entries, frees its list, then shuffles the copies;
 * the single-address lookup takes the first of these, so repeated calls can differ.
 */
#include "jx/net/IpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "jx/core/Random.h"

namespace jx::net {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// inet_addr cannot tell "255.255.255.255" from an error: accept the all-ones value only when the text
// is exactly four plain decimal parts that format back to the same text.
bool isPlainAllOnes(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4)
        return false;
    if (a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    char again[32];
    std::snprintf(again, sizeof(again), "%u.%u.%u.%u", a, b, c, d);
    // Refuses what sscanf tolerates, such as leading blanks or zeros.
    return text == again;
}

}  // namespace

IpAddress::IpAddress(const jx::core::String& text) {
    const std::string utf8 = text.utf8();
    const in_addr_t parsed = inet_addr(utf8.c_str());
    if (parsed != INADDR_NONE) {
        m_value = ntohl(parsed);
        return;
    }
    m_value = isPlainAllOnes(utf8) ? kAllOnes : 0;
}

jx::core::String IpAddress::toString() const {
    char text[INET_ADDRSTRLEN] = {};
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (m_value >> 24) & 0xFF, (m_value >> 16) & 0xFF,
                  (m_value >> 8) & 0xFF, m_value & 0xFF);
    return jx::core::String(text);
}

jx::core::Array<IpAddress> IpAddress::resolve(const jx::core::String& host) {
    jx::core::Array<IpAddress> result;
    if (host.isEmpty())
        return result;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without one socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.utf8().c_str(), nullptr, &hints, &list) != 0)
        return result;

    jx::core::Array<IpAddress> found;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
            continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        found.append(IpAddress(ntohl(sa->sin_addr.s_addr)));
    }
    freeaddrinfo(list);

    // Callers take the first address: a random order spreads them over every address of the host.
    jx::core::Random random;
    // Draws without replacement, so each found entry reaches the result exactly once.
    while (!found.isEmpty()) {
        const int pick = random.next(found.count());
        result.append(found[pick]);
        found.removeAt(pick);
    }
    return result;
}

IpAddress IpAddress::resolveFirst(const jx::core::String& host) {
    const jx::core::Array<IpAddress> all = resolve(host);
    return all.isEmpty() ? IpAddress() : all[0];
}

}  // namespace jx::net
