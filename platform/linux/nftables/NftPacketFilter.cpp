#include "platform/linux/nftables/NftPacketFilter.h"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/linux/Errno.h"
#include "platform/linux/nftables/NftBatch.h"
#include "platform/linux/nftables/NftNetlink.h"
#include "platform/linux/nftables/NftTable.h"

namespace tarnwall::platform {
namespace {

// How long an open waits for a table name a dead process still holds.
constexpr int kTakenTableAttempts = 10;
constexpr std::chrono::milliseconds kTakenTableWait{100};

// A set is filled in batches of about this many bytes of element messages.
constexpr std::size_t kFillBatchBytes = std::size_t{4} << 20;

// Two loads and compares where the member-wise comparison calls memcmp; the
// checks of every AddFilter are mostly these.
bool SameGuid(const Guid& a, const Guid& b) {
  static_assert(sizeof(Guid) == 16);
  std::uint64_t x[2], y[2];
  std::memcpy(x, &a, 16);
  std::memcpy(y, &b, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

const nft::Layer* LayerOf(const Guid& layer) {
  for (const nft::Layer& l : nft::kLayers) {
    if (SameGuid(*l.layer, layer)) return &l;
  }
  return nullptr;
}

}  // namespace

Result NetlinkResultFromErrno(int error) {
  switch (error) {
    case EEXIST: return kFwpAlreadyExists;
    case ENOENT: return kFwpNotFound;
    default: return ResultFromErrno(error);
  }
}

void NftPacketFilter::SocketCloser::operator()(mnl_socket* s) const noexcept { mnl_socket_close(s); }

NftPacketFilter::NftPacketFilter() = default;

NftPacketFilter::~NftPacketFilter() { CloseSession(); }

Result NftPacketFilter::Send(Batch& batch) {
  if (batch.Messages() == 0) return kSuccess;
  batch.End();
  // The whole batch must fit in one datagram: the kernel applies a batch
  // only from one buffer.
  const int fd = mnl_socket_get_fd(socket.get());
  const int want = static_cast<int>(std::min<std::size_t>(batch.Size() + 65536, 1U << 30));
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0 || current < want) {
    nft::SetSocketBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, want);
  }
  // Answers left from an earlier batch (one that failed in many messages may
  // even have overrun the receive buffer) must not be taken for this one's.
  std::array<char, 65536> reply;
  nft::DropQueuedAnswers(fd, reply.data(), reply.size());
  if (mnl_socket_sendto(socket.get(), batch.Data(), batch.Size()) < 0) return NetlinkResultFromErrno(errno);

  // The kernel answers once the whole batch is processed: an error for every
  // failed message, then the last message's acknowledgement (or error); an
  // error on the batch header when it refused the batch as a whole or its
  // commit failed. Only a failed batch can have more answers than the
  // receive buffer holds (ENOBUFS), so that is a failure too.
  int firstError = 0;
  return nft::ReceiveAnswers(
      socket.get(), reply.data(), reply.size(), [&](const nlmsghdr* header) -> std::optional<Result> {
        // Only answers to this batch; anything older is left over from a
        // batch whose reply could not be read in full.
        if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_seq < batch.BeginSeq() ||
            header->nlmsg_seq > batch.LastSeq()) {
          return std::nullopt;
        }
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
        if (error->error != 0 && firstError == 0) firstError = -error->error;
        if (header->nlmsg_seq != batch.LastSeq() && (header->nlmsg_seq != batch.BeginSeq() || error->error == 0)) {
          return std::nullopt;
        }
        // Each batch the kernel applied is one new ruleset generation.
        if (firstError == 0) ++appliedBatches;
        return NetlinkResultFromErrno(firstError);
      });
}

