// The session's table: how the backend makes it (table, sets, base chains
// and their rules) and the look at the kernel's table that compares all of
// it with what was made, every object and every rule, and mends a
// difference in place, make before break.
//
// The rules, in this order in each base chain:
//
//   output: meta mark == kOwnTrafficMark accept
//           meta nfproto ipv4 ip  daddr @blocked4 drop
//           meta nfproto ipv6 ip6 daddr @blocked6 drop
//   input:  socket mark == kOwnTrafficMark accept
//           meta nfproto ipv4 ip  saddr @blocked4 drop
//           meta nfproto ipv6 ip6 saddr @blocked6 drop
//
// The service's own sockets carry the mark (platform/SocketMark.h), so its
// connections pass the blocks both ways: its packets by their own mark on
// output, the replies by the mark of the socket they are for on input (a
// packet from outside that belongs to no marked socket gets no pass).
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SocketMark.h"
#include "platform/linux/nftables/NftBatch.h"
#include "platform/linux/nftables/NftNetlink.h"
#include "platform/linux/nftables/NftPacketFilter.h"
#include "platform/linux/nftables/NftTable.h"

namespace tarnwall::platform {

using nft::ChainOwner;
using nft::RuleOwner;
using nft::SetOwner;
using nft::TableOwner;

// What the kernel holds of the session's table.
struct NftPacketFilter::StructureView {
  struct Set {
    std::string name;
    std::uint32_t keyType = 0, keyLength = 0, flags = 0, size = 0;
  };
  struct Chain {
    std::string name, type;
    bool base = false;
    std::uint32_t hook = 0, policy = 0;
    std::int32_t priority = 0;
  };
  struct Rule {
    std::string chain, text;
  };
  std::uint32_t tableFlags = 0;
  std::vector<Set> sets;  // named sets; anonymous ones go with their rules
  std::vector<Chain> chains;
  std::vector<Rule> rules;  // in chain order, each chain's in its order
};

namespace {

// A set or a rule of the session's table, named by the set's name or the
// rule's chain (none: every chain of the table); the caller adds what the
// message needs besides.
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
  if (chain != nullptr) nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain);
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  return rule;
}

void AddCompare(nftnl_rule* rule, const void* data, std::uint32_t length) {
  nftnl_expr* cmp = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, data, length);
  nftnl_rule_add_expr(rule, cmp);
}
void AddVerdict(nftnl_rule* rule, int verdict) {
  nftnl_expr* immediate = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(verdict));
  nftnl_rule_add_expr(rule, immediate);
}

// The rule of one layer: meta nfproto == family; load the remote address;
// look it up in the family's set (by name, or by its id in the batch that
// makes it); drop.
RuleOwner NewLayerRule(const nft::Layer& layer, const char* set, std::uint32_t setId) {
  RuleOwner rule = NewRule(layer.outbound ? nft::kChainNames[0] : nft::kChainNames[1]);

  nftnl_expr* meta = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
  nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
  nftnl_rule_add_expr(rule.get(), meta);
  const std::uint8_t proto = layer.v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
  AddCompare(rule.get(), &proto, sizeof proto);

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
  // Stated although 0, as the kernel states it when it lists the rule.
  nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_FLAGS, 0);
  nftnl_rule_add_expr(rule.get(), lookup);

  AddVerdict(rule.get(), NF_DROP);
  return rule;
}

// The pass of the service's own traffic, ahead of the drops: on output the
// packet's mark, which a socket's SO_MARK gives every packet it sends; on
// input the mark of the local socket the packet is for (none for a packet
// that belongs to no full socket: the rule does not match and the drops
// decide).
RuleOwner NewOwnTrafficRule(bool outbound) {
  RuleOwner rule = NewRule(outbound ? nft::kChainNames[0] : nft::kChainNames[1]);
  if (outbound) {
    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_MARK);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule.get(), meta);
  } else {
    nftnl_expr* socket = nftnl_expr_alloc("socket");
    nftnl_expr_set_u32(socket, NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_MARK);
    nftnl_expr_set_u32(socket, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule.get(), socket);
  }
  const std::uint32_t mark = kOwnTrafficMark;  // host order, as the kernel compares a mark
  AddCompare(rule.get(), &mark, sizeof mark);
  AddVerdict(rule.get(), NF_ACCEPT);
  return rule;
}

