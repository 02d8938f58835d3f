#include "platform/linux/NftPacketFilter.h"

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
#include <cstring>
#include <utility>

namespace tarnwall::platform {
namespace {

// The four layers, one set each. Outbound connects drop by destination on the
// output hook, inbound accepts by source on the input hook.
struct LayerSet {
  const Guid* layer;
  const char* name;
  bool v6;
  bool outbound;
};
constexpr std::array<LayerSet, 4> kSets{{
    {&kLayerAleAuthConnectV4, "connect4", false, true},
    {&kLayerAleAuthRecvAcceptV4, "accept4", false, false},
    {&kLayerAleAuthConnectV6, "connect6", true, true},
    {&kLayerAleAuthRecvAcceptV6, "accept6", true, false},
}};

// nft's data types of the set keys, so that `nft list` prints addresses.
constexpr std::uint32_t kTypeIpv4Address = 7;
constexpr std::uint32_t kTypeIpv6Address = 8;

// Elements per NEWSETELEM/DELSETELEM message: the element list is one
// attribute nest, whose length field has 16 bits (28 bytes per IPv6 element).
constexpr std::size_t kElementsPerMessage = 2000;

Result FromErrno(int error) {
  switch (error) {
    case 0: return kSuccess;
    case EPERM:
    case EACCES: return kAccessDenied;
    case ENOMEM:
    case ENOBUFS: return kNotEnoughMemory;
    case EEXIST: return kFwpAlreadyExists;
    case ENOENT: return kFwpNotFound;
    case EINVAL: return kInvalidParameter;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT: return kNotSupported;
    default: return kGenFailure;
  }
}

int SetIndexOf(const Guid& layer) {
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    if (*kSets[i].layer == layer) return static_cast<int>(i);
  }
  return -1;
}

struct TableDeleter { void operator()(nftnl_table* t) const noexcept { nftnl_table_free(t); } };
struct ChainDeleter { void operator()(nftnl_chain* c) const noexcept { nftnl_chain_free(c); } };
struct SetDeleter { void operator()(nftnl_set* s) const noexcept { nftnl_set_free(s); } };
struct RuleDeleter { void operator()(nftnl_rule* r) const noexcept { nftnl_rule_free(r); } };

}  // namespace

// One netlink batch: BATCH_BEGIN, the messages, BATCH_END, in one buffer that
// grows as messages are added. Every message asks for an acknowledgement, so
// the reply tells which message failed.
class NftPacketFilter::Batch {
 public:
  explicit Batch(std::uint32_t& sequence) : sequence(sequence) {
    beginSeq = ++sequence;
    Finish(nftnl_batch_begin(Reserve(256), beginSeq));
  }

  // Header of a new message with room for `payload` bytes; Finish it before
  // the next one.
  nlmsghdr* Start(std::uint16_t type, std::uint16_t flags, std::size_t payload) {
    lastSeq = ++sequence;
    ++messages;
    return nftnl_nlmsg_build_hdr(Reserve(payload + 256), type, NFPROTO_INET, flags | NLM_F_ACK, lastSeq);
  }
  void Finish(nlmsghdr* header) { used += MNL_ALIGN(header->nlmsg_len); }

  void End() { Finish(nftnl_batch_end(Reserve(256), ++sequence)); }

  const char* Data() const { return data.data(); }
  std::size_t Size() const { return used; }
  std::uint32_t BeginSeq() const { return beginSeq; }
  std::uint32_t LastSeq() const { return lastSeq; }
  std::size_t Messages() const { return messages; }

 private:
  char* Reserve(std::size_t n) {
    if (used + n > data.size()) data.resize(std::max(data.size() * 2, used + n + 65536));
    return data.data() + used;
  }

  std::uint32_t& sequence;
  std::vector<char> data;
  std::size_t used = 0;
  std::uint32_t beginSeq = 0;
  std::uint32_t lastSeq = 0;
  std::size_t messages = 0;
};

void NftPacketFilter::SocketCloser::operator()(mnl_socket* s) const noexcept { mnl_socket_close(s); }

NftPacketFilter::NftPacketFilter() = default;

NftPacketFilter::~NftPacketFilter() { CloseSession(); }