Result NftPacketFilter::OpenSession(const SessionRecord& session) {
  if (socket) return kInvalidHandle;
  // Only the dynamic kind exists here: the table lives exactly as long as the
  // socket that made it (NFT_TABLE_F_OWNER).
  if ((session.flags & kSessionFlagDynamic) == 0) return kNotSupported;

  // Close-on-exec: a started program must not inherit the socket, or the
  // table would outlive this process.
  std::unique_ptr<mnl_socket, SocketCloser> s(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!s) return NetlinkResultFromErrno(errno);
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return NetlinkResultFromErrno(errno);
  // Errors carry only the header of the failed message, not the message.
  int one = 1;
  mnl_socket_setsockopt(s.get(), NETLINK_CAP_ACK, &one, sizeof one);
  socket = std::move(s);
  // Listening before the table exists, so no deletion of it goes unseen.
  if (const Result monitored = OpenMonitor(); monitored != kSuccess) {
    socket.reset();
    return monitored;
  }

  // The table of a process that was just killed goes with its socket, a
  // moment after the process is reported gone; a restart that comes at once
  // finds the name still taken by another socket (the kernel says EPERM for
  // an owned table, EEXIST for one without an owner). Tried again for a
  // short while, so that the restart protects instead of failing; a table
  // someone else keeps still refuses the open once that while is over.
  Result result = kSuccess;
  for (int attempt = 0;; ++attempt) {
    Batch batch(sequence, sendBuffer);
    AppendTable(batch, true);
    result = Send(batch);
    const bool taken = result == kFwpAlreadyExists || result == kAccessDenied;
    if (!taken || attempt == kTakenTableAttempts) break;
    std::this_thread::sleep_for(kTakenTableWait);
  }
  if (result != kSuccess) {
    monitor.reset();
    socket.reset();
  } else {
    ListenFromNow();
  }
  return result;
}

Result NftPacketFilter::CloseSession() {
  if (!socket) return kInvalidHandle;
  // Closing the socket makes the kernel drop the table it owns; the monitor
  // goes first, so that deletion is never read as a loss.
  monitor.reset();
  socket.reset();
  sessionLost = 0;
  missedNotifications = false;
  providerAdded = sublayerAdded = false;
  inTransaction = false;
  ClearChanges();
  heardGeneration.reset();
  structureChanged = false;
  repairs = {};
  ForEachFamily([](auto& family, std::size_t) {
    family.gone.clear();
    family.foreign.clear();
    family.counts.Clear();
    family.filters.Clear();
  });
  sets = {};
  return kSuccess;
}

Result NftPacketFilter::AddProvider(const ProviderRecord& provider) {
  if (!socket) return kInvalidHandle;
  // The table is the provider's container; nothing more to create.
  if (providerAdded) return kFwpAlreadyExists;
  providerAdded = true;
  providerKey = provider.providerKey;
  return kSuccess;
}

Result NftPacketFilter::AddSublayer(const SublayerRecord& sublayer) {
  if (!socket) return kInvalidHandle;
  if (sublayerAdded) return kFwpAlreadyExists;
  if (!(sublayer.providerKey == kNullGuid) && !(providerAdded && sublayer.providerKey == providerKey)) {
    return kFwpProviderNotFound;
  }

  // The sets, the two chains and their four rules, in one batch: the
  // sublayer exists whole or not at all.
  ResetSets();
  Batch batch(sequence, sendBuffer);
  for (std::size_t family = 0; family < sets.size(); ++family) {
    AppendSet(batch, family, sets[family].name, sets[family].capacity);
  }
  AppendChains(batch);
  AppendRules(batch);
  const Result result = Send(batch);
  ListenFromNow();
  if (result != kSuccess) return result;
  sublayerAdded = true;
  sublayerKey = sublayer.subLayerKey;
  return kSuccess;
}

// Each family's set under its own name, as large as the addresses announced
// so far need, and empty.
void NftPacketFilter::ResetSets() {
  for (std::size_t family = 0; family < sets.size(); ++family) {
    sets[family] = {nft::kSetNames[family], SetSizeFor(sets[family].wanted), 0, 0, 0};
  }
}

