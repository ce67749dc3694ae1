#pragma once

namespace jx::net {

// The process's bound socket descriptors (listeners, UDP servers), so that a child made by fork()
// lets go of them: the child's copies would keep the ports, and the parent, once it closed its own,
// could not listen on them again. In the child each is replaced by /dev/null under the same number, so
// the Socket objects it inherited stay harmless to close. Any thread; every call takes one lock, which
// fork() holds across itself.
class BoundSockets {
  public:
    static void add(int fd);
    // Forgets fd and closes it under the lock, so no fork can come between the two.
    static void closeAndForget(int fd);
};

}  // namespace jx::net