Result NftPacketFilter::Send(Batch& batch) {
  if (batch.Messages() == 0) return kSuccess;
  batch.End();
  // The whole batch must fit in one datagram: the kernel applies a batch
  // only from one buffer.
  const int want = static_cast<int>(std::min<std::size_t>(batch.Size() + 65536, 1U << 30));
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_SNDBUF, &current, &length) != 0 ||
      current < want) {
    if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
      ::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
  }
  if (mnl_socket_sendto(socket.get(), batch.Data(), batch.Size()) < 0) return FromErrno(errno);

  // The kernel answers once the whole batch is processed: an error for every
  // failed message and an acknowledgement for each other one; an error on the
  // batch header when it refused the batch as a whole.
  std::array<char, 65536> reply;
  int firstError = 0;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket.get(), reply.data(), reply.size());
    if (n < 0) return FromErrno(errno);
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); mnl_nlmsg_ok(header, remaining);
         header = mnl_nlmsg_next(header, &remaining)) {
      // Only answers to this batch; anything older is left over from a
      // batch whose reply could not be read in full.
      if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_seq < batch.BeginSeq() ||
          header->nlmsg_seq > batch.LastSeq()) {
        continue;
      }
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
      if (error->error != 0 && firstError == 0) firstError = -error->error;
      if (header->nlmsg_seq == batch.LastSeq() ||
          (header->nlmsg_seq == batch.BeginSeq() && error->error != 0)) {
        return FromErrno(firstError);
      }
    }
  }
}

Result NftPacketFilter::OpenSession(const SessionRecord& session) {
  if (socket) return kInvalidHandle;
  // Only the dynamic kind exists here: the table lives exactly as long as the
  // socket that made it (NFT_TABLE_F_OWNER).
  if ((session.flags & kSessionFlagDynamic) == 0) return kNotSupported;

  // Close-on-exec: a started program must not inherit the socket, or the
  // table would outlive this process.
  std::unique_ptr<mnl_socket, SocketCloser> s(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!s) return FromErrno(errno);
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return FromErrno(errno);
  // Errors carry only the header of the failed message, not the message.
  int one = 1;
  mnl_socket_setsockopt(s.get(), NETLINK_CAP_ACK, &one, sizeof one);
  socket = std::move(s);

  std::unique_ptr<nftnl_table, TableDeleter> table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, kTableName);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  Batch batch(sequence);
  nlmsghdr* header = batch.Start(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, 256);
  nftnl_table_nlmsg_build_payload(header, table.get());
  batch.Finish(header);
  const Result result = Send(batch);
  if (result != kSuccess) socket.reset();
  return result;
}

Result NftPacketFilter::CloseSession() {
  if (!socket) return kInvalidHandle;
  // Closing the socket makes the kernel drop the table it owns.
  socket.reset();
  providerAdded = sublayerAdded = false;
  inTransaction = false;
  changes.clear();
  counts4.Clear();
  counts6.Clear();
  filters4.Clear();
  filters6.Clear();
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

  Batch batch(sequence);
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    std::unique_ptr<nftnl_set, SetDeleter> set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, kTableName);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, kSets[i].name);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, kSets[i].v6 ? kTypeIpv6Address : kTypeIpv4Address);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, kSets[i].v6 ? 16 : 4);
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, static_cast<std::uint32_t>(i + 1));
    nlmsghdr* header = batch.Start(NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, 512);
    nftnl_set_nlmsg_build_payload(header, set.get());
    batch.Finish(header);
  }
  for (const bool outbound : {true, false}) {
    std::unique_ptr<nftnl_chain, ChainDeleter> chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, kTableName);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, outbound ? "output" : "input");
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, outbound ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
    nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nlmsghdr* header = batch.Start(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, 512);
    nftnl_chain_nlmsg_build_payload(header, chain.get());
    batch.Finish(header);
  }
  // meta nfproto == family; load the remote address; look it up; drop.
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    const LayerSet& ls = kSets[i];
    std::unique_ptr<nftnl_rule, RuleDeleter> rule(nftnl_rule_alloc());
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, kTableName);
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, ls.outbound ? "output" : "input");
    nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);

    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule.get(), meta);

    nftnl_expr* cmp = nftnl_expr_alloc("cmp");
    const std::uint8_t proto = ls.v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, &proto, sizeof proto);
    nftnl_rule_add_expr(rule.get(), cmp);

    // IPv4 header: saddr at 12, daddr at 16; IPv6 header: saddr at 8, daddr at 24.
    const std::uint32_t offset = ls.v6 ? (ls.outbound ? 24 : 8) : (ls.outbound ? 16 : 12);
    nftnl_expr* payload = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, ls.v6 ? 16 : 4);
    nftnl_rule_add_expr(rule.get(), payload);

    nftnl_expr* lookup = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, ls.name);
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, static_cast<std::uint32_t>(i + 1));
    nftnl_rule_add_expr(rule.get(), lookup);

    nftnl_expr* verdict = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
    nftnl_rule_add_expr(rule.get(), verdict);

    nlmsghdr* header = batch.Start(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 1024);
    nftnl_rule_nlmsg_build_payload(header, rule.get());
    batch.Finish(header);
  }
  const Result result = Send(batch);
  if (result != kSuccess) return result;
  sublayerAdded = true;
  sublayerKey = sublayer.subLayerKey;
  return kSuccess;
}