// The reference counts are one table read at random, so nearly every first
// look-up of an address misses the cache. Element changes therefore wait in
// a short queue: each one's slot is hinted into the cache when it is queued
// and looked up kPendingElements changes later, when it has arrived, so the
// misses of successive addresses overlap. The queue keeps call order, and it
// is drained before anything reads the counts (commit, abort, undo).
void NftPacketFilter::QueueElement(bool v6, bool add, const std::uint8_t* address) {
  if (pendingCount == kPendingElements) {
    ApplyPending(pending[pendingFirst]);
    pendingFirst = (pendingFirst + 1) % kPendingElements;
    --pendingCount;
  }
  PendingElement& e = pending[(pendingFirst + pendingCount) % kPendingElements];
  e.v6 = v6;
  e.add = add;
  WithFamily(v6, [&](auto& family, std::size_t) {
    const auto a = family.Read(address);
    std::memcpy(e.address.data(), a.data(), a.size());
    e.hash = family.counts.HashOf(a);
    family.counts.Prefetch(e.hash);
  });
  ++pendingCount;
}

// An element's first holder writes its NEWSETELEM, its last one leaving its
// DELSETELEM; the set's peak follows the adds.
void NftPacketFilter::ApplyPending(const PendingElement& e) {
  WithFamily(e.v6, [&](auto& family, std::size_t f) {
    SetState& set = sets[f];
    const auto a = family.Read(e.address.data());
    if (e.add ? family.counts.Hold(a, e.hash) : family.counts.Release(a, e.hash)) {
      Record(family.elements, e.add, set.name, a);
      if (e.add) set.peak = std::max(set.peak, family.counts.size());
    }
  });
}

void NftPacketFilter::DrainPending() {
  for (; pendingCount != 0; --pendingCount) {
    ApplyPending(pending[pendingFirst]);
    pendingFirst = (pendingFirst + 1) % kPendingElements;
  }
  pendingFirst = 0;
}

void NftPacketFilter::ExpectAddresses(std::size_t v4, std::size_t v6) {
  if (!socket || inTransaction) return;
  const std::array<std::size_t, 2> coming{v4, v6};
  ForEachFamily([&](auto& family, std::size_t f) {
    sets[f].wanted = std::max(sets[f].wanted, family.counts.size() + coming[f]);
    // Both layers' filters of each address, and its element.
    family.counts.Reserve(family.counts.size() + coming[f]);
    family.filters.Reserve(2 * coming[f]);
  });
}

bool NftPacketFilter::TransactionFull() const {
  // The queue of element changes not yet written adds at most a few hundred
  // bytes; the hint needs no more precision than that.
  return family4.elements.used + family6.elements.used >= kBatchBytes;
}

// Every element the family holds by the bookkeeping, into the set `name`,
// in batches of their own. (The set is not looked up by any rule yet, so
// these batches change nothing that is enforced.)
Result NftPacketFilter::FillSet(std::size_t family, const char* name) {
  ElementMessages m;
  Result result = kSuccess;
  std::size_t inBatch = 0;
  const auto send = [&] {
    inBatch = 0;
    Batch batch(sequence, sendBuffer);
    batch.Append(m.data.data(), m.used);
    result = Send(batch);
    m.used = 0;
    m.elements = 0;
  };
  WithFamily(family == 1, [&](auto& held, std::size_t) {
    held.counts.ForEach([&](const auto& address) {
      if (result != kSuccess) return;
      Record(m, true, name, address);
      ++inBatch;
      if (m.used >= kFillBatchBytes) {
        result = RoomForElements(inBatch);
        if (result == kSuccess) send();
      }
    });
  });
  if (result == kSuccess && m.used != 0) {
    result = RoomForElements(inBatch);
    if (result == kSuccess) send();
  }
  return result;
}

