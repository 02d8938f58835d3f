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

// The four layers. Each family has one set; outbound connects drop by
// destination on the output hook, inbound accepts by source on the input
// hook, both looking the address up in their family's set.
struct Layer {
  const Guid* layer;
  bool v6;
  bool outbound;
};
constexpr std::array<Layer, 4> kLayers{{
    {&kLayerAleAuthConnectV4, false, true},
    {&kLayerAleAuthRecvAcceptV4, false, false},
    {&kLayerAleAuthConnectV6, true, true},
    {&kLayerAleAuthRecvAcceptV6, true, false},
}};
// By family: IPv4, IPv6. The set id names the set within the batch that
// makes it and its rules.
constexpr std::array<const char*, 2> kSetNames{NftPacketFilter::kSetName4, NftPacketFilter::kSetName6};

// nft's data types of the set keys, so that `nft list` prints addresses.
constexpr std::uint32_t kTypeIpv4Address = 7;
constexpr std::uint32_t kTypeIpv6Address = 8;

// One element in a NEWSETELEM/DELSETELEM message: the list entry, its key
// and the key's value, nested, then the address.
template <std::size_t N>
constexpr std::size_t kElementBytes = 3 * NLA_HDRLEN + N;
// Elements per message: the element list is one attribute nest, whose length
// field has 16 bits (4095 IPv4 or 2340 IPv6 elements).
template <std::size_t N>
constexpr std::size_t kElementsPerMessage = (0xFFFF - NLA_HDRLEN) / kElementBytes<N>;
// Header, nfgenmsg, table and set names and the list's nest header.
constexpr std::size_t kElementHeaderBytes = 128;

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