// A rule's expressions as libnftnl prints them, one after the other: the
// same text for the rule the backend makes and for the kernel's listing of
// it, and another for any change to it.
std::string RuleText(nftnl_rule* rule) {
  std::string text;
  nftnl_expr_iter* it = nftnl_expr_iter_create(rule);
  if (it == nullptr) return text;
  for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
    char buffer[512];
    const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    nftnl_expr_snprintf(buffer, sizeof buffer, e, NFTNL_OUTPUT_DEFAULT, 0);
    text += '[';
    text += name != nullptr ? name : "?";
    text += ' ';
    text += buffer;
    text += ']';
  }
  nftnl_expr_iter_destroy(it);
  return text;
}

template <typename Object, auto Alloc, auto Parse>
auto Parsed(const nlmsghdr* answer) {
  auto* object = Alloc();
  if (object != nullptr && Parse(answer, object) < 0) return decltype(object){nullptr};
  return object;
}

std::string_view Text(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

}  // namespace

std::size_t NftPacketFilter::SetSizeFor(std::size_t elements) {
  return std::max(kMinimumSetSize, elements + elements / 2);
}

// The table, owned by the session's socket. `create` makes it; otherwise the
// message sets the flags of the existing one back to exactly the owner flag
// (a dormant table enforces nothing).
void NftPacketFilter::AppendTable(Batch& batch, bool create) {
  TableOwner table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, kTableName);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  batch.Add(NFT_MSG_NEWTABLE, create ? NLM_F_CREATE | NLM_F_EXCL : 0, 256, table.get(),
            nftnl_table_nlmsg_build_payload);
}

// The base chains `output` and `input` on the filter hooks, priority 0,
// accepting what their rules do not drop.
void NftPacketFilter::AppendChains(Batch& batch) {
  for (const bool outbound : {true, false}) {
    ChainOwner chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, kTableName);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, outbound ? nft::kChainNames[0] : nft::kChainNames[1]);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, outbound ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
    nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    batch.Add(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, 512, chain.get(), nftnl_chain_nlmsg_build_payload);
  }
}

// A set of addresses of the family, told how many elements it is for: the
// kernel then picks its hash of fixed size, faster to fill and to look up
// than the one that resizes as it grows.
void NftPacketFilter::AppendSet(Batch& batch, std::size_t family, const char* name, std::size_t capacity) const {
  const bool v6 = family == 1;
  const SetOwner set = NewSet(name);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, v6 ? nft::kTypeIpv6Address : nft::kTypeIpv4Address);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, v6 ? 16 : 4);
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, static_cast<std::uint32_t>(family + 1));
  nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE,
                    static_cast<std::uint32_t>(std::min<std::size_t>(capacity, UINT32_MAX)));
  batch.Add(NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, 512, set.get(), nftnl_set_nlmsg_build_payload);
}

// A chain deleted with its rules (the kernel deletes them with it).
void NftPacketFilter::AppendChainDelete(Batch& batch, const char* name) {
  ChainOwner chain(nftnl_chain_alloc());
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, kTableName);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  batch.Add(NFT_MSG_DELCHAIN, 0, 512, chain.get(), nftnl_chain_nlmsg_build_payload);
}

void NftPacketFilter::AppendSetDelete(Batch& batch, const char* name) {
  batch.Add(NFT_MSG_DELSET, 0, 512, NewSet(name).get(), nftnl_set_nlmsg_build_payload);
}

// Every rule of both chains goes (a rule delete that names a chain and no
// rule deletes all of its rules); AppendRules puts them back.
void NftPacketFilter::AppendRuleFlush(Batch& batch) const {
  for (const char* chain : nft::kChainNames) {
    batch.Add(NFT_MSG_DELRULE, 0, 512, NewRule(chain).get(), nftnl_rule_nlmsg_build_payload);
  }
}

