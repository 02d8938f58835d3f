// Changes a running session's nftables table from outside, as a root process
// that took a duplicate of the session's netlink socket would (the table's
// owner flag refuses every other socket):
//
//   nft_intruder <pid> delete-table
//   nft_intruder <pid> flush-set <set>               every element of the set
//   nft_intruder <pid> delete-element <set> <address>
//   nft_intruder <pid> drop-set <set>                both chains' rules, then the set
//   nft_intruder <pid> chain-policy <chain> drop     the base chain's policy
//   nft_intruder <pid> accept-first <chain>          an accept-everything rule at the chain's head
//   nft_intruder <pid> dormant                       the table's dormant flag
//   nft_intruder <pid> add-elements <set> <first> <count>
//                                                    IPv4 addresses from <first> on, one batch
//   nft_intruder <pid> leave-group                   the listener leaves its group
//   nft_intruder <pid> drain                         every queued notification read away
//
// The listener (the netfilter socket bound to the nftables group) is taken
// for the last two.
//
// The socket is taken with pidfd_getfd from process <pid> (the one netlink
// socket of the netfilter family bound to no group). The batch is sent
// without waiting for the kernel's answer, which goes to the shared socket;
// callers see the effect with `nft list`. Exit 0 when the batch was sent.
#include <arpa/inet.h>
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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/nftables/NftNetlink.h"
#include "tests/support/NetfilterSocket.h"

namespace {

constexpr const char* kTable = "tarnwall";

int Fail(const std::string& what) {
  std::fprintf(stderr, "nft_intruder: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

// The session's socket of process `pid` (or, with `listener`, its
// notification socket), duplicated into this one; -1 if none. The session's
// socket is the first one the process opened.
int TakeSessionSocket(pid_t pid, bool listener) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::vector<int> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:", 0) == 0) numbers.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(numbers.begin(), numbers.end());
  for (const int number : numbers) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0));
    if (fd < 0) continue;
    if (tarnwall::test::IsNetfilterSocket(fd, listener)) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

class Batch {
 public:
  Batch() : buffer(64 << 20), sequence(static_cast<std::uint32_t>(std::time(nullptr))) {
    Finish(nftnl_batch_begin(At(), sequence++));
  }
  nlmsghdr* Start(std::uint16_t type, std::uint16_t flags) {
    return nftnl_nlmsg_build_hdr(At(), type, NFPROTO_INET, flags, sequence++);
  }
  void Finish(nlmsghdr* header) { used += NLMSG_ALIGN(header->nlmsg_len); }
  // One message whose payload build(header, object) writes from a libnftnl object.
  template <typename Object, typename Build>
  void Add(std::uint16_t type, Object* object, Build build) {
    nlmsghdr* header = Start(type, 0);
    build(header, object);
    Finish(header);
  }
  void End() { Finish(nftnl_batch_end(At(), sequence++)); }
  const char* Data() const { return buffer.data(); }
  std::size_t Size() const { return used; }

 private:
  char* At() { return buffer.data() + used; }
  std::vector<char> buffer;
  std::size_t used = 0;
  std::uint32_t sequence;
};

using RuleOwner = std::unique_ptr<nftnl_rule, tarnwall::platform::nft::Freer<nftnl_rule_free>>;
using SetOwner = std::unique_ptr<nftnl_set, tarnwall::platform::nft::Freer<nftnl_set_free>>;

// The set `name` of the session's table.
SetOwner NamedSet(const char* name) {
  SetOwner set(nftnl_set_alloc());
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, kTable);
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
  return set;
}

void FlushChain(Batch& batch, const char* chain) {
  RuleOwner rule(nftnl_rule_alloc());
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, kTable);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain);
  batch.Add(NFT_MSG_DELRULE, rule.get(), nftnl_rule_nlmsg_build_payload);
}

void SetMessage(Batch& batch, std::uint16_t type, const char* name) {
  batch.Add(type, NamedSet(name).get(), nftnl_set_nlmsg_build_payload);
}

bool DeleteElement(Batch& batch, const char* name, const char* text) {
  unsigned char address[16];
  std::size_t length = 4;
  if (::inet_pton(AF_INET, text, address) != 1) {
    if (::inet_pton(AF_INET6, text, address) != 1) return false;
    length = 16;
  }
  const SetOwner set = NamedSet(name);
  nftnl_set_elem* element = nftnl_set_elem_alloc();  // the set owns it once added
  nftnl_set_elem_set(element, NFTNL_SET_ELEM_KEY, address, length);
  nftnl_set_elem_add(set.get(), element);
  batch.Add(NFT_MSG_DELSETELEM, set.get(), nftnl_set_elems_nlmsg_build_payload);
  return true;
}