Result NftPacketFilter::BeginTransaction() {
  if (!socket) return kInvalidHandle;
  if (inTransaction) return kFwpTxnInProgress;
  inTransaction = true;
  changes.clear();
  return kSuccess;
}

Result NftPacketFilter::CommitTransaction() {
  if (!socket) return kInvalidHandle;
  if (!inTransaction) return kFwpNoTxnInProgress;
  const Result result = CommitChanges();
  // The kernel applied all of the batch or none of it; either way the
  // transaction is over (a later abort finds none).
  if (result != kSuccess) UndoChanges();
  else {
    for (const Change& c : changes) {
      if (c.added) continue;
      if (c.v6) filters6.Release(c.index);
      else filters4.Release(c.index);
    }
  }
  changes.clear();
  inTransaction = false;
  return result;
}

Result NftPacketFilter::AbortTransaction() {
  if (!socket) return kInvalidHandle;
  if (!inTransaction) return kFwpNoTxnInProgress;
  UndoChanges();
  changes.clear();
  inTransaction = false;
  return kSuccess;
}

void NftPacketFilter::UndoChanges() {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->v6) {
      auto& slot = filters6.At(it->index);
      if (it->added) {
        counts6.Decrement(slot.Key());
        filters6.Release(it->index);
      } else {
        slot.SetLive(true);
        counts6.Increment(slot.Key());
      }
    } else {
      auto& slot = filters4.At(it->index);
      if (it->added) {
        counts4.Decrement(slot.Key());
        filters4.Release(it->index);
      } else {
        slot.SetLive(true);
        counts4.Increment(slot.Key());
      }
    }
  }
}

// Adds to `batch` the element changes of one family: an element is added
// when its first filter came in this transaction and deleted when its last
// filter went, whatever happened in between.
template <std::size_t N>
void NftPacketFilter::CollectElements(bool v6, Batch& batch) {
  struct Touch {
    nft::ElementKey<N> key;
    int delta;
  };
  std::vector<Touch> touched;
  for (const Change& c : changes) {
    if (c.v6 != v6) continue;
    if constexpr (N == 16) {
      touched.push_back({filters6.At(c.index).Key(), c.added ? 1 : -1});
    } else {
      touched.push_back({filters4.At(c.index).Key(), c.added ? 1 : -1});
    }
  }
  if (touched.empty()) return;
  const auto less = [](const Touch& a, const Touch& b) {
    if (a.key.set != b.key.set) return a.key.set < b.key.set;
    return a.key.address < b.key.address;
  };
  std::sort(touched.begin(), touched.end(), less);

  // Per set: elements to delete, then elements to add.
  std::array<std::vector<const nft::ElementKey<N>*>, 4> additions, deletions;
  for (std::size_t i = 0; i < touched.size();) {
    std::size_t j = i;
    int delta = 0;
    for (; j < touched.size() && touched[j].key == touched[i].key; ++j) delta += touched[j].delta;
    std::uint32_t now;
    if constexpr (N == 16) now = counts6.Get(touched[i].key);
    else now = counts4.Get(touched[i].key);
    const std::int64_t before = std::int64_t{now} - delta;
    if (before == 0 && now > 0) additions[touched[i].key.set].push_back(&touched[i].key);
    if (before > 0 && now == 0) deletions[touched[i].key.set].push_back(&touched[i].key);
    i = j;
  }

  const auto emit = [&](std::uint16_t type, std::uint16_t flags, std::size_t set,
                        const std::vector<const nft::ElementKey<N>*>& keys) {
    for (std::size_t start = 0; start < keys.size(); start += kElementsPerMessage) {
      const std::size_t end = std::min(keys.size(), start + kElementsPerMessage);
      nlmsghdr* header = batch.Start(type, flags, (end - start) * (N + 16) + 128);
      mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, kTableName);
      mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, kSets[set].name);
      nlattr* list = mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
      for (std::size_t k = start; k < end; ++k) {
        nlattr* element = mnl_attr_nest_start(header, NFTA_LIST_ELEM);
        nlattr* key = mnl_attr_nest_start(header, NFTA_SET_ELEM_KEY);
        mnl_attr_put(header, NFTA_DATA_VALUE, N, keys[k]->address.data());
        mnl_attr_nest_end(header, key);
        mnl_attr_nest_end(header, element);
      }
      mnl_attr_nest_end(header, list);
      batch.Finish(header);
    }
  };
  for (std::size_t set = 0; set < 4; ++set) emit(NFT_MSG_DELSETELEM, 0, set, deletions[set]);
  for (std::size_t set = 0; set < 4; ++set) emit(NFT_MSG_NEWSETELEM, NLM_F_CREATE, set, additions[set]);
}