void NftPacketFilter::AppendRules(Batch& batch) const {
  for (const bool outbound : {true, false}) {
    batch.Add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 1024, NewOwnTrafficRule(outbound).get(),
              nftnl_rule_nlmsg_build_payload);
  }
  for (const nft::Layer& layer : nft::kLayers) {
    const std::size_t family = layer.v6 ? 1 : 0;
    const RuleOwner rule = NewLayerRule(layer, sets[family].name, static_cast<std::uint32_t>(family + 1));
    batch.Add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 1024, rule.get(), nftnl_rule_nlmsg_build_payload);
  }
}

namespace {

bool HasSet(const NftPacketFilter::StructureView& view, std::string_view name) {
  return std::any_of(view.sets.begin(), view.sets.end(), [&](const auto& s) { return s.name == name; });
}

// The rules AppendRules makes on sets of these names, chain by chain in the
// kernel's listing order (outbound first), as RuleText prints them.
std::vector<NftPacketFilter::StructureView::Rule> ExpectedRules(const std::array<const char*, 2>& setNames) {
  std::vector<NftPacketFilter::StructureView::Rule> rules;
  for (const bool outbound : {true, false}) {
    const char* chain = outbound ? nft::kChainNames[0] : nft::kChainNames[1];
    rules.push_back({chain, RuleText(NewOwnTrafficRule(outbound).get())});
    for (const nft::Layer& layer : nft::kLayers) {
      if (layer.outbound != outbound) continue;
      const std::size_t family = layer.v6 ? 1 : 0;
      rules.push_back({chain, RuleText(NewLayerRule(layer, setNames[family], 0).get())});
    }
  }
  return rules;
}

}  // namespace

// The kernel's table: its flags, its named sets, its chains and its rules,
// each parsed as libnftnl reads them. kFwpSessionAborted when the table is
// gone.
Result NftPacketFilter::ReadStructure(StructureView& view) {
  Result r = Query(NFT_MSG_GETTABLE, NLM_F_ACK, nullptr, [&](const nlmsghdr* answer) {
    const TableOwner table(Parsed<nftnl_table, nftnl_table_alloc, nftnl_table_nlmsg_parse>(answer));
    if (table) view.tableFlags = nftnl_table_get_u32(table.get(), NFTNL_TABLE_FLAGS);
  });
  if (r == kFwpNotFound) return kFwpSessionAborted;
  if (r != kSuccess) return r;
  r = Query(NFT_MSG_GETSET, NLM_F_DUMP, nullptr, [&](const nlmsghdr* answer) {
    const SetOwner set(Parsed<nftnl_set, nftnl_set_alloc, nftnl_set_nlmsg_parse>(answer));
    if (!set || Text(nftnl_set_get_str(set.get(), NFTNL_SET_TABLE)) != kTableName) return;
    const std::uint32_t flags = nftnl_set_get_u32(set.get(), NFTNL_SET_FLAGS);
    if ((flags & NFT_SET_ANONYMOUS) != 0) return;
    view.sets.push_back({std::string(Text(nftnl_set_get_str(set.get(), NFTNL_SET_NAME))),
                         nftnl_set_get_u32(set.get(), NFTNL_SET_KEY_TYPE),
                         nftnl_set_get_u32(set.get(), NFTNL_SET_KEY_LEN), flags,
                         nftnl_set_get_u32(set.get(), NFTNL_SET_DESC_SIZE)});
  });
  if (r != kSuccess) return r == kFwpNotFound ? kFwpSessionAborted : r;
  r = Query(NFT_MSG_GETCHAIN, NLM_F_DUMP, nullptr, [&](const nlmsghdr* answer) {
    const ChainOwner chain(Parsed<nftnl_chain, nftnl_chain_alloc, nftnl_chain_nlmsg_parse>(answer));
    if (!chain || Text(nftnl_chain_get_str(chain.get(), NFTNL_CHAIN_TABLE)) != kTableName) return;
    StructureView::Chain c;
    c.name = Text(nftnl_chain_get_str(chain.get(), NFTNL_CHAIN_NAME));
    c.base = nftnl_chain_is_set(chain.get(), NFTNL_CHAIN_HOOKNUM);
    c.type = Text(nftnl_chain_get_str(chain.get(), NFTNL_CHAIN_TYPE));
    c.hook = nftnl_chain_get_u32(chain.get(), NFTNL_CHAIN_HOOKNUM);
    c.priority = nftnl_chain_get_s32(chain.get(), NFTNL_CHAIN_PRIO);
    c.policy = nftnl_chain_get_u32(chain.get(), NFTNL_CHAIN_POLICY);
    view.chains.push_back(std::move(c));
  });
  if (r != kSuccess) return r == kFwpNotFound ? kFwpSessionAborted : r;
  r = Query(NFT_MSG_GETRULE, NLM_F_DUMP, nullptr, [&](const nlmsghdr* answer) {
    const RuleOwner rule(Parsed<nftnl_rule, nftnl_rule_alloc, nftnl_rule_nlmsg_parse>(answer));
    // A rule libnftnl cannot read is no rule the session made: a difference
    // of its own (the mend deletes every rule of the table).
    if (!rule) {
      if ((answer->nlmsg_type & 0xFF) == NFT_MSG_NEWRULE) view.rules.push_back({"", "?"});
      return;
    }
    if (Text(nftnl_rule_get_str(rule.get(), NFTNL_RULE_TABLE)) != kTableName) return;
    view.rules.push_back({std::string(Text(nftnl_rule_get_str(rule.get(), NFTNL_RULE_CHAIN))), RuleText(rule.get())});
  });
  if (r != kSuccess) return r == kFwpNotFound ? kFwpSessionAborted : r;
  return kSuccess;
}

