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
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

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
// Header, nfgenmsg, table and set names and the list's nest header.
constexpr std::size_t kElementHeaderBytes = 128;

// The rules AddSublayer makes: two per chain.
constexpr int kRulesPerChain = 2;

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
      if (generic->nfgen_family != NFPROTO_INET) continue;
      const std::uint8_t kind = header->nlmsg_type & 0xFF;
      const bool structure = kind == NFT_MSG_DELTABLE || kind == NFT_MSG_DELSET || kind == NFT_MSG_DELCHAIN ||
                             kind == NFT_MSG_DELRULE || kind == kMsgDestroyTable || kind == kMsgDestroySet ||
                             kind == kMsgDestroyChain || kind == kMsgDestroyRule;
      const bool element = kind == NFT_MSG_DELSETELEM || kind == kMsgDestroySetElem;
      if (!structure && !element) continue;
      const Names names = ReadNames(header);
      if (names.table != kTableName) continue;
      // The session's batches delete elements only, never its structure.
      if (structure) {
        if (sessionLost == kSuccess)
          sessionLost =
              kind == NFT_MSG_DELTABLE || kind == kMsgDestroyTable ? kFwpSessionAborted : kFwpSublayerNotFound;
        continue;
      }
      if (names.elements == nullptr || sets[0].name == nullptr) continue;
      ForEachFamily([&](auto& family, std::size_t f) {
        if (names.second != sets[f].name) return;
        ForEachKey(names.elements,
                   [&](const std::uint8_t* key, std::size_t length) { PushKey(family.gone, key, length); });
      });
    }
  }
}

// Sends one request on the session's socket and hands every answer of it to
// reply(header) until the kernel ends it: an acknowledgement, an error, or
// the end of a dump. Answers of earlier batches still queued are skipped.
template <typename Reply>
Result NftPacketFilter::Query(std::uint16_t type, std::uint16_t flags, const char* set, Reply&& reply) {
  std::array<char, 1 << 16> request;
  const std::uint32_t seq = ++sequence;
  nlmsghdr* header = nftnl_nlmsg_build_hdr(request.data(), type, NFPROTO_INET, flags, seq);
  if (type != NFT_MSG_GETGEN) mnl_attr_put_strz(header, 1, kTableName);  // NFTA_*_TABLE
  if (set != nullptr) mnl_attr_put_strz(header, 2, set);                 // NFTA_SET_NAME, NFTA_SET_ELEM_LIST_SET
  std::vector<char> answers(1 << 17);
  nft::DropQueuedAnswers(mnl_socket_get_fd(socket.get()), answers.data(), answers.size());
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return NetlinkResultFromErrno(errno);
  // Answers to this request only: earlier ones still queued are skipped.
  const auto take = [&](const nlmsghdr* answer) -> std::optional<Result> {
    if (answer->nlmsg_seq != seq) return std::nullopt;
    if (answer->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
      return NetlinkResultFromErrno(-error->error);
    }
    if (answer->nlmsg_type == NLMSG_DONE) {
      int error = 0;
      if (mnl_nlmsg_get_payload_len(answer) >= sizeof error)
        std::memcpy(&error, mnl_nlmsg_get_payload(answer), sizeof error);
      return NetlinkResultFromErrno(-error);
    }
    reply(answer);
    return std::nullopt;
  };
  return nft::ReceiveAnswers(socket.get(), answers.data(), answers.size(), take);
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
                         const auto* b = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
                         generation = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                      (std::uint32_t{b[2]} << 8) | b[3];  // network order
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
  if (ReadGeneration(generation) == kSuccess) pausedAt = generation;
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
}