Result NftPacketFilter::CommitChanges() {
  Batch batch(sequence);
  CollectElements<4>(false, batch);
  CollectElements<16>(true, batch);
  return Send(batch);
}

Result NftPacketFilter::AddFilter(const FilterRecord& filter, std::uint64_t& id) {
  if (!socket) return kInvalidHandle;
  if (!sublayerAdded || !(filter.subLayerKey == sublayerKey)) return kFwpSublayerNotFound;
  const int set = SetIndexOf(filter.layerKey);
  if (set < 0) return kFwpLayerNotFound;
  // Only what a set element can say: block one whole remote address.
  const FilterCondition& c = filter.condition;
  if (filter.actionType != kActionBlock || !(c.fieldKey == kConditionIpRemoteAddress) ||
      c.matchType != kMatchEqual) {
    return kNotSupported;
  }
  if (!inTransaction) {
    // Outside a transaction the add is a transaction of its own.
    Result r = BeginTransaction();
    if (r == kSuccess) r = AddFilter(filter, id);
    if (r == kSuccess) return CommitTransaction();
    AbortTransaction();
    return r;
  }
  std::uint32_t index = 0;
  if (kSets[set].v6) {
    if (c.valueType != kValueV6AddrMask || c.v6PrefixLength != 128) return kInvalidParameter;
    nft::ElementKey<16> key{c.v6Addr, static_cast<std::uint8_t>(set)};
    const std::uint64_t newId = filters6.Allocate(key, index);
    counts6.Increment(key);
    changes.push_back({true, true, index});
    id = newId;
  } else {
    if (c.valueType != kValueV4AddrMask || c.v4Mask != 0xFFFFFFFF) return kInvalidParameter;
    nft::ElementKey<4> key{{static_cast<std::uint8_t>(c.v4Addr >> 24), static_cast<std::uint8_t>(c.v4Addr >> 16),
                            static_cast<std::uint8_t>(c.v4Addr >> 8), static_cast<std::uint8_t>(c.v4Addr)},
                           static_cast<std::uint8_t>(set)};
    const std::uint64_t newId = filters4.Allocate(key, index);
    counts4.Increment(key);
    changes.push_back({false, true, index});
    id = newId;
  }
  return kSuccess;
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
  // filter back under its id.
  if (auto* slot = filters6.Find(id)) {
    slot->SetLive(false);
    counts6.Decrement(slot->Key());
    changes.push_back({true, false, filters6.IndexOf(*slot)});
    return kSuccess;
  }
  if (auto* slot = filters4.Find(id)) {
    slot->SetLive(false);
    counts4.Decrement(slot->Key());
    changes.push_back({false, false, filters4.IndexOf(*slot)});
    return kSuccess;
  }
  return kFwpFilterNotFound;
}

std::size_t NftPacketFilter::BookkeepingBytes() const {
  return counts4.MemoryBytes() + counts6.MemoryBytes() + filters4.MemoryBytes() + filters6.MemoryBytes() +
         changes.capacity() * sizeof(Change);
}

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<NftPacketFilter>(); }

}  // namespace tarnwall::platform
