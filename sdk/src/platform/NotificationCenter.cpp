/*
 * Keeps registrations in one vector under a mutex and posts in two steps: the matching entries are
 * copied under the lock, then called one by one without it. Shared ownership keeps a removed
 * entry, and a handler running from it, alive until the post lets go, and the active flag tells
 * that post to skip it.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace tunnel::platform {

const char* const kDidEnterBackgroundNotification = "did enter background";
const char* const kWillEnterForegroundNotification = "will enter foreground";
const char* const kNetworkDidChangeNotification = "network did change";

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const void* observer, const std::string& name, Handler handler) {
    auto registration = std::make_shared<Registration>();
    registration->observer = observer;
    registration->name = name;
    registration->handler = std::move(handler);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_registrations.push_back(std::move(registration));
}

void NotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The order of the entries that stay is the order post calls them in. Unlike remove_if, the
    // partition also leaves the removed pointers intact behind it, and the loop below needs them
    // to clear active.
    auto removed = std::stable_partition(
        m_registrations.begin(), m_registrations.end(),
        [observer](const std::shared_ptr<Registration>& entry) { return entry->observer != observer; });
    for (auto it = removed; it != m_registrations.end(); ++it)
        (*it)->active = false;
    m_registrations.erase(removed, m_registrations.end());
}

void NotificationCenter::post(const std::string& name) {
    // An observer added by a handler during this post is not in the copy and is first called by
    // the next post.
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const std::shared_ptr<Registration>& entry : m_registrations)
            if (entry->name == name)
                matching.push_back(entry);
    }
    for (const std::shared_ptr<Registration>& entry : matching) {
        {
            // An earlier handler of this post may have removed this observer.
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!entry->active)
                continue;
        }
        entry->handler();
    }
}

int NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(
        std::count_if(m_registrations.begin(), m_registrations.end(),
                      [&name](const std::shared_ptr<Registration>& entry) { return entry->name == name; }));
}

}  // namespace tunnel::platform