Result NftPacketFilter::RoomForElements(std::size_t added) const {
  if (added == 0 || !memoryRoom) return kSuccess;
  const std::optional<MemoryHeadroom> headroom = memoryRoom();
  if (!headroom) return kSuccess;
  const std::uint64_t reserve = std::max(kMinMemoryReserve, headroom->limit / 4);
  return headroom->room >= reserve + added * kElementCharge ? kSuccess : kNotEnoughMemory;
}

// Replaces each family's set that has a capacity given by a set of that
// size, make before break: a set that holds elements gets its successor
// made and filled beside it under the other name; then one batch moves the
// rules over and deletes the old set, so every listed address is looked up
// in a full set at every moment. A set that holds nothing is deleted and
// made again under its own name in that batch. With `withChanges` that
// batch also carries the open transaction's element messages (those of the
// families filled from the bookkeeping, which already holds them, are
// dropped): it is then the transaction's commit, all or nothing.
// On failure the kernel and the state are as before.
Result NftPacketFilter::MoveSets(const std::array<std::size_t, 2>& capacity, bool withChanges) {
  std::array<const char*, 2> from{}, to{};
  std::array<bool, 2> filled{};
  const auto dropFilled = [&] {
    Batch batch(sequence, sendBuffer);
    for (std::size_t f = 0; f < sets.size(); ++f) {
      if (filled[f]) AppendSetDelete(batch, to[f]);
    }
    Send(batch);
  };
  for (std::size_t f = 0; f < sets.size(); ++f) {
    from[f] = to[f] = sets[f].name;
    if (capacity[f] == 0) continue;
    if (withChanges && sets[f].committed == 0) continue;
    to[f] = from[f] == nft::kSetNames[f] ? nft::kNextSetNames[f] : nft::kSetNames[f];
    Batch batch(sequence, sendBuffer);
    AppendSet(batch, f, to[f], capacity[f]);
    Result result = Send(batch);
    if (result == kSuccess) {
      filled[f] = true;
      result = FillSet(f, to[f]);
    }
    if (result != kSuccess) {
      dropFilled();
      return result;
    }
  }

  Batch batch(sequence, sendBuffer);
  AppendRuleFlush(batch);
  for (std::size_t f = 0; f < sets.size(); ++f) {
    if (capacity[f] == 0) continue;
    AppendSetDelete(batch, from[f]);
    if (!filled[f]) AppendSet(batch, f, to[f], capacity[f]);
  }
  if (withChanges) {
    ForEachFamily([&](auto& family, std::size_t f) {
      if (!filled[f]) batch.Append(family.elements.data.data(), family.elements.used);
    });
  }
  for (std::size_t f = 0; f < sets.size(); ++f) sets[f].name = to[f];
  AppendRules(batch);
  if (withChanges) SpoilIfAsked(batch);
  const Result result = Send(batch);
  if (result != kSuccess) {
    for (std::size_t f = 0; f < sets.size(); ++f) sets[f].name = from[f];
    dropFilled();
    return result;
  }
  for (std::size_t f = 0; f < sets.size(); ++f) {
    if (capacity[f] != 0) sets[f].capacity = capacity[f];
  }
  return kSuccess;
}

// A set that was replaced while it held elements has its successor under
// the other name; a second move of the same kind brings the canonical name
// back, which is what other readers of the table (nft list, the demo) look
// for. If that fails the set keeps working under the other name and the
// next move of that family takes it back.
void NftPacketFilter::RestoreSetNames() {
  std::array<std::size_t, 2> capacity{};
  bool move = false;
  for (std::size_t f = 0; f < sets.size(); ++f) {
    if (sets[f].name != nft::kSetNames[f]) {
      capacity[f] = sets[f].capacity;
      move = true;
    }
  }
  if (move) MoveSets(capacity, false);
}

void NftPacketFilter::ClearChanges() {
  pendingFirst = pendingCount = 0;
  changes.clear();
  ForEachFamily([](auto& family, std::size_t) {
    family.elements.used = 0;
    family.elements.elements = 0;
  });
}

