#pragma once

namespace tunnel {

class ForwardTunnel;

// Judges a tunnel's traffic from its downstream statistics (bytes per second over the last completed
// 10-second and 60-second windows): high traffic belongs on a bandwidth node, low traffic on a standard
// one. The tunnel is borrowed and outlives the service. Selector thread only.
class OptimizeService {
  public:
    static constexpr int kHighRate = 524287;  // above this in either direction over 10 s: high
    static constexpr int kLowRate = 131071;   // at most this in every window and direction: low

    explicit OptimizeService(const ForwardTunnel* downstream);
    virtual ~OptimizeService() = default;

    bool bandwidthIsHigh() const;
    bool bandwidthIsLow() const;

  private:
    const ForwardTunnel* m_downstream;  // not owned
};

}  // namespace tunnel