// What differs between the kernel's table and the one made: each object
// that is not as made, is missing or is not the session's, counted once.
NftPacketFilter::StructureDifference NftPacketFilter::Compare(const StructureView& view) const {
  StructureDifference d;
  if (view.tableFlags != NFT_TABLE_F_OWNER) {
    d.tableFlags = true;
    ++d.objects;
  }
  for (std::size_t f = 0; f < sets.size(); ++f) {
    const auto it =
        std::find_if(view.sets.begin(), view.sets.end(), [&](const auto& s) { return s.name == sets[f].name; });
    const bool v6 = f == 1;
    d.set[f] = it == view.sets.end() || it->keyType != (v6 ? nft::kTypeIpv6Address : nft::kTypeIpv4Address) ||
               it->keyLength != (v6 ? 16U : 4U) || it->flags != 0 || it->size != sets[f].capacity;
    if (d.set[f]) ++d.objects;
  }
  for (const auto& s : view.sets) {
    if (s.name != sets[0].name && s.name != sets[1].name) ++d.objects;
  }
  // The chains: exactly the two base chains as made.
  std::size_t ours = 0;
  for (const auto& c : view.chains) {
    const bool outbound = c.name == nft::kChainNames[0];
    const bool inbound = c.name == nft::kChainNames[1];
    if ((outbound || inbound) && c.base && c.type == "filter" &&
        c.hook == (outbound ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN) && c.priority == 0 && c.policy == NF_ACCEPT) {
      ++ours;
    } else {
      d.chains = true;
      ++d.objects;
    }
  }
  if (ours != nft::kChainNames.size()) d.chains = true;
  d.objects += nft::kChainNames.size() - std::min(ours, nft::kChainNames.size());
  // The rules, exactly and in order, chain by chain.
  const auto expected = ExpectedRules({sets[0].name, sets[1].name});
  for (const char* chain : nft::kChainNames) {
    std::vector<const std::string*> have, want;
    for (const auto& r : view.rules) {
      if (r.chain == chain) have.push_back(&r.text);
    }
    for (const auto& r : expected) {
      if (r.chain == chain) want.push_back(&r.text);
    }
    std::size_t same = 0;
    for (std::size_t i = 0; i < have.size(); ++i) {
      if (i < want.size() && *have[i] == *want[i]) ++same;
    }
    const std::size_t differ = std::max(have.size(), want.size()) - same;
    if (differ != 0) d.chains = true;
    d.objects += differ;
  }
  for (const auto& r : view.rules) {
    if (r.chain != nft::kChainNames[0] && r.chain != nft::kChainNames[1]) ++d.objects;
  }
  return d;
}

