/*
 * Turns routing messages into three tables and tells whether a batch brought something new that is
 * usable. The dumps asked for by learnCurrent and the notices handed in from outside take the same
 * path: apply walks the batch and _applyOne updates one table per message. For a dump the verdict
 * is dropped, so it only fills the tables against which later notices are compared.
 */
#include "platform/NetworkState.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tunnel::platform {

namespace {

constexpr size_t kBufferSize = 16384;
// A dump the kernel does not finish in this time is left as far as it got.
constexpr int kDumpTimeoutMs = 2000;

// Appends the raw bytes in host order, which is enough for keys that are only compared within this
// process.
template <typename T>
void appendValue(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void appendAttribute(std::string& key, const rtattr* attribute) {
    // The length goes in front so that neighbouring attributes cannot run together: an IPv4
    // gateway adds a length of 4 and its four bytes, a missing one just a length of 0.
    const uint16_t length = attribute ? static_cast<uint16_t>(RTA_PAYLOAD(attribute)) : 0;
    appendValue(key, length);
    if (attribute)
        key.append(static_cast<const char*>(RTA_DATA(attribute)), length);
}

// The attributes that follow a message's fixed header, indexed by type (the last of a type wins).
template <size_t N>
void readAttributes(const rtattr* (&out)[N], const void* payload, size_t length, size_t headerLength) {
    // Callers pass an uninitialised array and take a null slot to mean that the attribute is
    // absent.
    for (auto& slot : out)
        slot = nullptr;
    if (length < headerLength)
        return;
    // A 20-byte address payload with its 8-byte ifaddrmsg leaves 12 bytes of attributes; with none
    // left, RTA_OK fails at once.
    int left = static_cast<int>(length - NLMSG_ALIGN(headerLength));
    // RTA_OK compares its unsigned length field with the signed count it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* attribute = reinterpret_cast<const rtattr*>(static_cast<const uint8_t*>(payload) +
                                                           NLMSG_ALIGN(headerLength));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
#pragma GCC diagnostic pop
        // Types beyond the array, which a kernel newer than the headers may send, are skipped and
        // not written past its end.
        if (attribute->rta_type < N)
            out[attribute->rta_type] = attribute;
    }
}

// Sends one dump request and applies its answer to state; false when the kernel could not be asked.
bool dump(int fd, uint16_t type, uint32_t sequence, NetworkState& state) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // 16 bytes of header and 1 of body make 17; sizeof request would also count the struct's
    // padding.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = AF_UNSPEC;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
        return false;
    uint8_t buffer[kBufferSize];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A receive timeout ends here as well; entries applied from earlier reads stay in state.
        if (n <= 0)
            return false;
        // The end may share its read with the last entries.
        state.apply(buffer, static_cast<size_t>(n));
        int left = static_cast<int>(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
            // The three dumps share a socket, so only messages bearing this request's number may
            // end its loop.
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
        }
    }
}

}  // namespace