void ChainPolicy(Batch& batch, const char* name, std::uint32_t policy) {
  nftnl_chain* chain = nftnl_chain_alloc();
  nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, kTable);
  nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, name);
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, policy);
  batch.Add(NFT_MSG_NEWCHAIN, chain, nftnl_chain_nlmsg_build_payload);
  nftnl_chain_free(chain);
}

void AcceptFirst(Batch& batch, const char* chain) {
  RuleOwner rule(nftnl_rule_alloc());
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, kTable);
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain);
  nftnl_expr* verdict = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
  nftnl_rule_add_expr(rule.get(), verdict);
  // Without NLM_F_APPEND a new rule goes to the chain's head.
  nlmsghdr* header = batch.Start(NFT_MSG_NEWRULE, NLM_F_CREATE);
  nftnl_rule_nlmsg_build_payload(header, rule.get());
  batch.Finish(header);
}

void Dormant(Batch& batch) {
  nftnl_table* table = nftnl_table_alloc();
  nftnl_table_set_str(table, NFTNL_TABLE_NAME, kTable);
  nftnl_table_set_u32(table, NFTNL_TABLE_FLAGS, NFT_TABLE_F_DORMANT | NFT_TABLE_F_OWNER);
  batch.Add(NFT_MSG_NEWTABLE, table, nftnl_table_nlmsg_build_payload);
  nftnl_table_free(table);
}

bool AddElements(Batch& batch, const char* name, const char* first, long count) {
  in_addr start{};
  if (::inet_pton(AF_INET, first, &start) != 1 || count <= 0) return false;
  for (long done = 0; done < count;) {
    const SetOwner set = NamedSet(name);
    const long n = std::min(count - done, 2000L);
    for (long i = 0; i < n; ++i) {
      const std::uint32_t a = htonl(ntohl(start.s_addr) + static_cast<std::uint32_t>(done + i));
      nftnl_set_elem* element = nftnl_set_elem_alloc();
      nftnl_set_elem_set(element, NFTNL_SET_ELEM_KEY, &a, sizeof a);
      nftnl_set_elem_add(set.get(), element);
    }
    nlmsghdr* header = batch.Start(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
    nftnl_set_elems_nlmsg_build_payload(header, set.get());
    batch.Finish(header);
    done += n;
  }
  return true;
}

// What the listener actions do with the duplicate of the listener.
int Listener(pid_t pid, const std::string& action) {
  const int fd = TakeSessionSocket(pid, true);
  if (fd < 0) return Fail("no listener in process " + std::to_string(pid));
  if (action == "leave-group") {
    const int group = NFNLGRP_NFTABLES;
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group) != 0) return Fail("leave");
  } else {
    std::vector<char> buffer(1 << 16);
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0 || errno == ENOBUFS) {
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: nft_intruder <pid> delete-table | flush-set <set> | "
                 "delete-element <set> <address> | drop-set <set> | chain-policy <chain> drop | "
                 "accept-first <chain> | dormant | add-elements <set> <first> <count> | leave-group | drain\n");
    return 2;
  }
  const std::string action = argv[2];
  const auto pid = static_cast<pid_t>(std::atol(argv[1]));
  if (action == "leave-group" || action == "drain") return Listener(pid, action);
  Batch batch;
  if (action == "delete-table") {
    nftnl_table* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, kTable);
    nlmsghdr* header = batch.Start(NFT_MSG_DELTABLE, 0);
    nftnl_table_nlmsg_build_payload(header, table);
    batch.Finish(header);
    nftnl_table_free(table);
  } else if (action == "flush-set" && argc == 4) {
    SetMessage(batch, NFT_MSG_DELSETELEM, argv[3]);
  } else if (action == "delete-element" && argc == 5) {
    if (!DeleteElement(batch, argv[3], argv[4])) return 2;
  } else if (action == "drop-set" && argc == 4) {
    FlushChain(batch, "output");
    FlushChain(batch, "input");
    SetMessage(batch, NFT_MSG_DELSET, argv[3]);
  } else if (action == "chain-policy" && argc == 5 && std::string(argv[4]) == "drop") {
    ChainPolicy(batch, argv[3], NF_DROP);
  } else if (action == "accept-first" && argc == 4) {
    AcceptFirst(batch, argv[3]);
  } else if (action == "dormant") {
    Dormant(batch);
  } else if (action == "add-elements" && argc == 6) {
    if (!AddElements(batch, argv[3], argv[4], std::atol(argv[5]))) return 2;
  } else {
    return 2;
  }
  batch.End();

  const int fd = TakeSessionSocket(pid, false);
  if (fd < 0) return Fail("no session socket in process " + std::string(argv[1]));
  const int size = static_cast<int>(batch.Size() + 65536);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, batch.Data(), batch.Size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail("send");
  }
  ::close(fd);
  return 0;
}
