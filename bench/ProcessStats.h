#pragma once

// What the product-path benchmark reads about other processes and the machine, from /proc.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// CPU seconds the process has used (utime + stime of every thread); with `reapedChildren` also what its
// children used that it has waited for (a forking relay's per-connection processes). -1 when unreadable.
double cpuSeconds(pid_t pid, bool reapedChildren = false);

// Context switches of the process so far: voluntary and involuntary, summed over its threads (those
// alive now; a thread that ended takes its count with it). -1 when unreadable.
long contextSwitches(pid_t pid);

// Resident memory in KiB (VmRSS); -1 when unreadable.
long residentKiB(pid_t pid);

// The descriptors the process has open (entries of /proc/PID/fd); -1 when unreadable.
long openDescriptors(pid_t pid);

// The ports of `ports` on which some socket listens (TCP) or is bound (UDP), any address, as `ss -ltn`
// and `ss -lun` would show them.
std::vector<uint16_t> portsInUse(const std::vector<uint16_t>& tcp, const std::vector<uint16_t>& udp);

// Remote ports of the process's established TCP connections to any of `remotes`, one per connection.
std::vector<uint16_t> connectedPorts(pid_t pid, const std::vector<uint16_t>& remotes);

// One line naming the machine: processor model, cores, memory and the OS's pretty name.
std::string machineLine();

}  // namespace bench