bool NetworkState::learnCurrent() {
    // Blocking, unlike the monitor's socket, and joined to no group, so that live notices do not
    // mix with the answers.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // 2000 ms becomes 2 s and 0 microseconds. Without a limit, a recv that gets no answer would
    // hold up the caller for good.
    timeval timeout{kDumpTimeoutMs / 1000, (kDumpTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The first dump that fails keeps the later ones from being asked, while the tables keep what
    // was learnt up to then.
    const bool learnt = dump(fd, RTM_GETLINK, 1, *this) && dump(fd, RTM_GETADDR, 2, *this) &&
                        dump(fd, RTM_GETROUTE, 3, *this);
    ::close(fd);
    return learnt;
}

void NetworkState::clear() {
    m_addresses.clear();
    m_routes.clear();
    m_interfaces.clear();
}

bool NetworkState::apply(const uint8_t* data, size_t length) {
    bool changed = false;
    int left = static_cast<int>(length);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
#pragma GCC diagnostic pop
        // The payload length below is an unsigned subtraction, which would wrap for a smaller
        // value.
        if (header->nlmsg_len < NLMSG_HDRLEN)
            break;
        // The call stands left of the || so that it still runs once changed is true; the other way
        // round, later messages would be skipped.
        changed =
            _applyOne(header->nlmsg_type, NLMSG_DATA(header), header->nlmsg_len - NLMSG_HDRLEN) || changed;
    }
    return changed;
}

// Takes one message with its netlink header already removed. Removals update the tables but return
// false; a payload shorter than its fixed header, or another message type, leaves them as they
// are.
bool NetworkState::_applyOne(uint16_t type, const void* payload, size_t length) {
    switch (type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            if (length < sizeof(ifaddrmsg))
                return false;
            const auto* message = static_cast<const ifaddrmsg*>(payload);
            const rtattr* attributes[IFA_MAX + 1];
            readAttributes(attributes, payload, length, sizeof(ifaddrmsg));
            uint32_t flags = message->ifa_flags;
            // The header's field has room for the low 8 flag bits only; IFA_FLAGS, when sent,
            // carries all 32.
            if (attributes[IFA_FLAGS] && RTA_PAYLOAD(attributes[IFA_FLAGS]) >= sizeof(uint32_t))
                std::memcpy(&flags, RTA_DATA(attributes[IFA_FLAGS]), sizeof flags);
            std::string key;
            appendValue(key, message->ifa_family);
            appendValue(key, message->ifa_index);
            appendValue(key, message->ifa_prefixlen);
            // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the
            // device's own; IPv6 often sends IFA_ADDRESS alone.
            appendAttribute(key, attributes[IFA_LOCAL] ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS]);
            // An address still being checked for duplicates (or found to be one) cannot be used yet: it
            // counts when it has passed.
            const bool usable = type == RTM_NEWADDR && !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
            if (!usable) {
                // Forgetting the key makes the next usable notice count: an address first
                // announced as tentative returns false here, and true below when announced again
                // without that flag.
                m_addresses.erase(key);
                return false;
            }
            return m_addresses.insert(key).second;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            if (length < sizeof(rtmsg))
                return false;
            const auto* message = static_cast<const rtmsg*>(payload);
            const rtattr* attributes[RTA_MAX + 1];
            readAttributes(attributes, payload, length, sizeof(rtmsg));
            uint32_t table = message->rtm_table;
            // rtm_table is 8 bits wide, so a table such as 1000 can only be told from the
            // attribute.
            if (attributes[RTA_TABLE] && RTA_PAYLOAD(attributes[RTA_TABLE]) >= sizeof(uint32_t))
                std::memcpy(&table, RTA_DATA(attributes[RTA_TABLE]), sizeof table);
            if (message->rtm_dst_len != 0 || table != RT_TABLE_MAIN || message->rtm_type != RTN_UNICAST)
                return false;
            // The table is left out, since only the main one gets this far. The priority keeps two
            // default routes apart, say with metrics 100 and 600.
            std::string key;
            appendValue(key, message->rtm_family);
            appendValue(key, message->rtm_tos);
            appendAttribute(key, attributes[RTA_PRIORITY]);
            if (type == RTM_DELROUTE) {
                m_routes.erase(key);
                return false;
            }
            std::string leadsTo;
            appendAttribute(leadsTo, attributes[RTA_OIF]);
            appendAttribute(leadsTo, attributes[RTA_GATEWAY]);
            appendAttribute(leadsTo, attributes[RTA_MULTIPATH]);
            auto known = m_routes.find(key);
            if (known != m_routes.end() && known->second == leadsTo)
                return false;
            m_routes[key] = leadsTo;
            return true;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            if (length < sizeof(ifinfomsg))
                return false;
            const auto* message = static_cast<const ifinfomsg*>(payload);
            if (type == RTM_DELLINK) {
                m_interfaces.erase(message->ifi_index);
                return false;
            }
            // IFF_UP alone is the administrative setting: an interface with its cable pulled can
            // stay up without running.
            const bool running = (message->ifi_flags & IFF_UP) && (message->ifi_flags & IFF_RUNNING);
            auto known = m_interfaces.find(message->ifi_index);
            // An unknown interface counts as not running. Notices of down, running, running, down,
            // running return false, true, false, false, true.
            const bool wasRunning = known != m_interfaces.end() && known->second;
            m_interfaces[message->ifi_index] = running;
            return running && !wasRunning;
        }
        default:
            return false;
    }
}

}  // namespace tunnel::platform
