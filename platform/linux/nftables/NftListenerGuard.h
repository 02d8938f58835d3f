// The listener's guard: a thread of its own that takes the notification
// socket out of its group the moment its queue overflows.
//
// The kernel builds every notification of a commit for each listener while
// the committing process waits, even for a listener whose queue is full and
// drops them: with the listener in its group, a flush of a million elements
// by someone else took more than three times as long, and the set was open
// all that while. Once one notification is lost the next check replaces the
// sets from the bookkeeping anyway, so the rest of them are worth nothing;
// out of the group, the kernel makes none. The session's thread notices
// (Tripped), reads the queue, joins the group again and re-arms the guard.
#pragma once

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace tarnwall::platform::nft {

class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() { Stop(); }

  // Watches the listener `fd` until Stop (which comes before the socket
  // closes). Without a thread or an eventfd nothing watches; the checks then
  // find an overflow as before, by reading the queue.
  void Start(int fd) {
    Stop();
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return;
    stopping = false;
    tripped = false;
    try {
      thread = std::thread([this, fd] { Run(fd); });
    } catch (...) {
      ::close(wake);
      wake = -1;
    }
  }
  void Stop() noexcept {
    if (thread.joinable()) {
      stopping = true;
      Signal();
      thread.join();
    }
    if (wake >= 0) ::close(wake);
    wake = -1;
  }
  // True from the overflow on until Rearm: the listener is out of its group.
  bool Tripped() const { return tripped.load(); }
  // Watches again, once the listener is back in its group with its queue read.
  void Rearm() {
    tripped = false;
    Signal();
  }

 private:
  void Signal() noexcept {
    const std::uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
  void Run(int fd) {
    bool armed = true;
    for (;;) {
      pollfd wait[2] = {{wake, POLLIN, 0}, {fd, 0, 0}};  // the socket: its error only
      if (::poll(wait, armed ? 2 : 1, -1) < 0 && errno != EINTR) return;
      if ((wait[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        if (stopping) return;
        armed = !tripped;
        continue;
      }
      if (armed && (wait[1].revents & POLLERR) != 0) {
        const int group = NFNLGRP_NFTABLES;
        ::setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
        tripped = true;
        armed = false;
      }
    }
  }

  std::thread thread;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> tripped{false};
};

}  // namespace tarnwall::platform::nft
