// The floor the nftables backend is measured against: the least a program
// can do on the kernel's netlink interface (libmnl, libnftnl) to make the
// backend's table and load a list into it. Same layout (an owner-flagged
// table, one set per family, chains output and input, the four rules); the
// elements are written straight into the batch buffer as netlink attributes
// (no object per element), and a batch is sent whenever it holds the given
// number of bytes of element messages, so the batch size that suits the
// running kernel best can be measured. No bookkeeping at all: it cannot
// delete, undo or count references. Never shipped; bench/nft_floor_bench.cpp
// alone uses it.
#pragma once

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
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarnwall::bench {

class MinimalNftLoader {
 public:
  static constexpr const char* kTable = "tarnwall";

  // `sizes`: the set description's size per family, 0 for none.
  explicit MinimalNftLoader(std::array<std::uint32_t, 2> sizes) {
    socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket == nullptr || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) Fail("socket");
    Begin();
    nftnl_table* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, kTable);
    nftnl_table_set_u32(table, NFTNL_TABLE_FAMILY, NFPROTO_INET);
    nftnl_table_set_u32(table, NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    nftnl_table_nlmsg_build_payload(Header(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL), table);
    Finish();
    nftnl_table_free(table);
    for (int f = 0; f < 2; ++f) {
      nftnl_set* set = nftnl_set_alloc();
      nftnl_set_set_str(set, NFTNL_SET_TABLE, kTable);
      nftnl_set_set_str(set, NFTNL_SET_NAME, kSets[f]);
      nftnl_set_set_u32(set, NFTNL_SET_FAMILY, NFPROTO_INET);
      nftnl_set_set_u32(set, NFTNL_SET_KEY_TYPE, f ? 8 : 7);
      nftnl_set_set_u32(set, NFTNL_SET_KEY_LEN, f ? 16 : 4);
      nftnl_set_set_u32(set, NFTNL_SET_ID, f + 1);
      if (sizes[f] != 0) nftnl_set_set_u32(set, NFTNL_SET_DESC_SIZE, sizes[f]);
      nftnl_set_nlmsg_build_payload(Header(NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL), set);
      Finish();
      nftnl_set_free(set);
    }
    for (const bool out : {true, false}) {
      nftnl_chain* chain = nftnl_chain_alloc();
      nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, kTable);
      nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, out ? "output" : "input");
      nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
      nftnl_chain_set_u32(chain, NFTNL_CHAIN_FAMILY, NFPROTO_INET);
      nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, out ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
      nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, 0);
      nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
      nftnl_chain_nlmsg_build_payload(Header(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL), chain);
      Finish();
      nftnl_chain_free(chain);
    }
    for (int f = 0; f < 2; ++f) {
      for (const bool out : {true, false}) AddRule(f == 1, out);
    }
    Commit();
    open = false;
  }
  ~MinimalNftLoader() { mnl_socket_close(socket); }
  MinimalNftLoader(const MinimalNftLoader&) = delete;
  MinimalNftLoader& operator=(const MinimalNftLoader&) = delete;

  // Adds one address (4 bytes or 16, network order) to the open batch,
  // which is sent once its element messages reach `batchBytes`.
  void Add(const std::uint8_t* address, std::size_t length) {
    const int family = length == 16 ? 1 : 0;
    if (!open) Begin();
    if (family != messageFamily || messageElements == PerMessage(length)) StartMessage(family);
    char* at = Room(ElementBytes(length));
    Put(at, ElementBytes(length), NFTA_LIST_ELEM | NLA_F_NESTED);
    Put(at + NLA_HDRLEN, ElementBytes(length) - NLA_HDRLEN, NFTA_SET_ELEM_KEY | NLA_F_NESTED);
    Put(at + 2 * NLA_HDRLEN, NLA_HDRLEN + length, NFTA_DATA_VALUE);
    std::memcpy(at + 3 * NLA_HDRLEN, address, length);
    used += ElementBytes(length);
    ++messageElements;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data() + lastOffset);
    header->nlmsg_len = static_cast<std::uint32_t>(used - lastOffset);
    reinterpret_cast<nlattr*>(buffer.data() + listOffset)->nla_len = static_cast<std::uint16_t>(used - listOffset);
    if (used - batchStart >= batchBytes) Flush();
  }
  // Sends what is open.
  void Flush() {
    if (!open) return;
    Commit();
    open = false;
    messageFamily = -1;
  }
  void SetBatchBytes(std::size_t bytes) { batchBytes = bytes; }
  std::size_t Batches() const { return batches; }

 private:
  static constexpr std::array<const char*, 2> kSets{"blocked4", "blocked6"};

  [[noreturn]] static void Fail(const char* what) { throw std::runtime_error(std::string("minimal loader: ") + what); }

  static constexpr std::size_t ElementBytes(std::size_t length) { return 3 * NLA_HDRLEN + length; }
  // The element list is one attribute, whose length has 16 bits.
  static constexpr std::size_t PerMessage(std::size_t length) { return (0xFFFF - NLA_HDRLEN) / ElementBytes(length); }
  static void Put(char* at, std::size_t length, std::uint16_t type) {
    const nlattr a{static_cast<std::uint16_t>(length), type};
    std::memcpy(at, &a, sizeof a);
  }
  void StartMessage(int family) {
    Room(4096);
    nlmsghdr* h = Header(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
    mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_TABLE, kTable);
    mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_SET, kSets[family]);
    listOffset = lastOffset + h->nlmsg_len;
    mnl_attr_nest_start(h, NFTA_SET_ELEM_LIST_ELEMENTS);
    used = lastOffset + h->nlmsg_len;
    messageFamily = family;
    messageElements = 0;
  }

  // Each expression hands its result to the next through register 1: the protocol is loaded and
  // compared, then the address overwrites it and is looked up. A failed compare or lookup ends the
  // rule, so the drop is reached only on a match.
  void AddRule(bool v6, bool out) {
    nftnl_rule* rule = nftnl_rule_alloc();
    nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, kTable);
    nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, out ? "output" : "input");
    nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule, meta);
    nftnl_expr* cmp = nftnl_expr_alloc("cmp");
    // An inet chain sees both families; without this test, bytes of an IPv6 header would be looked
    // up as an IPv4 address.
    const std::uint8_t proto = v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(cmp, NFTNL_EXPR_CMP_DATA, &proto, sizeof proto);
    nftnl_rule_add_expr(rule, cmp);
    nftnl_expr* payload = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
    // Output matches the destination address, input the source: bytes 16 and 12 of an IPv4 header,
    // 24 and 8 of an IPv6 header.
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, v6 ? (out ? 24 : 8) : (out ? 16 : 12));
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, v6 ? 16 : 4);
    nftnl_rule_add_expr(rule, payload);
    nftnl_expr* lookup = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, kSets[v6 ? 1 : 0]);
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, v6 ? 2 : 1);
    nftnl_rule_add_expr(rule, lookup);
    nftnl_expr* verdict = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
    nftnl_rule_add_expr(rule, verdict);
    nftnl_rule_nlmsg_build_payload(Header(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND), rule);
    Finish();
    nftnl_rule_free(rule);
  }

  char* Room(std::size_t n) {
    if (used + n > buffer.size()) buffer.resize(std::max(buffer.size() * 2, used + n + 65536));
    return buffer.data() + used;
  }
  void Begin() {
    used = 0;
    first = ++sequence;
    nlmsghdr* h = nftnl_batch_begin(Room(256), first);
    used += h->nlmsg_len;
    batchStart = used;
    open = true;
  }
  nlmsghdr* Header(std::uint16_t type, std::uint16_t flags) {
    last = ++sequence;
    lastOffset = used;
    return nftnl_nlmsg_build_hdr(Room(4096), type, NFPROTO_INET, flags, last);
  }
  void Finish() { used += MNL_ALIGN(reinterpret_cast<nlmsghdr*>(buffer.data() + lastOffset)->nlmsg_len); }

  // Sends the batch, asking for the last message's acknowledgement only,
  // and waits for it (or the first error).
  void Commit() {
    reinterpret_cast<nlmsghdr*>(buffer.data() + lastOffset)->nlmsg_flags |= NLM_F_ACK;
    nlmsghdr* h = nftnl_batch_end(Room(256), ++sequence);
    used += h->nlmsg_len;
    const int want = static_cast<int>(used + 65536);
    ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want);
    if (mnl_socket_sendto(socket, buffer.data(), used) < 0) Fail("send");
    ++batches;
    std::array<char, 65536> reply;
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(socket, reply.data(), reply.size());
      if (n < 0) Fail("receive");
      int remaining = static_cast<int>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(reply.data()); mnl_nlmsg_ok(m, remaining);
           m = mnl_nlmsg_next(m, &remaining)) {
        if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq < first) continue;
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
        if (error->error != 0) Fail("the kernel refused a batch");
        if (m->nlmsg_seq == last) return;
      }
    }
  }

  mnl_socket* socket = nullptr;
  std::vector<char> buffer;
  std::size_t used = 0;
  std::size_t lastOffset = 0;
  std::uint32_t sequence = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::size_t batchBytes = std::size_t{64} << 10;
  std::size_t batchStart = 0;
  std::size_t listOffset = 0;
  std::size_t messageElements = 0;
  std::size_t batches = 0;
  int messageFamily = -1;
  bool open = false;
};

}  // namespace tarnwall::bench
