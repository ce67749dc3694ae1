/*
 * Holds the one platform in force in a function-local static, filled by an install or else on
 * first use, both through putInForce.
 */
#include "platform/IPlatform.h"

namespace tunnel::platform {

namespace {

std::unique_ptr<IPlatform>& slot() {
    static std::unique_ptr<IPlatform> platform;
    return platform;
}

void putInForce(std::unique_ptr<IPlatform> platform) {
    // Asked before the move below, which leaves platform null.
    jx::core::setRandomSource(platform->randomSource());
    slot() = std::move(platform);
}

}  // namespace

IPlatform& hostPlatform() {
    if (!slot())
        putInForce(makeHostPlatform());
    return *slot();
}

void installHostPlatform(std::unique_ptr<IPlatform> platform) {
    putInForce(platform ? std::move(platform) : makeHostPlatform());
}

}  // namespace tunnel::platform
