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
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/linux/Errno.h"
#include "platform/linux/nftables/NftNetlink.h"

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
constexpr std::array<const char*, 2> kSetNames{"blocked4", "blocked6"};
// The name a family's set has for a moment while a larger one replaces it
// (made and filled beside the old one; see MoveSets).
constexpr std::array<const char*, 2> kNextSetNames{"blocked4_next", "blocked6_next"};
// A set is filled in batches of about this many bytes of element messages.
constexpr std::size_t kFillBatchBytes = std::size_t{4} << 20;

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

using TableOwner = std::unique_ptr<nftnl_table, nft::Freer<nftnl_table_free>>;
using ChainOwner = std::unique_ptr<nftnl_chain, nft::Freer<nftnl_chain_free>>;
using SetOwner = std::unique_ptr<nftnl_set, nft::Freer<nftnl_set_free>>;
using RuleOwner = std::unique_ptr<nftnl_rule, nft::Freer<nftnl_rule_free>>;

// A set or a rule of the session's table, named by the set's name or the
// rule's chain; the caller adds what the message needs besides.
SetOwner NewSet(const char* name) {
  SetOwner set(nftnl_set_alloc());
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, NftPacketFilter::kTableName);
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  return set;
}
RuleOwner NewRule(const char* chain) {
  RuleOwner rule(nftnl_rule_alloc());
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, NftPacketFilter::kTableName);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain);
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  return rule;
}

// The rule of one layer: meta nfproto == family; load the remote address;
// look it up in the family's set (by name, or by its id in the batch that
// makes it); drop.
RuleOwner NewLayerRule(const Layer& layer, const char* set, std::uint32_t setId) {
  RuleOwner rule = NewRule(layer.outbound ? "output" : "input");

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
  nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, set);
  nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, setId);
  nftnl_rule_add_expr(rule.get(), lookup);

  nftnl_expr* verdict = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
  nftnl_rule_add_expr(rule.get(), verdict);
  return rule;
}

}  // namespace

Result NetlinkResultFromErrno(int error) {
  switch (error) {
    case EEXIST: return kFwpAlreadyExists;
    case ENOENT: return kFwpNotFound;
    default: return ResultFromErrno(error);
  }
}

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
  // One message whose payload build(header, object) writes from a libnftnl
  // object, in at most `room` bytes.
  template <typename Object, typename Build>
  void Add(std::uint16_t type, std::uint16_t flags, std::size_t room, Object* object, Build build) {
    nlmsghdr* header = Start(type, flags, room);
    build(header, object);
    Finish(header);
  }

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

  // Renames the set in the n-th element message (counted from 1) to a name
  // of the same length that no set has; false when there is no such message.
  bool SpoilElementMessage(std::size_t n) {
    for (std::size_t offset = 0; offset < used;) {
      auto* header = reinterpret_cast<nlmsghdr*>(data.data() + offset);
      offset += MNL_ALIGN(header->nlmsg_len);
      const std::uint16_t kind = header->nlmsg_type & 0xFF;
      if ((header->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES ||
          (kind != NFT_MSG_NEWSETELEM && kind != NFT_MSG_DELSETELEM) || --n != 0) {
        continue;
      }
      const char* end = data.data() + offset;
      for (auto* at = static_cast<char*>(mnl_nlmsg_get_payload_offset(header, sizeof(nfgenmsg)));
           at + sizeof(nlattr) <= end;) {
        auto* attribute = reinterpret_cast<nlattr*>(at);
        if (attribute->nla_len < sizeof(nlattr)) break;
        if (mnl_attr_get_type(attribute) == NFTA_SET_ELEM_LIST_SET && mnl_attr_get_payload_len(attribute) > 1) {
          static_cast<char*>(mnl_attr_get_payload(attribute))[0] = '~';
          return true;
        }
        at += MNL_ALIGN(attribute->nla_len);
      }
      return false;
    }
    return false;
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

  TableOwner table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, kTableName);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  Batch batch(sequence, sendBuffer);
  batch.Add(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, 256, table.get(), nftnl_table_nlmsg_build_payload);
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
  providerAdded = sublayerAdded = false;
  inTransaction = false;
  ClearChanges();
  ForEachFamily([](auto& family, std::size_t) {
    family.gone.clear();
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
  if (result != kSuccess) return result;
  sublayerAdded = true;
  sublayerKey = sublayer.subLayerKey;
  return kSuccess;
}

// Each family's set under its own name, as large as the addresses announced
// so far need, and empty.
void NftPacketFilter::ResetSets() {
  for (std::size_t family = 0; family < sets.size(); ++family) {
    sets[family] = {kSetNames[family], SetSizeFor(sets[family].wanted), 0, 0, 0};
  }
}

// The base chains `output` and `input` on the filter hooks, priority 0,
// accepting what their rules do not drop.
void NftPacketFilter::AppendChains(Batch& batch) {
  for (const bool outbound : {true, false}) {
    ChainOwner chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, kTableName);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, outbound ? "output" : "input");
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, outbound ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
    nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    batch.Add(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, 512, chain.get(), nftnl_chain_nlmsg_build_payload);
  }
}

std::size_t NftPacketFilter::SetSizeFor(std::size_t elements) {
  return std::max(kMinimumSetSize, elements + elements / 2);
}

// A set of addresses of the family, told how many elements it is for: the
// kernel then picks its hash of fixed size, faster to fill and to look up
// than the one that resizes as it grows.
void NftPacketFilter::AppendSet(Batch& batch, std::size_t family, const char* name, std::size_t capacity) const {
  const bool v6 = family == 1;
  const SetOwner set = NewSet(name);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, v6 ? kTypeIpv6Address : kTypeIpv4Address);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, v6 ? 16 : 4);
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, static_cast<std::uint32_t>(family + 1));
  nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE,
                    static_cast<std::uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX)));
  batch.Add(NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, 512, set.get(), nftnl_set_nlmsg_build_payload);
}

void NftPacketFilter::AppendSetDelete(Batch& batch, const char* name) {
  batch.Add(NFT_MSG_DELSET, 0, 512, NewSet(name).get(), nftnl_set_nlmsg_build_payload);
}

// Every rule of both chains goes (a rule delete that names a chain and no
// rule deletes all of its rules); AppendRules puts them back.
void NftPacketFilter::AppendRuleFlush(Batch& batch) const {
  for (const char* chain : {"output", "input"}) {
    batch.Add(NFT_MSG_DELRULE, 0, 512, NewRule(chain).get(), nftnl_rule_nlmsg_build_payload);
  }
}

void NftPacketFilter::AppendRules(Batch& batch) const {
  for (const Layer& layer : kLayers) {
    const std::size_t family = layer.v6 ? 1 : 0;
    const RuleOwner rule = NewLayerRule(layer, sets[family].name, static_cast<std::uint32_t>(family + 1));
    batch.Add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 1024, rule.get(), nftnl_rule_nlmsg_build_payload);
  }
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
  const auto send = [&] {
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
      if (m.used >= kFillBatchBytes) send();
    });
  });
  if (result == kSuccess && m.used != 0) send();
  return result;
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
    to[f] = from[f] == kSetNames[f] ? kNextSetNames[f] : kSetNames[f];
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
    if (sets[f].name != kSetNames[f]) {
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
  return Send(batch);
}

void NftPacketFilter::SpoilIfAsked(Batch& batch) {
  if (spoiledMessage == 0) return;
  batch.SpoilElementMessage(spoiledMessage);
  spoiledMessage = 0;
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
