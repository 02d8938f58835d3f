// What the kernel still enforces of the session: the nftables notifications
// of the network namespace, a look at the table's sets and rules, and, when
// asked, a comparison of every element with the reference counts.
//
// Nobody but the session can change an owned table through a socket of their
// own (the kernel refuses them), yet a process with a duplicate of the
// session's socket can, and the kernel then reports the change under the
// session's port id, so the port id does not tell the session's own changes
// from others'. The session's own element commits are made with the monitor
// out of its group instead (see PauseMonitor): every element deletion heard
// is someone else's, and the ruleset generation tells whether anyone
// committed while the monitor was not listening.
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/nftables/NftBatch.h"
#include "platform/linux/nftables/NftNetlink.h"
#include "platform/linux/nftables/NftPacketFilter.h"

namespace tarnwall::platform {
namespace {

// Notification kinds of kernels that know the destroy requests (6.3 on);
// older headers lack the names.
constexpr std::uint8_t kMsgDestroyTable = 26;
constexpr std::uint8_t kMsgDestroyChain = 27;
constexpr std::uint8_t kMsgDestroyRule = 28;
constexpr std::uint8_t kMsgDestroySet = 29;
constexpr std::uint8_t kMsgDestroySetElem = 30;

// Room for the notifications of several batches of the engine (5000
// addresses, some 70 bytes each as a notification, in kernel buffers of
// about twice that); the kernel doubles the figure for its bookkeeping.
constexpr int kMonitorBuffer = 4 << 20;

// Elements asked for in one request of the full comparison, and the receive
// buffer for its answers (one message of some 100 bytes per element, each
// in a kernel buffer of about 4 KiB; the kernel doubles the figure).
constexpr std::size_t kElementsPerQuery = 2048;
constexpr int kQueryBuffer = 8 << 20;

std::string_view StringAttribute(const nlattr* attribute) {
  const char* text = static_cast<const char*>(mnl_attr_get_payload(attribute));
  return std::string_view(text, strnlen(text, mnl_attr_get_payload_len(attribute)));
}

// Calls f(attribute) for each attribute in `length` bytes from `start`
// (libmnl's iteration macros are C's: they convert from void*).
template <typename F>
void ForEachAttribute(const void* start, std::size_t length, F&& f) {
  auto* attribute = static_cast<const nlattr*>(start);
  for (int left = static_cast<int>(length); mnl_attr_ok(attribute, left);
       left -= static_cast<int>(MNL_ALIGN(attribute->nla_len)), attribute = mnl_attr_next(attribute)) {
    f(attribute);
  }
}
template <typename F>
void ForEachNested(const nlattr* nest, F&& f) {
  ForEachAttribute(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), f);
}

// The table attribute is number 1 in the table, chain, rule, set and element
// messages alike; the set's name is number 2 in set and element messages.
struct Names {
  std::string_view table, second;
  const nlattr* elements = nullptr;
};
Names ReadNames(const nlmsghdr* header) {
  Names names;
  const auto* payload = static_cast<const char*>(mnl_nlmsg_get_payload(header));
  ForEachAttribute(payload + sizeof(nfgenmsg), mnl_nlmsg_get_payload_len(header) - sizeof(nfgenmsg),
                   [&](const nlattr* attribute) {
                     switch (mnl_attr_get_type(attribute)) {
                       case 1: names.table = StringAttribute(attribute); break;
                       case 2:
                         if (mnl_attr_get_payload_len(attribute) > 0) names.second = StringAttribute(attribute);
                         break;
                       case NFTA_SET_ELEM_LIST_ELEMENTS: names.elements = attribute; break;
                       default: break;
                     }
                   });
  return names;
}

// Calls f(key bytes, length) for every element key of an element list.
template <typename F>
void ForEachKey(const nlattr* list, F&& f) {
  ForEachNested(list, [&](const nlattr* element) {
    ForEachNested(element, [&](const nlattr* part) {
      if (mnl_attr_get_type(part) != NFTA_SET_ELEM_KEY) return;
      ForEachNested(part, [&](const nlattr* value) {
        if (mnl_attr_get_type(value) == NFTA_DATA_VALUE) {
          f(static_cast<const std::uint8_t*>(mnl_attr_get_payload(value)), mnl_attr_get_payload_len(value));
        }
      });
    });
  });
}

// A 32-bit attribute in network order.
std::uint32_t BigEndian32(const nlattr* attribute) {
  const auto* b = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A GETSETELEM request for the `count` elements from `first`, of the set.
template <std::size_t N>
const nlmsghdr* ElementQuery(char* buffer, std::uint32_t seq, const char* set, const nft::Address<N>* first,
                             std::size_t count) {
  nlmsghdr* header = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_ACK, seq);
  mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, NftPacketFilter::kTableName);
  mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, set);
  nlattr* list = mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
  for (std::size_t i = 0; i < count; ++i) {
    nlattr* element = mnl_attr_nest_start(header, NFTA_LIST_ELEM);
    nlattr* key = mnl_attr_nest_start(header, NFTA_SET_ELEM_KEY);
    mnl_attr_put(header, NFTA_DATA_VALUE, N, first[i].data());
    mnl_attr_nest_end(header, key);
    mnl_attr_nest_end(header, element);
  }
  mnl_attr_nest_end(header, list);
  return header;
}

