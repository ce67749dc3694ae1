#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tunnel::platform {

// What the host application announces about itself. On Linux nothing posts these in the shipped
// library; a host (or a test linking the static build) posts them to the default centre.
extern const char* const kDidEnterBackgroundNotification;   // "did enter background"
extern const char* const kWillEnterForegroundNotification;  // "will enter foreground"
// What the device's network announces: posted by the NetworkMonitor (on Linux, from the kernel's
// routing notices), or by a host that learns it otherwise.
extern const char* const kNetworkDidChangeNotification;  // "network did change"

// An in-process notification centre: observers register handlers for notification names, and a post
// calls every matching handler synchronously on the posting thread, in registration order. Any thread.
// No lock is held while a handler runs, so a handler may post, add or remove observers; an observer
// removed during a post is not called by it afterwards. A handler already running on another thread
// may still be finishing when removeObserver returns.
class NotificationCenter {
  public:
    using Handler = std::function<void()>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre, created on first use.
    static NotificationCenter& defaultCenter();

    // observer only identifies the registration; it is never dereferenced. Registering the same
    // observer and name twice makes two registrations.
    void addObserver(const void* observer, const std::string& name, Handler handler);
    // Removes every registration of observer.
    void removeObserver(const void* observer);
    void post(const std::string& name);

    // Registrations for name, of any observer.
    int observerCount(const std::string& name) const;

  private:
    struct Registration {
        const void* observer;
        std::string name;
        Handler handler;
        bool active = true;  // cleared under m_mutex on removal; read under it before each call
    };

    mutable std::mutex m_mutex;
    // Shared with posts in progress, which hold their own copy of the list.
    std::vector<std::shared_ptr<Registration>> m_registrations;
};

}  // namespace tunnel::platform