Result NftPacketFilter::BeginTransaction() {
  if (!socket) return kInvalidHandle;
  if (inTransaction) return kFwpTxnInProgress;
  inTransaction = true;
  ClearChanges();
  ForEachFamily([&](auto& family, std::size_t f) { sets[f].peak = family.counts.size(); });
  return kSuccess;
}

Result NftPacketFilter::CommitTransaction() {
  if (const Result open = OpenTransaction(); open != kSuccess) return open;
  DrainPending();
  // The session's own commits, set moves included, are never heard.
  PauseMonitor();
  const Result result = CommitChanges();
  // The kernel applied all of the batch or none of it; either way the
  // transaction is over (a later abort finds none).
  if (result != kSuccess)
    UndoChanges();
  else {
    for (const Change& c : changes) {
      if (!c.added) WithFamily(c.v6, [&](auto& family, std::size_t) { family.filters.Release(c.index); });
    }
    ForEachFamily([&](auto& family, std::size_t f) {
      sets[f].committed = family.counts.size();
      sets[f].wanted = 0;
    });
  }
  EndTransaction();
  if (result == kSuccess) RestoreSetNames();
  ResumeMonitor();
  return result;
}

Result NftPacketFilter::AbortTransaction() {
  if (const Result open = OpenTransaction(); open != kSuccess) return open;
  DrainPending();
  UndoChanges();
  EndTransaction();
  return kSuccess;
}

// Success while a transaction is open to commit or abort; otherwise why not.
Result NftPacketFilter::OpenTransaction() const {
  if (!socket) return kInvalidHandle;
  return inTransaction ? kSuccess : kFwpNoTxnInProgress;
}

void NftPacketFilter::EndTransaction() {
  ClearChanges();
  inTransaction = false;
}

// Puts the counts and slots back to where the transaction found them; its
// element messages are dropped unsent.
void NftPacketFilter::UndoChanges() {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    WithFamily(it->v6, [&](auto& family, std::size_t) {
      auto slot = family.filters.At(it->index);
      if (it->added) {
        family.counts.Release(slot.address);
        family.filters.Release(it->index);
      } else {
        slot.SetLive(true);
        family.counts.Hold(slot.address);
      }
    });
  }
}

// The transaction's batch; a set that it would take past its size (at any
// point of the batch, deletions before additions counting) or that was
// asked to make room for a large list is replaced by a larger one first,
// in the same all-or-nothing step (MoveSets).
Result NftPacketFilter::CommitChanges() {
  // The elements the batch adds on balance (each address is two filters,
  // one element).
  std::size_t added = 0;
  ForEachFamily([&](auto& family, std::size_t f) {
    if (family.counts.size() > sets[f].committed) added += family.counts.size() - sets[f].committed;
  });
  if (const Result room = RoomForElements(added); room != kSuccess) return room;
  std::array<std::size_t, 2> capacity{};
  bool move = false;
  for (std::size_t f = 0; f < sets.size(); ++f) {
    const std::size_t need = std::max(sets[f].peak, sets[f].wanted);
    if (need > sets[f].capacity) {
      capacity[f] = SetSizeFor(need);
      move = true;
    }
  }
  if (move) return MoveSets(capacity, true);
  Batch batch(sequence, sendBuffer);
  ForEachFamily([&](auto& family, std::size_t) { batch.Append(family.elements.data.data(), family.elements.used); });
  SpoilIfAsked(batch);
  const Result result = Send(batch);
  if (result != NetlinkResultFromErrno(ENFILE)) return result;
  // A set at its size with elements that are not the session's (someone
  // else filled it): the sets are replaced by ones filled from the
  // bookkeeping, grown where the transaction needs it, and the transaction
  // goes with that move, all or nothing.
  for (std::size_t f = 0; f < sets.size(); ++f) {
    capacity[f] = std::max(sets[f].capacity, SetSizeFor(std::max(sets[f].peak, sets[f].wanted)));
  }
  return MoveSets(capacity, true);
}