template <std::size_t N>
void PushKey(std::vector<nft::Address<N>>& into, const std::uint8_t* key, std::size_t length) {
  if (length != N) return;
  nft::Address<N> address;
  std::memcpy(address.data(), key, N);
  into.push_back(address);
}

}  // namespace

Result NftPacketFilter::OpenMonitor(bool fresh) {
  std::unique_ptr<mnl_socket, SocketCloser> m(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!m) return NetlinkResultFromErrno(errno);
  if (mnl_socket_bind(m.get(), 1U << (NFNLGRP_NFTABLES - 1), MNL_SOCKET_AUTOPID) < 0)
    return NetlinkResultFromErrno(errno);
  nft::SetSocketBuffer(mnl_socket_get_fd(m.get()), SO_RCVBUFFORCE, SO_RCVBUF, kMonitorBuffer);
  monitor = std::move(m);
  if (fresh) {
    sessionLost = 0;
    missedNotifications = false;
    ForEachFamily([](auto& family, std::size_t) { family.gone.clear(); });
  }
  return kSuccess;
}

// Reads every queued notification. A deleted table, set, chain or rule of
// the session's table marks the session lost; deleted elements are kept
// until CheckFilters reports their filters (the session's own element
// commits are never heard: the monitor is out of its group for them). A full queue
// lost notifications: the next check then compares every element.
void NftPacketFilter::ReadNotifications() {
  if (!monitor) return;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::recv(mnl_socket_get_fd(monitor.get()), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        missedNotifications = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) missedNotifications = true;
      return;
    }
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(header, remaining);
         header = mnl_nlmsg_next(header, &remaining)) {
      if ((header->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
      if (header->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) continue;
      const auto* generic = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));
      const std::uint8_t kind = header->nlmsg_type & 0xFF;
      // Every commit's last notification, of no family.
      if (kind == NFT_MSG_NEWGEN) {
        ReadGenerationId(header);
        continue;
      }
      if (generic->nfgen_family != NFPROTO_INET) continue;
      const bool tableGone = kind == NFT_MSG_DELTABLE || kind == kMsgDestroyTable;
      const bool structure = kind == NFT_MSG_NEWTABLE || kind == NFT_MSG_NEWSET || kind == NFT_MSG_NEWCHAIN ||
                             kind == NFT_MSG_NEWRULE || kind == NFT_MSG_DELSET || kind == NFT_MSG_DELCHAIN ||
                             kind == NFT_MSG_DELRULE || kind == kMsgDestroySet || kind == kMsgDestroyChain ||
                             kind == kMsgDestroyRule;
      const bool deleted = kind == NFT_MSG_DELSETELEM || kind == kMsgDestroySetElem;
      const bool added = kind == NFT_MSG_NEWSETELEM;
      if (!tableGone && !structure && !deleted && !added) continue;
      const Names names = ReadNames(header);
      if (names.table != kTableName) continue;
      // The session's own batches are never heard: every change here is
      // someone else's. A table gone ends the session; any other change to
      // its objects is for the structure check to find and mend.
      if (tableGone) {
        if (sessionLost == kSuccess) sessionLost = kFwpSessionAborted;
        continue;
      }
      if (structure) {
        structureChanged = true;
        continue;
      }
      if (names.elements == nullptr || sets[0].name == nullptr) continue;
      ForEachFamily([&](auto& family, std::size_t f) {
        if (names.second != sets[f].name) return;
        ForEachKey(names.elements, [&](const std::uint8_t* key, std::size_t length) {
          PushKey(added ? family.foreign : family.gone, key, length);
        });
      });
    }
  }
}

