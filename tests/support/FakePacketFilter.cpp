#include "tests/support/FakePacketFilter.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "platform/AddressText.h"

namespace tarnwall::test {

using platform::Result;

namespace {

// The byte text the engine would hand the parser: a unit no byte text holds
// becomes a byte no address holds.
std::string ByteText(const std::u16string& address) {
  std::string text;
  // A plain narrowing cast could turn a bad character into a valid one: U+0130 would become 0x30,
  // the digit 0, and the text might then parse.
  for (const char16_t unit : address) text.push_back(unit <= 0x7F ? static_cast<char>(unit) : '\xFF');
  return text;
}

// The address text decides the family, IPv4 being tried first, and the filter's value type must
// agree with it. Text that parses as neither matches nothing.
bool Matches(const platform::FilterRecord& filter, const platform::Guid& layer, const std::u16string& address) {
  if (!(filter.layerKey == layer)) return false;
  std::array<std::uint8_t, 16> bytes{};
  const std::string text = ByteText(address);
  if (platform::ParseAddressText(platform::AddressFamily::kInet, text, bytes)) {
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return filter.condition.valueType == platform::kValueV4AddrMask &&
           (filter.condition.v4Addr & filter.condition.v4Mask) == (value & filter.condition.v4Mask);
  }
  if (platform::ParseAddressText(platform::AddressFamily::kInet6, text, bytes)) {
    // IPv6 matches only whole addresses; a filter with a shorter prefix is not counted, even if it
    // covers the address.
    return filter.condition.valueType == platform::kValueV6AddrMask && filter.condition.v6PrefixLength == 128 &&
           filter.condition.v6Addr == bytes;
  }
  return false;
}

// Adds the session's one provider or sublayer as the engine does: only in an
// open session, never a second time, else the fault a test injected (0: none).
template <typename Record>
Result AddOnlyOne(bool sessionOpen, std::optional<Record>& slot, const Record& record, Result fault) {
  if (!sessionOpen) return platform::kInvalidHandle;
  if (slot) return platform::kFwpAlreadyExists;
  // The slot stays empty on an injected fault, so a retry succeeds once the test clears it.
  if (fault != 0) return fault;
  slot = record;
  return 0;
}

}  // namespace

std::size_t FakePacketFilterState::CountCalls(FakeCall call) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [call](const FakeCallRecord& r) { return r.call == call; }));
}

// Returns copies in ascending id order. Filters still pending in a transaction are not included.
std::vector<platform::FilterRecord> FakePacketFilterState::HeldOnLayer(const platform::Guid& layer) const {
  std::vector<platform::FilterRecord> out;
  for (const auto& [id, filter] : held) {
    if (filter.layerKey == layer) out.push_back(filter);
  }
  return out;
}

int FakePacketFilterState::HeldFor(const platform::Guid& layer, const std::u16string& address) const {
  int n = 0;
  for (const auto& [id, filter] : held) n += Matches(filter, layer, address) ? 1 : 0;
  return n;
}

// Counts layers, not filters: two filters on the connect layer and none on accept give 1. Text
// that is not IPv4 is looked up on the IPv6 layers, where unparsable text matches nothing and
// gives 0.
int FakePacketFilterState::BlockedLayers(const std::u16string& address) const {
  std::array<std::uint8_t, 16> bytes{};
  const bool v4 = platform::ParseAddressText(platform::AddressFamily::kInet, ByteText(address), bytes);
  const platform::Guid connect = v4 ? platform::kLayerAleAuthConnectV4 : platform::kLayerAleAuthConnectV6;
  const platform::Guid accept = v4 ? platform::kLayerAleAuthRecvAcceptV4 : platform::kLayerAleAuthRecvAcceptV6;
  return (HeldFor(connect, address) > 0 ? 1 : 0) + (HeldFor(accept, address) > 0 ? 1 : 0);
}

// sessionOpen stays true on purpose: the owner still holds a handle and has to close it, and
// CloseSession is what clears sessionGone. With no open session this does nothing, so the next one
// starts alive.
void FakePacketFilterState::KillSession() {
  if (!sessionOpen) return;
  sessionGone = true;
  held.clear();
  provider.reset();
  sublayer.reset();
  inTransaction = false;
  transactionFailed = false;
  pendingAdds.clear();
  pendingDeletes.clear();
  notifiedLost.clear();
  silentLost.clear();
}

void FakePacketFilterState::LoseFilters(const std::vector<std::uint64_t>& ids, bool notified) {
  for (const std::uint64_t id : ids) {
    // An id is reported only if it was really held, so unknown ids and repeats in the list add
    // nothing.
    if (held.erase(id) != 0) (notified ? notifiedLost : silentLost).push_back(id);
  }
}

