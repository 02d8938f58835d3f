// One netlink batch of the session (NftPacketFilter.cpp, NftStructure.cpp):
// BATCH_BEGIN, the messages, BATCH_END, in one buffer.
#pragma once

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/nftables/NftNetlink.h"
#include "platform/linux/nftables/NftPacketFilter.h"

namespace tarnwall::platform {

namespace nft {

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

inline void PutAttribute(char* at, std::uint16_t length, std::uint16_t type) {
  const nlattr attribute{length, type};
  std::memcpy(at, &attribute, sizeof attribute);
}

}  // namespace nft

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

// Adds one element to the family's messages, starting a message when none
// is open, the open one is of the other kind, or it is full.
template <std::size_t N>
void NftPacketFilter::Record(ElementMessages& messages, bool add, const char* set, const nft::Address<N>& address) {
  auto& [data, used, open, elements, adding] = messages;
  // The open message is always complete up to its last element.
  if (adding != add || elements == nft::kElementsPerMessage<N>) elements = 0;
  if (elements == 0) {
    const std::size_t room = nft::kElementHeaderBytes + nft::kElementsPerMessage<N> * nft::kElementBytes<N>;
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
  nft::PutAttribute(at, nft::kElementBytes<N>, NFTA_LIST_ELEM | NLA_F_NESTED);
  nft::PutAttribute(at + NLA_HDRLEN, nft::kElementBytes<N> - NLA_HDRLEN, NFTA_SET_ELEM_KEY | NLA_F_NESTED);
  nft::PutAttribute(at + 2 * NLA_HDRLEN, NLA_HDRLEN + N, NFTA_DATA_VALUE);
  std::memcpy(at + 3 * NLA_HDRLEN, address.data(), N);
  used += nft::kElementBytes<N>;
  ++elements;
  // The message and its list nest end here (for now).
  auto* header = reinterpret_cast<nlmsghdr*>(data.data() + open);
  header->nlmsg_len = static_cast<std::uint32_t>(used - open);
  auto* list = reinterpret_cast<nlattr*>(data.data() + used - elements * nft::kElementBytes<N> - NLA_HDRLEN);
  list->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + elements * nft::kElementBytes<N>);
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

}  // namespace tarnwall::platform