// The generation a NEWGEN notification carries: the notifications reached it.
void NftPacketFilter::ReadGenerationId(const nlmsghdr* header) {
  const auto* payload = static_cast<const char*>(mnl_nlmsg_get_payload(header));
  ForEachAttribute(payload + sizeof(nfgenmsg), mnl_nlmsg_get_payload_len(header) - sizeof(nfgenmsg),
                   [&](const nlattr* attribute) {
                     if (mnl_attr_get_type(attribute) == NFTA_GEN_ID && mnl_attr_get_payload_len(attribute) == 4) {
                       heardGeneration = BigEndian32(attribute);
                     }
                   });
}

// The namespace's ruleset generation: the kernel counts every commit, by
// anyone, of any table.
Result NftPacketFilter::ReadGeneration(std::uint32_t& generation) {
  bool found = false;
  const Result r = Query(NFT_MSG_GETGEN, NLM_F_ACK, nullptr, [&](const nlmsghdr* answer) {
    if ((answer->nlmsg_type & 0xFF) != NFT_MSG_NEWGEN) return;
    const auto* payload = static_cast<const char*>(mnl_nlmsg_get_payload(answer));
    ForEachAttribute(payload + sizeof(nfgenmsg), mnl_nlmsg_get_payload_len(answer) - sizeof(nfgenmsg),
                     [&](const nlattr* attribute) {
                       if (mnl_attr_get_type(attribute) == NFTA_GEN_ID && mnl_attr_get_payload_len(attribute) == 4) {
                         generation = BigEndian32(attribute);
                         found = true;
                       }
                     });
  });
  if (r != kSuccess) return r;
  return found ? kSuccess : kGenFailure;
}

// Around a commit of the session's own (with the set moves that may come
// with it): the monitor leaves its group, since the kernel makes a
// notification of every element of a batch for every listener (that more
// than doubles a full load), and the generation is noted. After it, the
// monitor joins it again, and a generation that moved by more than the
// session's applied batches says someone else committed while nobody
// listened: the next check then compares every element.
void NftPacketFilter::PauseMonitor() {
  ReadNotifications();
  pausedAt.reset();
  std::uint32_t generation = 0;
  if (ReadGeneration(generation) == kSuccess && GenerationHeard(generation)) pausedAt = generation;
  appliedAtPause = appliedBatches;
  // Leaving the group is enough for the kernel to make no notifications
  // (and cheaper than closing the socket); closing is the fallback.
  const int group = NFNLGRP_NFTABLES;
  if (monitor &&
      ::setsockopt(mnl_socket_get_fd(monitor.get()), SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group) != 0) {
    monitor.reset();
  }
}

void NftPacketFilter::ResumeMonitor() {
  const auto before = pausedAt;
  pausedAt.reset();
  const int group = NFNLGRP_NFTABLES;
  const Result reopened = monitor && ::setsockopt(mnl_socket_get_fd(monitor.get()), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
                                                  &group, sizeof group) == 0
                              ? kSuccess
                              : OpenMonitor(false);
  std::uint32_t generation = 0;
  if (reopened != kSuccess || !before || ReadGeneration(generation) != kSuccess ||
      generation - *before != appliedBatches - appliedAtPause) {
    missedNotifications = true;
  }
  if (reopened == kSuccess && before) heardGeneration = generation;
}