void NftPacketFilter::SpoilIfAsked(Batch& batch) {
  if (spoiledMessage == 0) return;
  batch.SpoilElementMessage(spoiledMessage);
  spoiledMessage = 0;
}

Result NftPacketFilter::AddFilter(const FilterRecord& filter, std::uint64_t& id) {
  if (!socket) return kInvalidHandle;
  if (!sublayerAdded || !SameGuid(filter.subLayerKey, sublayerKey)) return kFwpSublayerNotFound;
  const nft::Layer* layer = LayerOf(filter.layerKey);
  if (layer == nullptr) return kFwpLayerNotFound;
  // Only what a set element can say: block one whole remote address.
  const FilterCondition& c = filter.condition;
  if (filter.actionType != kActionBlock || !SameGuid(c.fieldKey, kConditionIpRemoteAddress) ||
      c.matchType != kMatchEqual) {
    return kNotSupported;
  }
  if (layer->v6 ? (c.valueType != kValueV6AddrMask || c.v6PrefixLength != 128)
                : (c.valueType != kValueV4AddrMask || c.v4Mask != 0xFFFFFFFF)) {
    return kInvalidParameter;
  }
  if (!inTransaction) {
    // Outside a transaction the add is a transaction of its own.
    Result r = BeginTransaction();
    if (r == kSuccess) r = AddFilter(filter, id);
    if (r == kSuccess) return CommitTransaction();
    AbortTransaction();
    return r;
  }
  // The record's address in network order.
  const std::array<std::uint8_t, 4> v4{static_cast<std::uint8_t>(c.v4Addr >> 24),
                                       static_cast<std::uint8_t>(c.v4Addr >> 16),
                                       static_cast<std::uint8_t>(c.v4Addr >> 8), static_cast<std::uint8_t>(c.v4Addr)};
  const std::uint8_t* address = layer->v6 ? c.v6Addr.data() : v4.data();
  std::uint32_t index = 0;
  WithFamily(layer->v6, [&](auto& family, std::size_t) { id = family.filters.Allocate(family.Read(address), index); });
  QueueElement(layer->v6, true, address);
  changes.push_back({layer->v6, true, index});
  return kSuccess;
}

std::uint64_t NftPacketFilter::WholeId(std::uint32_t low) const {
  return (low & 0x80000000u) != 0 ? family6.filters.IdOfLow(low) : family4.filters.IdOfLow(low);
}

Result NftPacketFilter::DeleteFilterById(std::uint64_t id) {
  if (!socket) return kInvalidHandle;
  if (!inTransaction) {
    Result r = BeginTransaction();
    if (r == kSuccess) r = DeleteFilterById(id);
    if (r == kSuccess) return CommitTransaction();
    AbortTransaction();
    return r;
  }
  // The slot stays reserved until the commit, so an abort can bring the
  // filter back under its id. The id names its family.
  Result result = kFwpFilterNotFound;
  ForEachFamily([&](auto& family, std::size_t f) {
    std::uint32_t index = 0;
    if (!family.filters.Find(id, index)) return;
    auto slot = family.filters.At(index);
    slot.SetLive(false);
    QueueElement(f == 1, false, slot.address.data());
    changes.push_back({f == 1, false, index});
    result = kSuccess;
  });
  return result;
}

std::size_t NftPacketFilter::BookkeepingBytes() const {
  std::size_t bytes = changes.capacity() * sizeof(Change) + sendBuffer.capacity();
  for (const ElementMessages* messages : {&family4.elements, &family6.elements}) bytes += messages->data.capacity();
  return bytes + family4.counts.MemoryBytes() + family6.counts.MemoryBytes() + family4.filters.MemoryBytes() +
         family6.filters.MemoryBytes();
}

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<NftPacketFilter>(); }

}  // namespace tarnwall::platform