// Two loads and compares where the member-wise comparison calls memcmp; the
// checks of every AddFilter are mostly these.
bool SameGuid(const Guid& a, const Guid& b) {
  static_assert(sizeof(Guid) == 16);
  std::uint64_t x[2], y[2];
  std::memcpy(x, &a, 16);
  std::memcpy(y, &b, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

const Layer* LayerOf(const Guid& layer) {
  for (const Layer& l : kLayers) {
    if (SameGuid(*l.layer, layer)) return &l;
  }
  return nullptr;
}

void PutAttribute(char* at, std::uint16_t length, std::uint16_t type) {
  const nlattr attribute{length, type};
  std::memcpy(at, &attribute, sizeof attribute);
}


struct TableDeleter { void operator()(nftnl_table* t) const noexcept { nftnl_table_free(t); } };
struct ChainDeleter { void operator()(nftnl_chain* c) const noexcept { nftnl_chain_free(c); } };
struct SetDeleter { void operator()(nftnl_set* s) const noexcept { nftnl_set_free(s); } };
struct RuleDeleter { void operator()(nftnl_rule* r) const noexcept { nftnl_rule_free(r); } };

}  // namespace

// One netlink batch: BATCH_BEGIN, the messages, BATCH_END, in one buffer that
// grows as messages are added. Only the last message asks for an
// acknowledgement: a batch that succeeds then gets exactly one answer, however
// many messages it has, so the answer cannot be lost to a full receive buffer.
class NftPacketFilter::Batch {
 public:
  Batch(std::uint32_t& sequence, std::vector<char>& data) : sequence(sequence), data(data) {
    beginSeq = ++sequence;
    Finish(nftnl_batch_begin(Reserve(256), beginSeq));
  }

  // Header of a new message with room for `payload` bytes; Finish it before
  // the next one.
  nlmsghdr* Start(std::uint16_t type, std::uint16_t flags, std::size_t payload) {
    lastSeq = ++sequence;
    ++messages;
    last = used;
    return nftnl_nlmsg_build_hdr(Reserve(payload + 256), type, NFPROTO_INET, flags, lastSeq);
  }
  void Finish(nlmsghdr* header) { used += MNL_ALIGN(header->nlmsg_len); }

  // Appends finished messages as they are, numbering them in turn.
  void Append(const char* messagesData, std::size_t size) {
    // An empty run has no data pointer to copy from.
    if (size == 0) return;
    char* at = Reserve(size);
    std::memcpy(at, messagesData, size);
    for (std::size_t offset = 0; offset < size;) {
      auto* header = reinterpret_cast<nlmsghdr*>(at + offset);
      header->nlmsg_seq = lastSeq = ++sequence;
      ++messages;
      last = used + offset;
      offset += MNL_ALIGN(header->nlmsg_len);
    }
    used += size;
  }

  // Asks for the acknowledgement of the last message and closes the batch.
  void End() {
    reinterpret_cast<nlmsghdr*>(data.data() + last)->nlmsg_flags |= NLM_F_ACK;
    Finish(nftnl_batch_end(Reserve(256), ++sequence));
  }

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
  std::vector<char>& data;
  std::size_t used = 0;
  std::uint32_t beginSeq = 0;
  std::uint32_t lastSeq = 0;
  std::size_t last = 0;  // offset of the last message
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
  // Answers left from an earlier batch (one that failed in many messages may
  // even have overrun the receive buffer) must not be taken for this one's.
  std::array<char, 65536> reply;
  while (::recv(mnl_socket_get_fd(socket.get()), reply.data(), reply.size(), MSG_DONTWAIT) >= 0 || errno == ENOBUFS) {
  }
  if (mnl_socket_sendto(socket.get(), batch.Data(), batch.Size()) < 0) return FromErrno(errno);

  // The kernel answers once the whole batch is processed: an error for every
  // failed message, then the last message's acknowledgement (or error); an
  // error on the batch header when it refused the batch as a whole or its
  // commit failed. Only a failed batch can have more answers than the
  // receive buffer holds (ENOBUFS), so that is a failure too.
  int firstError = 0;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket.get(), reply.data(), reply.size());
    if (n < 0 && errno == EINTR) continue;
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
  // Listening before the table exists, so no deletion of it goes unseen.
  if (const Result monitored = OpenMonitor(); monitored != kSuccess) {
    socket.reset();
    return monitored;
  }

  std::unique_ptr<nftnl_table, TableDeleter> table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, kTableName);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  Batch batch(sequence, sendBuffer);
  nlmsghdr* header = batch.Start(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, 256);
  nftnl_table_nlmsg_build_payload(header, table.get());
  batch.Finish(header);
  const Result result = Send(batch);
  if (result != kSuccess) {
    monitor.reset();
    socket.reset();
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
  gone4.clear();
  gone6.clear();
  providerAdded = sublayerAdded = false;
  inTransaction = false;
  ClearChanges();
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

  Batch batch(sequence, sendBuffer);
  for (std::size_t family = 0; family < kSetNames.size(); ++family) {
    const bool v6 = family == 1;
    std::unique_ptr<nftnl_set, SetDeleter> set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, kTableName);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, kSetNames[family]);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, v6 ? kTypeIpv6Address : kTypeIpv4Address);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, v6 ? 16 : 4);
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, static_cast<std::uint32_t>(family + 1));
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
  // One rule per layer: meta nfproto == family; load the remote address;
  // look it up in the family's set; drop.
  for (const Layer& layer : kLayers) {
    const std::size_t family = layer.v6 ? 1 : 0;
    std::unique_ptr<nftnl_rule, RuleDeleter> rule(nftnl_rule_alloc());
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, kTableName);
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, layer.outbound ? "output" : "input");
    nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);

    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule.get(), meta);

    nftnl_expr* cmp = nftnl_expr_alloc("cmp");
    const std::uint8_t proto = layer.v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, &proto, sizeof proto);
    nftnl_rule_add_expr(rule.get(), cmp);

    // IPv4 header: saddr at 12, daddr at 16; IPv6 header: saddr at 8, daddr at 24.
    const std::uint32_t offset = layer.v6 ? (layer.outbound ? 24 : 8) : (layer.outbound ? 16 : 12);
    nftnl_expr* payload = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, layer.v6 ? 16 : 4);
    nftnl_rule_add_expr(rule.get(), payload);

    nftnl_expr* lookup = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, kSetNames[family]);
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, static_cast<std::uint32_t>(family + 1));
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

// Adds one element to the family's messages, starting a message when none
// is open, the open one is of the other kind, or it is full.
template <std::size_t N>
void NftPacketFilter::Record(ElementMessages& messages, bool add, const char* set, const nft::Address<N>& address) {
  auto& [data, used, open, elements, adding] = messages;
  // The open message is always complete up to its last element.
  if (adding != add || elements == kElementsPerMessage<N>) elements = 0;
  if (elements == 0) {
    const std::size_t room = kElementHeaderBytes + kElementsPerMessage<N> * kElementBytes<N>;
    if (used + room > data.size()) data.resize(std::max(data.size() * 2, used + room));
    open = used;
    nlmsghdr* header = nftnl_nlmsg_build_hdr(data.data() + open, add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM,
                                             NFPROTO_INET, add ? NLM_F_CREATE : 0, 0);
    mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, kTableName);
    mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, set);
    mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
    used = open + header->nlmsg_len;
    adding = add;
  }
  // Room for the message's elements was reserved when it started.
  char* at = data.data() + used;
  PutAttribute(at, kElementBytes<N>, NFTA_LIST_ELEM | NLA_F_NESTED);
  PutAttribute(at + NLA_HDRLEN, kElementBytes<N> - NLA_HDRLEN, NFTA_SET_ELEM_KEY | NLA_F_NESTED);
  PutAttribute(at + 2 * NLA_HDRLEN, NLA_HDRLEN + N, NFTA_DATA_VALUE);
  std::memcpy(at + 3 * NLA_HDRLEN, address.data(), N);
  used += kElementBytes<N>;
  ++elements;
  // The message and its list nest end here (for now).
  auto* header = reinterpret_cast<nlmsghdr*>(data.data() + open);
  header->nlmsg_len = static_cast<std::uint32_t>(used - open);
  auto* list = reinterpret_cast<nlattr*>(data.data() + used - elements * kElementBytes<N> - NLA_HDRLEN);
  list->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + elements * kElementBytes<N>);
}