// Tries the layers of both families; the value type check in Matches rules out the wrong one. A
// filter has a single layer key, so its id appears at most once.
std::vector<std::uint64_t> FakePacketFilterState::HeldIdsFor(const std::u16string& address) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, filter] : held) {
    for (const auto& layer : {platform::kLayerAleAuthConnectV4, platform::kLayerAleAuthRecvAcceptV4,
                              platform::kLayerAleAuthConnectV6, platform::kLayerAleAuthRecvAcceptV6}) {
      if (Matches(filter, layer, address)) ids.push_back(id);
    }
  }
  return ids;
}

FakePacketFilter::FakePacketFilter(std::shared_ptr<FakePacketFilterState> state) : state(std::move(state)) {}

// The close goes through the normal path and so adds a kCloseSession record that the test can see
// afterwards.
FakePacketFilter::~FakePacketFilter() {
  // Destroying the owner ends a dynamic session, as the real backends do.
  if (state->sessionOpen) CloseSession();
}

// Returns the result it records, so a method can log and return in one expression. A failed add is
// logged with id 0, a failed delete with the id that was asked for.
Result FakePacketFilter::Log(FakeCall call, Result result, std::uint64_t id) {
  state->calls.push_back({call, result, id});
  return result;
}

// Leaves the entry in batches alone, so an aborted transaction stays visible there with committed
// false.
void FakePacketFilter::DropTransaction() {
  state->inTransaction = false;
  state->transactionFailed = false;
  state->pendingAdds.clear();
  state->pendingDeletes.clear();
}

Result FakePacketFilter::OpenSession(const platform::SessionRecord& session) {
  // Recorded before the checks, so refused opens appear in sessions as well.
  state->sessions.push_back(session);
  if (state->sessionOpen) return Log(FakeCall::kOpenSession, platform::kInvalidHandle);
  if (state->failOpen != 0) return Log(FakeCall::kOpenSession, state->failOpen);
  state->sessionOpen = true;
  return Log(FakeCall::kOpenSession, 0);
}

// Succeeds on a killed session too, and so makes a reopen possible. Call records, counters and
// nextId survive, which keeps ids unique across sessions that share this state.
Result FakePacketFilter::CloseSession() {
  if (!state->sessionOpen) return Log(FakeCall::kCloseSession, platform::kInvalidHandle);
  state->sessionOpen = false;
  state->sessionGone = false;
  state->notifiedLost.clear();
  state->silentLost.clear();
  DropTransaction();
  state->held.clear();
  state->provider.reset();
  state->sublayer.reset();
  return Log(FakeCall::kCloseSession, 0);
}

Result FakePacketFilter::AddProvider(const platform::ProviderRecord& provider) {
  // sessionGone is set only while a session is open and cleared on close, so testing it before
  // sessionOpen, which AddOnlyOne checks, cannot hide a closed session.
  if (state->sessionGone) return Log(FakeCall::kAddProvider, platform::kFwpSessionAborted);
  return Log(FakeCall::kAddProvider, AddOnlyOne(state->sessionOpen, state->provider, provider, state->failProvider));
}

Result FakePacketFilter::AddSublayer(const platform::SublayerRecord& sublayer) {
  if (state->sessionGone) return Log(FakeCall::kAddSublayer, platform::kFwpSessionAborted);
  return Log(FakeCall::kAddSublayer, AddOnlyOne(state->sessionOpen, state->sublayer, sublayer, state->failSublayer));
}

Result FakePacketFilter::BeginTransaction() {
  // Counted before any check, so refused calls use up numbers too: with failBeginAt = 2, a second
  // begin inside an open transaction returns kFwpTxnInProgress, and the third is not failed by
  // that switch.
  const int n = ++state->begins;
  if (!state->sessionOpen) return Log(FakeCall::kBegin, platform::kInvalidHandle);
  if (state->sessionGone) return Log(FakeCall::kBegin, platform::kFwpSessionAborted);
  if (state->inTransaction) return Log(FakeCall::kBegin, platform::kFwpTxnInProgress);
  if (state->failEveryBegin || n == state->failBeginAt) return Log(FakeCall::kBegin, state->failureCode);
  state->inTransaction = true;
  // Added only on success, so during a transaction batches.back() is the one that is open; the add
  // and delete counts rely on this.
  state->batches.push_back({});
  return Log(FakeCall::kBegin, 0);
}

Result FakePacketFilter::CommitTransaction() {
  const int n = ++state->commits;
  if (!state->sessionOpen) return Log(FakeCall::kCommit, platform::kInvalidHandle);
  if (state->sessionGone) return Log(FakeCall::kCommit, platform::kFwpSessionAborted);
  // After a failed commit a second commit lands here, while a new begin still reports
  // kFwpTxnInProgress. Only an abort, or closing the session, gets out of that state.
  if (!state->inTransaction || state->transactionFailed) return Log(FakeCall::kCommit, platform::kFwpNoTxnInProgress);
  if (state->failEveryCommit || n == state->failCommitAt) {
    // The batch is lost; the transaction waits for the caller's abort.
    state->transactionFailed = true;
    state->pendingAdds.clear();
    state->pendingDeletes.clear();
    return Log(FakeCall::kCommit, state->failureCode);
  }
  // A pending delete may name a filter that LoseFilters has removed in the meantime; erasing it
  // again does no harm.
  for (std::uint64_t id : state->pendingDeletes) state->held.erase(id);
  for (auto& [id, filter] : state->pendingAdds) state->held.emplace(id, std::move(filter));
  state->batches.back().committed = true;
  DropTransaction();
  return Log(FakeCall::kCommit, 0);
}