// The session's own objects were just made with the listener in its group:
// what it heard of them is no news, and the generation now is the one heard.
void NftPacketFilter::ListenFromNow() {
  ReadNotifications();
  structureChanged = false;
  std::uint32_t generation = 0;
  if (ReadGeneration(generation) == kSuccess) heardGeneration = generation;
}

// Whether the notifications reached `generation`, read from the kernel: a
// commit that was made since the last read may not have queued its
// notifications yet (the kernel counts it first), so a generation not yet
// heard gets one more read after a short wait for them. False: a commit went
// unheard (its notifications read by someone else, or never made for a
// listener out of its group).
bool NftPacketFilter::GenerationHeard(std::uint32_t generation) {
  const auto reached = [&] { return heardGeneration && static_cast<std::int32_t>(generation - *heardGeneration) <= 0; };
  if (reached()) return true;
  if (monitor) {
    pollfd wait{mnl_socket_get_fd(monitor.get()), POLLIN, 0};
    ::poll(&wait, 1, 50);
  }
  ReadNotifications();
  return reached();
}

// Is the listener still listening, and did it hear every commit? A listener
// taken out of its group (by anyone with a duplicate of it) joins again;
// either way the check then compares in full.
void NftPacketFilter::WatchGeneration() {
  if (!monitor) {
    if (OpenMonitor(false) != kSuccess) return;
    missedNotifications = true;
  }
  std::array<std::uint32_t, 8> groups{};
  socklen_t length = sizeof groups;
  const int group = NFNLGRP_NFTABLES;
  const int fd = mnl_socket_get_fd(monitor.get());
  if (::getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, groups.data(), &length) != 0 ||
      (groups[(group - 1) / 32] & (1U << ((group - 1) % 32))) == 0) {
    missedNotifications = true;
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) OpenMonitor(false);
  }
  std::uint32_t generation = 0;
  if (ReadGeneration(generation) != kSuccess) return;
  if (!GenerationHeard(generation)) missedNotifications = true;
  heardGeneration = generation;
}

// Both sets replaced by sets of their size (or larger, for what is held)
// filled from the bookkeeping, make before break.
Result NftPacketFilter::ReplaceSets() {
  std::array<std::size_t, 2> capacity{};
  ForEachFamily(
      [&](auto& family, std::size_t f) { capacity[f] = std::max(sets[f].capacity, SetSizeFor(family.counts.size())); });
  PauseMonitor();
  const Result r = MoveSets(capacity, false);
  ResumeMonitor();
  if (r != kSuccess) return r;
  ForEachFamily([](auto& family, std::size_t) {
    family.gone.clear();
    family.foreign.clear();
  });
  return kSuccess;
}

// Deletes the elements others added that the session does not hold, in one
// batch per family; if the kernel refuses one (an element deleted again
// meanwhile fails the whole batch), one at a time.
template <std::size_t N>
std::size_t NftPacketFilter::RemoveForeign(std::size_t f, Family<N>& family) {
  auto& foreign = family.foreign;
  std::sort(foreign.begin(), foreign.end());
  foreign.erase(std::unique(foreign.begin(), foreign.end()), foreign.end());
  foreign.erase(std::remove_if(foreign.begin(), foreign.end(),
                               [&](const nft::Address<N>& a) { return family.counts.Holders(a) != 0; }),
                foreign.end());
  std::size_t removed = 0;
  const auto send = [&](std::size_t from, std::size_t to) {
    ElementMessages m;
    for (std::size_t i = from; i < to; ++i) Record(m, false, sets[f].name, foreign[i]);
    Batch batch(sequence, sendBuffer);
    batch.Append(m.data.data(), m.used);
    return Send(batch) == kSuccess;
  };
  if (!foreign.empty() && send(0, foreign.size())) {
    removed = foreign.size();
  } else {
    for (std::size_t i = 0; i < foreign.size(); ++i) removed += send(i, i + 1) ? 1 : 0;
  }
  foreign.clear();
  return removed;
}