// The sets and the four rules that block by them; a missing one leaves the
// session blocking less than it claims, which only a new session mends.
Result NftPacketFilter::CheckStructure() {
  for (const char* set : {sets[0].name, sets[1].name}) {
    const Result r = Query(NFT_MSG_GETSET, NLM_F_ACK, set, [](const nlmsghdr*) {});
    if (r == kFwpNotFound) return kFwpSublayerNotFound;
    if (r != kSuccess) return r;
  }
  int output = 0, input = 0;
  const Result r = Query(NFT_MSG_GETRULE, NLM_F_DUMP, nullptr, [&](const nlmsghdr* answer) {
    if ((answer->nlmsg_type & 0xFF) != NFT_MSG_NEWRULE) return;
    const Names names = ReadNames(answer);  // table, chain
    if (names.table != kTableName) return;
    if (names.second == "output") ++output;
    if (names.second == "input") ++input;
  });
  if (r == kFwpNotFound) return kFwpSessionAborted;
  if (r != kSuccess) return r;
  if (output != kRulesPerChain || input != kRulesPerChain) return kFwpSublayerNotFound;
  return kSuccess;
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
Result NftPacketFilter::CompareSet(const char* set, Family<N>& family) {
  std::unique_ptr<mnl_socket, SocketCloser> q(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!q) return NetlinkResultFromErrno(errno);
  if (mnl_socket_bind(q.get(), 0, MNL_SOCKET_AUTOPID) < 0) return NetlinkResultFromErrno(errno);
  nft::SetSocketBuffer(mnl_socket_get_fd(q.get()), SO_RCVBUFFORCE, SO_RCVBUF, kQueryBuffer);
  int one = 1;
  mnl_socket_setsockopt(q.get(), NETLINK_CAP_ACK, &one, sizeof one);

  std::vector<nft::Address<N>> held;
  held.reserve(family.counts.size());
  family.counts.ForEach([&](const nft::Address<N>& address) { held.push_back(address); });
  std::vector<char> request(kElementHeaderBytes + kElementsPerQuery * (3 * NLA_HDRLEN + N));
  std::vector<char> answers(1 << 17);
  std::size_t chunk = kElementsPerQuery;
  for (std::size_t at = 0; at < held.size();) {
    const std::size_t count = std::min(chunk, held.size() - at);
    const std::uint32_t seq = ++sequence;
    nlmsghdr* header = nftnl_nlmsg_build_hdr(request.data(), NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_ACK, seq);
    mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, kTableName);
    mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, set);
    nlattr* list = mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
    for (std::size_t i = at; i < at + count; ++i) {
      nlattr* element = mnl_attr_nest_start(header, NFTA_LIST_ELEM);
      nlattr* key = mnl_attr_nest_start(header, NFTA_SET_ELEM_KEY);
      mnl_attr_put(header, NFTA_DATA_VALUE, N, held[i].data());
      mnl_attr_nest_end(header, key);
      mnl_attr_nest_end(header, element);
    }
    mnl_attr_nest_end(header, list);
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

Result NftPacketFilter::CompareElements() {
  Result result = kSuccess;
  ForEachFamily([&](auto& family, std::size_t f) {
    if (result == kSuccess) result = CompareSet(sets[f].name, family);
  });
  return result;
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
  if (!socket) return kInvalidHandle;
  if (inTransaction) return kFwpTxnInProgress;
  if (!sublayerAdded) return kFwpSublayerNotFound;
  ReadNotifications();
  if (sessionLost != kSuccess) return sessionLost;
  if (const Result r = CheckStructure(); r != kSuccess) return r;
  if (thorough || missedNotifications) {
    // Reset before reading, so notifications lost during the read bring the
    // next full comparison. A set gone meanwhile ends the session; any other
    // failure of the comparison (it reads through a socket of its own) is
    // tried again at the next check rather than taken for a lost session.
    missedNotifications = false;
    if (const Result r = CompareElements(); r == kFwpSublayerNotFound) {
      return r;
    } else if (r != kSuccess) {
      missedNotifications = true;
    }
  }
  // Deletions the notifications show, also any made during the comparison.
  ReadNotifications();
  if (sessionLost != kSuccess) return sessionLost;
  TakeLost(lost);
  return kSuccess;
}

}  // namespace tarnwall::platform