// Also ends a transaction whose commit failed. Held filters need no undoing, because nothing
// pending had reached them.
Result FakePacketFilter::AbortTransaction() {
  ++state->aborts;
  if (!state->sessionOpen) return Log(FakeCall::kAbort, platform::kInvalidHandle);
  if (state->sessionGone) return Log(FakeCall::kAbort, platform::kFwpSessionAborted);
  if (!state->inTransaction) return Log(FakeCall::kAbort, platform::kFwpNoTxnInProgress);
  DropTransaction();
  return Log(FakeCall::kAbort, 0);
}

Result FakePacketFilter::AddFilter(const platform::FilterRecord& filter, std::uint64_t& id) {
  if (!state->sessionOpen) return Log(FakeCall::kAddFilter, platform::kInvalidHandle);
  if (state->sessionGone) return Log(FakeCall::kAddFilter, platform::kFwpSessionAborted);
  if (state->transactionFailed) return Log(FakeCall::kAddFilter, platform::kFwpSessionAborted);
  if (state->failAddOnLayer && *state->failAddOnLayer == filter.layerKey) {
    return Log(FakeCall::kAddFilter, state->failureCode);
  }
  if (!state->sublayer || !(state->sublayer->subLayerKey == filter.subLayerKey)) {
    return Log(FakeCall::kAddFilter, platform::kFwpSublayerNotFound);
  }
  id = ++state->nextId;
  if (state->shortIds) id |= (id % 7 + 1) << 36;  // high bits a caller may drop
  if (state->inTransaction) {
    state->pendingAdds.emplace(id, filter);
    ++state->batches.back().adds;
  } else {
    state->held.emplace(id, filter);
  }
  return Log(FakeCall::kAddFilter, 0, id);
}

std::uint64_t FakePacketFilter::WholeId(std::uint32_t low) const {
  for (const auto* filters : {&state->held, &state->pendingAdds}) {
    for (const auto& [id, filter] : *filters) {
      if (static_cast<std::uint32_t>(id) == low) return id;
    }
  }
  return low;
}

Result FakePacketFilter::DeleteFilterById(std::uint64_t id) {
  if (!state->sessionOpen) return Log(FakeCall::kDeleteFilter, platform::kInvalidHandle, id);
  if (state->sessionGone) return Log(FakeCall::kDeleteFilter, platform::kFwpSessionAborted, id);
  if (state->transactionFailed) return Log(FakeCall::kDeleteFilter, platform::kFwpSessionAborted, id);
  if (state->inTransaction) {
    // A filter added in this same transaction is just dropped from the queue, and the batch then
    // counts one add and one delete though nothing reaches held. Otherwise the id must be held and
    // not yet marked, so deleting it twice in one transaction gives kFwpFilterNotFound the second
    // time.
    if (state->pendingAdds.erase(id) == 0) {
      if (!state->held.contains(id) || !state->pendingDeletes.insert(id).second) {
        return Log(FakeCall::kDeleteFilter, platform::kFwpFilterNotFound, id);
      }
    }
    ++state->batches.back().deletes;
    return Log(FakeCall::kDeleteFilter, 0, id);
  }
  if (state->held.erase(id) == 0) return Log(FakeCall::kDeleteFilter, platform::kFwpFilterNotFound, id);
  return Log(FakeCall::kDeleteFilter, 0, id);
}

bool FakePacketFilter::TransactionFull() const {
  if (state->fullAfterChanges == 0 || !state->inTransaction || state->batches.empty()) return false;
  const FakeBatch& open = state->batches.back();
  return open.adds + open.deletes >= state->fullAfterChanges;
}

Result FakePacketFilter::CheckFilters(bool thorough, std::vector<std::uint64_t>& lost) {
  lost.clear();
  repairs = {};
  ++state->checks;
  if (thorough) ++state->thoroughChecks;
  if (!state->sessionOpen) return platform::kInvalidHandle;
  if (state->sessionGone) return platform::kFwpSessionAborted;
  if (state->inTransaction) return platform::kFwpTxnInProgress;
  // A sublayer that is gone takes the session's filters with it.
  if (!state->sublayer) return platform::kFwpSublayerNotFound;
  lost = std::move(state->notifiedLost);
  state->notifiedLost.clear();
  if (thorough) {
    lost.insert(lost.end(), state->silentLost.begin(), state->silentLost.end());
    state->silentLost.clear();
  }
  repairs = std::exchange(state->nextRepairs, {});
  state->changesPending = false;
  return 0;
}

}  // namespace tarnwall::test