void NftPacketFilter::RemoveForeign() {
  if (family4.foreign.empty() && family6.foreign.empty()) return;
  PauseMonitor();
  ForEachFamily([&](auto& family, std::size_t f) { repairs.foreignRemoved += RemoveForeign(f, family); });
  ResumeMonitor();
}

// Asks the kernel for each held element of one set; missing addresses go
// to `gone`. Not a dump: the kernel walks a set's dump from its start again
// for every reply buffer, so reading back a million elements that way takes
// tens of seconds; a request for given elements is a hash look-up each.
// The kernel answers a request of many elements with one message per
// element found, in order, and stops at the first it lacks (ENOENT), so the
// count of answers names the missing one and the next request starts after
// it. The answers go to a socket of the check's own, whose receive buffer
// holds a request's worth of them.
template <std::size_t N>
Result NftPacketFilter::CompareSet(const char* set, Family<N>& family, std::size_t from, std::size_t to) {
  std::unique_ptr<mnl_socket, SocketCloser> q(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!q || mnl_socket_bind(q.get(), 0, MNL_SOCKET_AUTOPID) < 0) return NetlinkResultFromErrno(errno);
  nft::SetSocketBuffer(mnl_socket_get_fd(q.get()), SO_RCVBUFFORCE, SO_RCVBUF, kQueryBuffer);
  int one = 1;
  mnl_socket_setsockopt(q.get(), NETLINK_CAP_ACK, &one, sizeof one);

  std::vector<nft::Address<N>> held;
  family.counts.ForEachIn(from, to, [&](const nft::Address<N>& address) { held.push_back(address); });
  if (held.empty()) return kSuccess;
  std::vector<char> request(nft::kElementHeaderBytes + kElementsPerQuery * (3 * NLA_HDRLEN + N));
  std::vector<char> answers(1 << 17);
  std::size_t chunk = kElementsPerQuery;
  for (std::size_t at = 0; at < held.size();) {
    const std::size_t count = std::min(chunk, held.size() - at);
    const std::uint32_t seq = ++sequence;
    const nlmsghdr* header = ElementQuery(request.data(), seq, set, &held[at], count);
    if (mnl_socket_sendto(q.get(), header, header->nlmsg_len) < 0) return NetlinkResultFromErrno(errno);
    // Elements found, then the request's end: its acknowledgement or error.
    std::size_t found = 0;
    int error = 0;
    const Result received = nft::ReceiveAnswers(
        q.get(), answers.data(), answers.size(), [&](const nlmsghdr* answer) -> std::optional<Result> {
          if (answer->nlmsg_seq != seq) return std::nullopt;
          if (answer->nlmsg_type == NLMSG_ERROR) {
            error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer))->error;
            return kSuccess;
          }
          if ((answer->nlmsg_type & 0xFF) == NFT_MSG_NEWSETELEM) ++found;
          return std::nullopt;
        });
    if (received != kSuccess) return received;
    if (error == 0) {
      at += count;
    } else if (error == ENOENT && found < count) {
      // No element at all may also mean no set.
      if (found == 0 && at == 0) {
        const Result r = Query(NFT_MSG_GETSET, NLM_F_ACK, set, [](const nlmsghdr*) {});
        if (r != kSuccess) return r == kFwpNotFound ? kFwpSublayerNotFound : r;
      }
      family.gone.push_back(held[at + found]);
      at += found + 1;
    } else if (error == ENOBUFS && chunk > 1) {
      // The answers overran the buffer: go on after the last one read, in
      // smaller requests.
      at += found;
      chunk = std::max<std::size_t>(1, chunk / 2);
    } else {
      return NetlinkResultFromErrno(error);
    }
  }
  return kSuccess;
}

