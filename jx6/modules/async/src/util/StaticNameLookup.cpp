/*
 * Answers host lookups from an in-memory table. lookup never calls back directly: it posts the
 * answer to the reactor, and an unlisted host gets an empty array. Queued answers are counted, and
 * the count must be zero at destruction.
 */
#include "jx/async/StaticNameLookup.h"

#include "jx/async/SocketReactor.h"
#include "jx/core/Assert.h"

namespace jx::async {

namespace {

constexpr const char* kSource = "jx6/modules/async/src/util/StaticNameLookup";

}  // namespace

StaticNameLookup::StaticNameLookup(SocketReactor* reactor) : m_reactor(reactor) {}

StaticNameLookup::~StaticNameLookup() {
    // A queued answer refers to this object.
    JX_ASSERT(m_inflight == 0, kSource);
}

void StaticNameLookup::set(const jx::core::String& host,
                           const jx::core::Array<jx::net::IpAddress>& addresses) {
    m_table.set(host, addresses);
}

void StaticNameLookup::remove(const jx::core::String& host) {
    m_table.remove(host);
}

void StaticNameLookup::clear() {
    m_table.clear();
}

void StaticNameLookup::lookup(
    const jx::core::String& host,
    const std::function<void(const jx::core::Array<jx::net::IpAddress>&)>& callback) {
    // With a null reactor the callback is dropped uncalled.
    if (!callback || m_reactor == nullptr)
        return;
    const jx::core::Array<jx::net::IpAddress>* entry = m_table.find(host);
    _postDeliver(callback, entry != nullptr ? *entry : jx::core::Array<jx::net::IpAddress>());
}

void StaticNameLookup::_postDeliver(
    const std::function<void(const jx::core::Array<jx::net::IpAddress>&)>& callback,
    const jx::core::Array<jx::net::IpAddress>& addresses) {
    ++m_inflight;
    // The addresses are captured by value, so a later set, remove or clear does not alter a queued
    // answer.
    m_reactor->post([this, callback, addresses] {
        callback(addresses);
        JX_ASSERT(m_inflight > 0, kSource);
        // Lowered only after the callback returns, so destroying this object inside it trips the
        // destructor's assertion.
        --m_inflight;
    });
}

}  // namespace jx::async