void NftPacketFilter::ClearChanges() {
  changes.clear();
  for (ElementMessages* m : {&elements4, &elements6}) {
    m->used = 0;
    m->elements = 0;
  }
}

Result NftPacketFilter::BeginTransaction() {
  if (!socket) return kInvalidHandle;
  if (inTransaction) return kFwpTxnInProgress;
  inTransaction = true;
  ClearChanges();
  return kSuccess;
}

Result NftPacketFilter::CommitTransaction() {
  if (!socket) return kInvalidHandle;
  if (!inTransaction) return kFwpNoTxnInProgress;
  PauseMonitor();
  const Result result = CommitChanges();
  ResumeMonitor(result == kSuccess);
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
  ClearChanges();
  inTransaction = false;
  return result;
}

Result NftPacketFilter::AbortTransaction() {
  if (!socket) return kInvalidHandle;
  if (!inTransaction) return kFwpNoTxnInProgress;
  UndoChanges();
  ClearChanges();
  inTransaction = false;
  return kSuccess;
}

// Puts the counts and slots back to where the transaction found them; its
// element messages are dropped unsent.
void NftPacketFilter::UndoChanges() {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->v6) {
      auto& slot = filters6.At(it->index);
      if (it->added) {
        counts6.Release(slot.address);
        filters6.Release(it->index);
      } else {
        slot.SetLive(true);
        counts6.Hold(slot.address);
      }
    } else {
      auto& slot = filters4.At(it->index);
      if (it->added) {
        counts4.Release(slot.address);
        filters4.Release(it->index);
      } else {
        slot.SetLive(true);
        counts4.Hold(slot.address);
      }
    }
  }
}

Result NftPacketFilter::CommitChanges() {
  Batch batch(sequence, sendBuffer);
  batch.Append(elements4.data.data(), elements4.used);
  batch.Append(elements6.data.data(), elements6.used);
  return Send(batch);
}

Result NftPacketFilter::AddFilter(const FilterRecord& filter, std::uint64_t& id) {
  if (!socket) return kInvalidHandle;
  if (!sublayerAdded || !SameGuid(filter.subLayerKey, sublayerKey)) return kFwpSublayerNotFound;
  const Layer* layer = LayerOf(filter.layerKey);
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
  std::uint32_t index = 0;
  ElementMessages& m = layer->v6 ? elements6 : elements4;
  if (layer->v6) {
    id = filters6.Allocate(c.v6Addr, index);
    if (counts6.Hold(c.v6Addr)) {
      Record<16>(m, true, kSetNames[1], c.v6Addr);
    }
  } else {
    const nft::Address<4> address{static_cast<std::uint8_t>(c.v4Addr >> 24), static_cast<std::uint8_t>(c.v4Addr >> 16),
                                  static_cast<std::uint8_t>(c.v4Addr >> 8), static_cast<std::uint8_t>(c.v4Addr)};
    id = filters4.Allocate(address, index);
    if (counts4.Hold(address)) {
      Record<4>(m, true, kSetNames[0], address);
    }
  }
  changes.push_back({layer->v6, true, index});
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
    if (counts6.Release(slot->address)) {
      ElementMessages& m = elements6;
      Record<16>(m, false, kSetNames[1], slot->address);
    }
    changes.push_back({true, false, filters6.IndexOf(*slot)});
    return kSuccess;
  }
  if (auto* slot = filters4.Find(id)) {
    slot->SetLive(false);
    if (counts4.Release(slot->address)) {
      ElementMessages& m = elements4;
      Record<4>(m, false, kSetNames[0], slot->address);
    }
    changes.push_back({false, false, filters4.IndexOf(*slot)});
    return kSuccess;
  }
  return kFwpFilterNotFound;
}

std::size_t NftPacketFilter::BookkeepingBytes() const {
  return counts4.MemoryBytes() + counts6.MemoryBytes() + filters4.MemoryBytes() + filters6.MemoryBytes() +
         changes.capacity() * sizeof(Change) + elements4.data.capacity() + elements6.data.capacity() +
         sendBuffer.capacity();
}

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<NftPacketFilter>(); }

}  // namespace tarnwall::platform