// Compares the next `count` slots of the bookkeeping (IPv4's, then IPv6's,
// one round over both) with the kernel's sets; `toEnd` compares what is left
// of the round instead, and the next round starts after it. Missing elements
// go to `gone`. A failure leaves the cursor where it was.
Result NftPacketFilter::CompareSlice(std::size_t count, bool toEnd) {
  const std::size_t slots4 = family4.counts.SlotCount();
  const std::size_t total = slots4 + family6.counts.SlotCount();
  std::size_t from = std::min(compareCursor, total);
  const std::size_t to = toEnd ? total : std::min(total, from + count);
  Result result = kSuccess;
  if (from < slots4) result = CompareSet(sets[0].name, family4, from, std::min(to, slots4));
  if (result == kSuccess && to > slots4) {
    result = CompareSet(sets[1].name, family6, std::max(from, slots4) - slots4, to - slots4);
  }
  if (result != kSuccess) return result;
  compareCursor = to >= total ? 0 : to;
  if (to >= total && !toEnd) roundBySlices = true;
  return kSuccess;
}

// Reports and frees every filter that held a lost element.
void NftPacketFilter::TakeLost(std::vector<std::uint64_t>& lost) {
  ForEachFamily([&lost](auto& family, std::size_t) {
    auto& gone = family.gone;
    auto& filters = family.filters;
    if (gone.empty()) return;
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    for (std::uint32_t index = 0; index < filters.SlotCount(); ++index) {
      auto slot = filters.At(index);
      if (!slot.Live() || !std::binary_search(gone.begin(), gone.end(), slot.address)) continue;
      lost.push_back(filters.IdAt(index));
      family.counts.Release(slot.address);
      filters.Release(index);
    }
    gone.clear();
  });
}

Result NftPacketFilter::CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) {
  lost.clear();
  repairs = {};
  if (!socket) return kInvalidHandle;
  if (inTransaction) return kFwpTxnInProgress;
  if (!sublayerAdded) return kFwpSublayerNotFound;
  ReadNotifications();
  if (sessionLost != kSuccess) return sessionLost;
  WatchGeneration();
  structureChanged = false;
  if (const Result r = CheckStructure(); r != kSuccess) {
    repairs = {};
    return r;
  }
  if (missedNotifications) {
    // Whatever went unheard, lost or added: the sets made again from the
    // bookkeeping. Reset before, so notifications lost meanwhile bring the
    // next replacement. If that fails (the kernel may lack the memory for
    // two sets at once), every held element is asked for instead.
    missedNotifications = false;
    if (ReplaceSets() == kSuccess) {
      repairs.refilled = true;
    } else {
      thorough = true;
    }
  }
  if (thorough && !repairs.refilled) {
    // When the slices finished a whole round since the last thorough check,
    // every element was compared within it; otherwise the rest of the round
    // is. A set gone meanwhile ends the session; any other failure of the
    // comparison (it reads through a socket of its own) is tried again at
    // the next check rather than taken for a lost session.
    const bool covered = roundBySlices;
    roundBySlices = false;
    if (const Result r = covered ? kSuccess : CompareSlice(0, true); r == kFwpSublayerNotFound) {
      return r;
    } else if (r != kSuccess) {
      missedNotifications = true;
    }
  }
  // Deletions and additions the notifications show, also any made meanwhile.
  ReadNotifications();
  if (sessionLost != kSuccess) return sessionLost;
  RemoveForeign();
  TakeLost(lost);
  return kSuccess;
}

bool NftPacketFilter::ChangesPending() {
  if (!socket || inTransaction || !sublayerAdded) return false;
  ReadNotifications();
  if (sessionLost != kSuccess || structureChanged || missedNotifications || !family4.gone.empty() ||
      !family6.gone.empty() || !family4.foreign.empty() || !family6.foreign.empty()) {
    return true;
  }
  WatchGeneration();
  if (missedNotifications) return true;
  // A slice of the element comparison, so that a round of calls (once a
  // second: an hour) compares every held element without a costly moment.
  const std::size_t slots = family4.counts.SlotCount() + family6.counts.SlotCount();
  if (CompareSlice((slots + kCompareRound - 1) / kCompareRound, false) != kSuccess) missedNotifications = true;
  ReadNotifications();
  return missedNotifications || !family4.gone.empty() || !family6.gone.empty();
}

}  // namespace tarnwall::platform