// Mends a table that differs from the one made, make before break: each set
// that is missing or not as made gets a successor under the other name,
// filled from the bookkeeping (no rule looks it up yet); then one batch sets
// the table's flags back, deletes every rule of the table, the sets that are
// not the session's, every chain and the replaced sets, and makes the two
// base chains and their rules again on the sets. The kernel applies the
// batch as one: until it does, the old chains drop what they dropped, and
// the new ones are enforced with their rules. On failure the kernel is as
// before (less a foreign set under a successor's name).
Result NftPacketFilter::RepairStructure(const StructureView& view, const StructureDifference& d) {
  std::array<const char*, 2> from{sets[0].name, sets[1].name}, to = from;
  std::array<std::size_t, 2> capacity{sets[0].capacity, sets[1].capacity};
  std::array<bool, 2> made{};
  const auto has = [&](std::string_view name) { return HasSet(view, name); };
  const auto dropMade = [&] {
    Batch batch(sequence, sendBuffer);
    for (std::size_t f = 0; f < sets.size(); ++f) {
      if (made[f]) AppendSetDelete(batch, to[f]);
    }
    Send(batch);
  };
  for (std::size_t f = 0; f < sets.size(); ++f) {
    if (!d.set[f]) continue;
    to[f] = from[f] == nft::kSetNames[f] ? nft::kNextSetNames[f] : nft::kSetNames[f];
    WithFamily(f == 1, [&](auto& family, std::size_t) {
      capacity[f] = std::max(capacity[f], SetSizeFor(family.counts.size()));
    });
    Batch batch(sequence, sendBuffer);
    if (has(to[f])) AppendSetDelete(batch, to[f]);  // someone else's, under the successor's name
    AppendSet(batch, f, to[f], capacity[f]);
    Result result = Send(batch);
    if (result == kSuccess) {
      made[f] = true;
      result = FillSet(f, to[f]);
    }
    if (result != kSuccess) {
      dropMade();
      return result;
    }
  }
  Batch batch(sequence, sendBuffer);
  if (d.tableFlags) AppendTable(batch, false);
  batch.Add(NFT_MSG_DELRULE, 0, 512, NewRule(nullptr).get(), nftnl_rule_nlmsg_build_payload);
  for (const auto& s : view.sets) {
    const bool kept = s.name == from[0] || s.name == from[1];
    const bool replacedByOurs = (made[0] && s.name == to[0]) || (made[1] && s.name == to[1]);
    if (!kept && !replacedByOurs) AppendSetDelete(batch, s.name.c_str());
  }
  for (const auto& c : view.chains) AppendChainDelete(batch, c.name.c_str());
  for (std::size_t f = 0; f < sets.size(); ++f) {
    if (made[f] && has(from[f])) AppendSetDelete(batch, from[f]);
  }
  AppendChains(batch);
  for (std::size_t f = 0; f < sets.size(); ++f) sets[f].name = to[f];
  AppendRules(batch);
  const Result result = Send(batch);
  if (result != kSuccess) {
    for (std::size_t f = 0; f < sets.size(); ++f) sets[f].name = from[f];
    dropMade();
    return result;
  }
  for (std::size_t f = 0; f < sets.size(); ++f) sets[f].capacity = capacity[f];
  return kSuccess;
}

// The table as made, or mended in place; kFwpSessionAborted when it is gone,
// and a failure code (the session is then rebuilt) when mending failed.
Result NftPacketFilter::CheckStructure() {
  StructureView view;
  if (const Result r = ReadStructure(view); r != kSuccess) return r;
  const StructureDifference difference = Compare(view);
  if (difference.objects == 0) return kSuccess;
  PauseMonitor();
  const Result r = RepairStructure(view, difference);
  ResumeMonitor();
  if (r != kSuccess) return kFwpSublayerNotFound;
  repairs.repairedObjects += difference.objects;
  // A set made again holds every held element: nothing of it is lost or foreign.
  ForEachFamily([&](auto& family, std::size_t f) {
    if (!difference.set[f]) return;
    family.gone.clear();
    family.foreign.clear();
  });
  return kSuccess;
}

}  // namespace tarnwall::platform
