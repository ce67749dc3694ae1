#pragma once

namespace tunnel::platform {

class NotificationCenter;

// Passes the host application's own lifecycle notices on: posts kDidEnterBackgroundNotification and
// kWillEnterForegroundNotification to the centre it was started with. Made and started when the
// lifecycle observer is installed (under the SDK lock), stopped and destroyed by the uninstall. It may
// post from any thread except one holding the SDK lock; the post waits until the reaction has run.
class ILifecycleSource {
  public:
    virtual ~ILifecycleSource() = default;  // stops
    // center outlives the source. False when the platform refuses; the host may still post itself.
    virtual bool start(NotificationCenter* center) = 0;
    // When it returns, no post of the source is running and none follows.
    virtual void stop() = 0;
};

}  // namespace tunnel::platform
