#include "filter/FilterEngine.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "common/ProtectedLiteral.h"
#include "filter/ListWalk.h"
#include "platform/AddressText.h"

namespace tarnwall {
namespace {

using filter_detail::AddressTable;
using filter_detail::FamilyEstimate;
using filter_detail::HashesAhead;
using filter_detail::HashesAheadOf;
using filter_detail::kNeverQuiet;
using filter_detail::kNothingToSettle;
using filter_detail::Narrow;
using filter_detail::TextBytes;
using filter_detail::WithByteText;
using platform::Guid;
using platform::kSuccess;

// The product's provider and sublayer. The sublayer keeps our filters apart
// from every other product's, so their block cannot be overridden by a permit
// of a sublayer we do not own; weight 0 leaves the order to the engine.
constexpr Guid kProviderKey{0xC31F41CA, 0x1FEE, 0x487F, {0x9F, 0x4A, 0x64, 0xE6, 0x6D, 0x73, 0x54, 0xE8}};
constexpr Guid kSublayerKey{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};

// The four layers in record order: each family's outbound connect, then its
// inbound accept.
constexpr std::array<Guid, 4> kLayers{platform::kLayerAleAuthConnectV4, platform::kLayerAleAuthRecvAcceptV4,
                                      platform::kLayerAleAuthConnectV6, platform::kLayerAleAuthRecvAcceptV6};
constexpr std::size_t kV4Records = 0;
constexpr std::size_t kV6Records = 2;

platform::FilterRecord MakeBlockFilter(const Guid& layer) {
  platform::FilterRecord filter;
  filter.displayName = u"Tarnwall Block IP Filter";
  filter.layerKey = layer;
  filter.subLayerKey = kSublayerKey;
  filter.weightType = platform::kValueEmpty;
  filter.condition.fieldKey = platform::kConditionIpRemoteAddress;
  filter.condition.matchType = platform::kMatchEqual;
  filter.actionType = platform::kActionBlock;
  return filter;
}

}  // namespace

void FilterEngine::BatchChanges::Clear() {
  addedTexts.clear();
  erasedTexts.clear();
  added.clear();
  erased.clear();
}

FilterEngine::FilterEngine(std::unique_ptr<platform::PacketFilter> backend) : engine(std::move(backend)) {
  for (std::size_t i = 0; i < kLayers.size(); ++i) records[i] = MakeBlockFilter(kLayers[i]);
}

FilterEngine::FilterEngine() : FilterEngine(platform::MakeSystemPacketFilter()) {}

FilterEngine::~FilterEngine() { Close(); }

void FilterEngine::Fault(FilterOperation operation, platform::Result code) {
  switch (operation) {
    case FilterOperation::kBegin:
    case FilterOperation::kCommit:
      ++failedTransactions;
      ++failedChanges;
      break;
    case FilterOperation::kAddFilter: ++failedChanges; break;
    case FilterOperation::kDeleteFilter:
      // A filter the system no longer holds is gone as asked.
      if (code != platform::kFwpFilterNotFound) ++failedChanges;
      break;
    default: break;
  }
  for (FilterFault& f : faults) {
    if (f.operation == operation && f.code == code) {
      if (f.times != 0xFFFFFFFF) ++f.times;
      return;
    }
  }
  faults.push_back({operation, code, 1});
}

std::vector<FilterFault> FilterEngine::TakeFaults() { return std::exchange(faults, {}); }

void FilterEngine::Open() {
  if (engineOpen) return;
  platform::SessionRecord session;
  session.flags = platform::kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = platform::kInfinite;
  if (const auto r = engine->OpenSession(session); r != kSuccess) {
    // The message stays fixed; the system's code travels beside it.
    throw platform::SystemError(TW_LITERAL("Filter session not open").Text(), r);
  }
  engineOpen = true;
  addressTable.SetShortIds(engine->ShortIds());

  platform::ProviderRecord provider;
  provider.providerKey = kProviderKey;
  provider.displayName = u"Tarnwall Provider";
  if (const auto r = engine->AddProvider(provider); r != kSuccess) Fault(FilterOperation::kAddProvider, r);

  platform::SublayerRecord sublayer;
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayName = u"Tarnwall Sublayer";
  sublayer.providerKey = kProviderKey;
  sublayer.weight = 0;
  if (const auto r = engine->AddSublayer(sublayer); r != kSuccess) Fault(FilterOperation::kAddSublayer, r);
}

void FilterEngine::Close() {
  if (engineOpen) {
    engine->CloseSession();
    engineOpen = false;
  }
  if (addressTable.Size() != 0) ++generation;
  addressTable.Clear();
  rejected.clear();
  rejectedBeyond = 0;
  unpaired = false;
}

void FilterEngine::Reset() {
  Close();
  Open();
}

std::u16string FilterEngine::Widen(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(text[i])));
  }
  return wide;
}

FilterEngine::AddressKind FilterEngine::Parse(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  if (platform::ParseAddressText(platform::AddressFamily::kInet, text, bytes)) return AddressKind::kV4;
  if (!platform::ParseAddressText(platform::AddressFamily::kInet6, text, bytes)) return AddressKind::kNone;
  // ::ffff:a.b.c.d reaches the host as IPv4 traffic, which meets only the
  // IPv4 layers: it is blocked there, as the address it carries.
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    std::copy(bytes.begin() + 12, bytes.end(), bytes.begin());
    std::fill(bytes.begin() + 4, bytes.end(), std::uint8_t{0});
    return AddressKind::kV4;
  }
  return AddressKind::kV6;
}

namespace {
// The 16-byte key of an address: IPv6 as it is, IPv4 in its mapped form.
std::array<std::uint8_t, 16> AddressKey(bool v4, const std::array<std::uint8_t, 16>& bytes) {
  if (!v4) return bytes;
  std::array<std::uint8_t, 16> key{};
  key[10] = key[11] = 0xFF;
  std::copy(bytes.begin(), bytes.begin() + 4, key.begin() + 12);
  return key;
}
}  // namespace

bool FilterEngine::NeverBlocked(AddressKind kind, const std::array<std::uint8_t, 16>& bytes) const {
  // What the host itself needs to stay on line, whatever a list says:
  // loopback cuts it off from itself; the unspecified address names no
  // peer; multicast, the limited broadcast and link-local carry the local
  // link's own traffic (router and neighbour discovery, DHCP, mDNS), and no
  // remote peer is reached through them.
  if (kind == AddressKind::kV4) {
    if (bytes[0] == 127) return true;                                                   // 127.0.0.0/8
    if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) return true;  // 0.0.0.0
    if ((bytes[0] & 0xF0) == 224) return true;                                          // 224.0.0.0/4
    if (bytes[0] == 169 && bytes[1] == 254) return true;                                // 169.254.0.0/16
    if (bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255) return true;
  } else {
    // :: and ::1.
    const bool zeroHead = std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; });
    if (zeroHead && (bytes[15] == 0 || bytes[15] == 1)) return true;
    if (bytes[0] == 0xFF) return true;                               // ff00::/8
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  }
  return !neverBlocked.empty() &&
         std::binary_search(neverBlocked.begin(), neverBlocked.end(), AddressKey(kind == AddressKind::kV4, bytes));
}

FilterEngine::AddressKind FilterEngine::Filterable(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  const AddressKind kind = Parse(text, bytes);
  if (kind == AddressKind::kNone || NeverBlocked(kind, bytes)) return AddressKind::kNone;
  return kind;
}

bool FilterEngine::IsAddressText(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  return platform::ParseAddressText(platform::AddressFamily::kInet, text, bytes) ||
         platform::ParseAddressText(platform::AddressFamily::kInet6, text, bytes);
}

std::size_t FilterEngine::SetConditions(AddressKind kind, const std::array<std::uint8_t, 16>& bytes) {
  const std::size_t first = kind == AddressKind::kV4 ? kV4Records : kV6Records;
  if (kind == AddressKind::kV4) {
    // Network order to host order: the first dotted part is the top byte.
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    for (std::size_t r = first; r < first + 2; ++r) {
      records[r].condition.valueType = platform::kValueV4AddrMask;
      records[r].condition.v4Addr = value;
      records[r].condition.v4Mask = 0xFFFFFFFF;
    }
  } else {
    for (std::size_t r = first; r < first + 2; ++r) {
      records[r].condition.valueType = platform::kValueV6AddrMask;
      records[r].condition.v6Addr = bytes;
      records[r].condition.v6PrefixLength = 128;
    }
  }
  return first;
}

FilterEngine::AddOutcome FilterEngine::AddOne(std::string_view text, std::uint32_t hash,
                                              std::vector<std::u16string>& rejectedOut) {
  if (const std::uint32_t held = addressTable.Find(text, hash); held != AddressTable::kAbsent) {
    addressTable.SetMark(held, listedMark);
    return AddOutcome::kHeld;
  }
  if (text.empty()) return AddOutcome::kNotAdded;  // neither filtered nor reported

  std::array<std::uint8_t, 16> bytes{};
  const AddressKind kind = Filterable(text, bytes);
  if (kind == AddressKind::kNone) {
    Reject(text, rejectedOut);
    return AddOutcome::kRejected;
  }
  const std::size_t first = SetConditions(kind, bytes);

  AddressTable::Entry entry;
  entry.mark = listedMark;
  std::uint64_t id = 0;
  if (const auto r = engine->AddFilter(records[first], id); r == kSuccess) {
    entry.connect = Kept(id);
  } else {
    Fault(FilterOperation::kAddFilter, r);
  }
  id = 0;
  if (const auto r = engine->AddFilter(records[first + 1], id); r == kSuccess) {
    entry.accept = Kept(id);
  } else {
    Fault(FilterOperation::kAddFilter, r);
  }
  if (entry.connect == 0 && entry.accept == 0) return AddOutcome::kNotAdded;  // a later call tries again
  // Half a pair blocks one way only: Heal adds the other filter later.
  if (entry.connect == 0 || entry.accept == 0) unpaired = true;
  addressTable.Insert(text, hash, entry);
  ++generation;
  if (inBatch) {
    batch.added.push_back(
        {static_cast<std::uint32_t>(batch.addedTexts.size()), static_cast<std::uint8_t>(text.size())});
    batch.addedTexts.insert(batch.addedTexts.end(), text.begin(), text.end());
  }
  return AddOutcome::kAdded;
}

void FilterEngine::RemoveOne(std::string_view text, std::uint32_t hash) {
  const std::uint32_t index = addressTable.Find(text, hash);
  if (index == AddressTable::kAbsent) {
    if (!rejected.empty() || rejectedBeyond > 0) {
      std::array<std::uint8_t, 16> bytes{};
      ForgetRejected(RejectedKey(text), !text.empty() && Filterable(text, bytes) == AddressKind::kNone);
    }
    return;
  }
  const AddressTable::Entry entry = addressTable.At(index);
  // Both filters go: leaving one would keep the address blocked one way.
  if (entry.connect != 0) {
    if (const auto r = engine->DeleteFilterById(Whole(entry.connect)); r != kSuccess) {
      Fault(FilterOperation::kDeleteFilter, r);
    }
  }
  if (entry.accept != 0) {
    if (const auto r = engine->DeleteFilterById(Whole(entry.accept)); r != kSuccess) {
      Fault(FilterOperation::kDeleteFilter, r);
    }
  }
  // Recorded only once the deletes are issued: a delete that raises leaves
  // the entry where it is, and the batch's abort keeps its filters.
  if (inBatch) {
    batch.erased.push_back(
        {{static_cast<std::uint32_t>(batch.erasedTexts.size()), static_cast<std::uint8_t>(text.size())}, entry});
    batch.erasedTexts.insert(batch.erasedTexts.end(), text.begin(), text.end());
  }
  addressTable.Erase(index, hash);
  ++generation;
}

std::u16string FilterEngine::AddBlockFilter(const std::u16string& address) {
  std::string narrow;
  std::vector<std::u16string> out;
  if (!Narrow(address, narrow)) {
    KeepRejected(RejectedKey(address));  // no byte form: never an address
    return address;
  }
  AddOne(narrow, AddressTable::Hash(narrow), out);
  return out.empty() ? std::u16string() : address;
}

void FilterEngine::RemoveBlockFilter(const std::u16string& address) {
  std::string narrow;
  if (!Narrow(address, narrow)) {
    ForgetRejected(RejectedKey(address), true);
    return;
  }
  RemoveOne(narrow, AddressTable::Hash(narrow));
}

template <typename Work>
FilterEngine::BatchOutcome FilterEngine::RunBatch(Work&& work) {
  if (const auto r = engine->BeginTransaction(); r != kSuccess) {
    Fault(FilterOperation::kBegin, r);
    return BatchOutcome::kNotBegun;
  }
  batch.Clear();
  inBatch = true;
  try {
    work();
  } catch (...) {
    inBatch = false;
    engine->AbortTransaction();
    Undo();
    throw;
  }
  inBatch = false;
  const auto r = engine->CommitTransaction();
  if (r == kSuccess) return BatchOutcome::kCommitted;
  Fault(FilterOperation::kCommit, r);
  engine->AbortTransaction();
  Undo();
  return BatchOutcome::kAborted;
}

void FilterEngine::Undo() {
  // The engine discarded the batch: its filters never came to be, and the
  // filters it deleted are still there.
  for (const auto& span : batch.added) {
    const std::string_view text(batch.addedTexts.data() + span.offset, span.length);
    if (const auto index = addressTable.Find(text); index != AddressTable::kAbsent) addressTable.Erase(index);
  }
  for (const auto& erased : batch.erased) {
    const std::string_view text(batch.erasedTexts.data() + erased.text.offset, erased.text.length);
    addressTable.Insert(text, AddressTable::Hash(text), erased.entry);
    if (erased.entry.connect == 0 || erased.entry.accept == 0) unpaired = true;
  }
  if (!batch.added.empty() || !batch.erased.empty()) ++generation;
  batch.Clear();
}

template <typename Quiet, typename Item, typename Settled>
FilterEngine::BatchRun FilterEngine::InBatches(std::size_t count, FailedBatchRule rule, Quiet&& quiet, Item&& item,
                                               Settled&& settled) {
  BatchRun run;
  for (bool first = true; run.end < count; first = false) {
    while (run.end < count && quiet(run.end)) ++run.end;
    if (run.end == count) break;
    const std::size_t start = run.end;
    // A batch ends at kBatchSize items of work, or earlier when the backend
    // says its transaction holds as much as the system takes fastest (never
    // before its first item, so a run always moves on).
    const BatchOutcome outcome = RunBatch([&] {
      for (std::size_t work = 0; run.end < count && work < kBatchSize; ++run.end) {
        if (run.end != start && engine->TransactionFull()) break;
        work += item(run.end) ? 1 : 0;
      }
    });
    if (outcome == BatchOutcome::kCommitted) {
      settled(outcome, start, run.end);
      continue;
    }
    run.allCommitted = false;
    const Then then = outcome == BatchOutcome::kNotBegun ? rule.unbegun : rule.aborted;
    const bool stop = then == Then::kStop || (then == Then::kStopIfFirst && first);
    // A batch that could not begin ran nothing; going on, it skips the
    // kBatchSize items it would have held.
    if (outcome == BatchOutcome::kNotBegun && !stop) run.end = std::min(count, start + kBatchSize);
    settled(outcome, start, run.end);
    if (stop) break;
  }
  return run;
}

template <typename Texts, typename Each, typename NoByteForm>
void FilterEngine::InBatchesOfTexts(const Texts& addresses, FailedBatchRule rule, Each&& each,
                                    NoByteForm&& noByteForm) {
  std::string buffer;
  [[maybe_unused]] HashesAheadOf<Texts> ahead(addressTable, addresses);
  InBatches(
      addresses.size(), rule, kNeverQuiet,
      [&](std::size_t i) {
        WithByteText(addresses, i, buffer, ahead, each, noByteForm);
        return true;
      },
      kNothingToSettle);
  addressTable.Compact();
}

template <typename Texts>
std::vector<std::u16string> FilterEngine::AddList(const Texts& addresses) {
  std::vector<std::u16string> rejectedOut;
  if (addresses.size() == 0) return rejectedOut;
  // A large list is mostly new addresses (a first load): make room for all of
  // it at once rather than growing step by step.
  if (addresses.size() > kBatchSize) {
    addressTable.Reserve(addresses.size(), TextBytes(addresses));
    if (engine && IsOpen()) {
      const auto [v4, v6] = FamilyEstimate(addresses, addresses.size());
      engine->ExpectAddresses(v4, v6);
    }
  }
  // The texts after a failed batch are neither added nor reported.
  InBatchesOfTexts(
      addresses, kStopAtFailure, [&](const auto& text, auto hash) { AddOne(text, hash, rejectedOut); },
      [&](const auto& wide) {
        KeepRejected(RejectedKey(wide));
        if (rejectedOut.size() < kKeptRejectedTexts) {
          rejectedOut.push_back(wide.substr(0, std::min(wide.size(), kReportedTextUnits)));
        }
      });
  return rejectedOut;
}

template <typename Texts>
void FilterEngine::RemoveList(const Texts& addresses) {
  InBatchesOfTexts(
      addresses, kRemovalRule, [&](const auto& text, auto hash) { RemoveOne(text, hash); },
      [&](const auto& wide) { ForgetRejected(RejectedKey(wide), true); });
}

std::vector<std::u16string> FilterEngine::AddBlockFilters(const std::vector<std::u16string>& addresses) {
  return AddList(addresses);
}
std::vector<std::u16string> FilterEngine::AddBlockFilters(const ByteTexts& addresses) { return AddList(addresses); }
void FilterEngine::RemoveBlockFilters(const std::vector<std::u16string>& addresses) { RemoveList(addresses); }
void FilterEngine::RemoveBlockFilters(const ByteTexts& addresses) { RemoveList(addresses); }

std::vector<std::u16string> FilterEngine::ReplaceBlockFilters(const ByteTexts& addresses) {
  Open();
  NewListedMark();
  rejected.clear();
  rejectedBeyond = 0;
  std::vector<std::u16string> rejectedOut;
  MakeListed(addresses, rejectedOut);
  BreakUnlisted();
  addressTable.Compact();
  return rejectedOut;
}

void FilterEngine::NewListedMark() {
  // Every held text the list names gets the mark, and so does every text
  // added now; what is left without it is no longer listed.
  if (++listedMark == AddressTable::kMarks) {
    addressTable.ForEach([&](std::uint32_t held) { addressTable.SetMark(held, 0); });
    listedMark = 1;
  }
}

void FilterEngine::MakeListed(const ByteTexts& addresses, std::vector<std::u16string>& rejectedOut) {
  if (addresses.size() > addressTable.Size() + kBatchSize) {
    addressTable.Reserve(addresses.size() - addressTable.Size(), TextBytes(addresses));
    const auto [v4, v6] = FamilyEstimate(addresses, addresses.size() - addressTable.Size());
    engine->ExpectAddresses(v4, v6);
  }
  HashesAhead ahead(addressTable, addresses);
  const auto markIfHeld = [&](std::size_t i) {
    const std::uint32_t held = addressTable.Find(addresses[i], ahead(i));
    if (held != AddressTable::kAbsent) addressTable.SetMark(held, listedMark);
    return held != AddressTable::kAbsent;
  };
  // Texts that need no engine call (held, empty, no address) are taken
  // between batches, outside any transaction, so an unchanged list begins
  // none; only adds count toward a batch's kBatchSize.
  const auto quiet = [&](std::size_t i) {
    if (markIfHeld(i) || addresses[i].empty()) return true;
    std::array<std::uint8_t, 16> bytes{};
    if (Filterable(addresses[i], bytes) != AddressKind::kNone) return false;
    Reject(addresses[i], rejectedOut);
    return true;
  };
  const BatchRun run = InBatches(
      addresses.size(), kStopAtFailure, quiet,
      [&](std::size_t i) { return AddOne(addresses[i], ahead(i), rejectedOut) != AddOutcome::kHeld; },
      kNothingToSettle);
  // After a failed add the rest of the list is not added, but what of it is
  // held is still listed and must not be taken for unlisted.
  for (std::size_t i = run.end; i < addresses.size(); ++i) markIfHeld(i);
}

void FilterEngine::BreakUnlisted() {
  // The held texts without the mark, by where their text lies: the texts do
  // not move before the table's next Compact.
  std::vector<std::uint32_t> unlisted;
  addressTable.ForEach([&](std::uint32_t held) {
    if (addressTable.Mark(held) != listedMark) unlisted.push_back(held);
  });
  RemoveHeld(unlisted, kRemovalRule, kNothingToSettle);
}

template <typename Settled>
FilterEngine::BatchRun FilterEngine::RemoveHeld(const std::vector<std::uint32_t>& held, FailedBatchRule rule,
                                                Settled&& settled) {
  return InBatches(
      held.size(), rule, kNeverQuiet,
      [&, buffer = AddressTable::TextBuffer()](std::size_t i) mutable {
        const std::string_view text = addressTable.Text(held[i], buffer);
        RemoveOne(text, AddressTable::Hash(text));
        return true;
      },
      settled);
}

std::int32_t FilterEngine::ActiveFilterCount() const {
  // Every entry holds at least one filter: an add that gets none makes no
  // entry, and removal and undo erase entries with their filters.
  return static_cast<std::int32_t>(addressTable.Size());
}

HealReport FilterEngine::Heal(bool thorough) {
  HealReport report;
  if (!engineOpen) return report;
  std::vector<std::uint64_t> lost;
  if (const auto r = engine->CheckFilters(thorough, lost); r != kSuccess) return RebuildSession(r);
  const platform::CheckRepairs repairs = engine->LastRepairs();
  report.repairedObjects = repairs.repairedObjects;
  report.foreignRemoved = repairs.foreignRemoved;
  report.refilled = repairs.refilled;
  if (!lost.empty()) {
    // The system names filters by id; the table is walked once for them.
    std::unordered_set<std::uint64_t> gone;
    for (const std::uint64_t id : lost) gone.insert(Kept(id));
    addressTable.ForEach([&](std::uint32_t held) {
      AddressTable::Entry entry = addressTable.At(held);
      const std::size_t before = report.lostFilters;
      if (entry.connect != 0 && gone.contains(entry.connect)) {
        entry.connect = 0;
        ++report.lostFilters;
      }
      if (entry.accept != 0 && gone.contains(entry.accept)) {
        entry.accept = 0;
        ++report.lostFilters;
      }
      if (report.lostFilters != before) {
        addressTable.SetIds(held, entry.connect, entry.accept);
        ++report.lostAddresses;
      }
    });
    if (report.lostFilters != 0) unpaired = true;
  }
  if (unpaired) CompletePairs(report);
  return report;
}

bool FilterEngine::ChangesSeen() { return engineOpen && engine->ChangesPending(); }

HealReport FilterEngine::RebuildSession(platform::Result checkCode) {
  HealReport report;
  report.sessionLost = true;
  report.checkCode = checkCode;
  report.lostAddresses = addressTable.Size();
  // The held texts, copied out before the table goes with the session.
  std::string texts;
  std::vector<std::uint32_t> starts;
  starts.reserve(addressTable.Size() + 1);
  addressTable.ForEachText([&](std::uint32_t held, std::string_view text) {
    const AddressTable::Entry entry = addressTable.At(held);
    report.lostFilters += (entry.connect != 0 ? 1 : 0) + (entry.accept != 0 ? 1 : 0);
    starts.push_back(static_cast<std::uint32_t>(texts.size()));
    texts.append(text);
    texts.push_back(',');
  });
  if (!starts.empty()) starts.push_back(static_cast<std::uint32_t>(texts.size()));
  auto keptRejected = std::move(rejected);
  const std::size_t keptBeyond = rejectedBeyond;
  Reset();
  rejected = std::move(keptRejected);
  rejectedBeyond = keptBeyond;
  AddList(ByteTexts(std::move(texts), std::move(starts)));
  addressTable.ForEach([&](std::uint32_t held) {
    const AddressTable::Entry entry = addressTable.At(held);
    report.restoredFilters += (entry.connect != 0 ? 1 : 0) + (entry.accept != 0 ? 1 : 0);
  });
  report.missingFilters = 2 * report.lostAddresses - std::min(2 * report.lostAddresses, report.restoredFilters);
  return report;
}

void FilterEngine::CompletePairs(HealReport& report) {
  std::vector<std::uint32_t> unpairedEntries;
  addressTable.ForEach([&](std::uint32_t held) {
    const AddressTable::Entry entry = addressTable.At(held);
    if (entry.connect == 0 || entry.accept == 0) unpairedEntries.push_back(held);
  });
  // Ids are written into the table only after their transaction committed;
  // no entry is inserted or erased meanwhile, so the handles hold.
  std::vector<AddressTable::Entry> made;
  InBatches(
      unpairedEntries.size(), kMendRule, kNeverQuiet,
      [&](std::size_t k) {
        made.push_back(WithMissingFilters(unpairedEntries[k]));
        return true;
      },
      [&](BatchOutcome outcome, std::size_t first, std::size_t end) {
        for (std::size_t k = first; outcome == BatchOutcome::kCommitted && k < end; ++k) {
          const AddressTable::Entry entry = addressTable.At(unpairedEntries[k]);
          const AddressTable::Entry& now = made[k - first];
          report.restoredFilters +=
              (entry.connect == 0 && now.connect != 0 ? 1 : 0) + (entry.accept == 0 && now.accept != 0 ? 1 : 0);
          addressTable.SetIds(unpairedEntries[k], now.connect, now.accept);
        }
        made.clear();
      });
  DropEmptyEntries(report);
}

AddressTable::Entry FilterEngine::WithMissingFilters(std::uint32_t held) {
  AddressTable::Entry entry = addressTable.At(held);
  std::array<std::uint8_t, 16> bytes{};
  AddressTable::TextBuffer buffer;
  const AddressKind kind = Parse(addressTable.Text(held, buffer), bytes);
  if (kind == AddressKind::kNone) return entry;
  const std::size_t first = SetConditions(kind, bytes);
  for (std::size_t layer = 0; layer < 2; ++layer) {
    std::uint64_t& slot = layer == 0 ? entry.connect : entry.accept;
    if (slot != 0) continue;
    std::uint64_t id = 0;
    if (const auto r = engine->AddFilter(records[first + layer], id); r == kSuccess) {
      slot = Kept(id);
    } else {
      Fault(FilterOperation::kAddFilter, r);
    }
  }
  return entry;
}

void FilterEngine::DropEmptyEntries(HealReport& report) {
  // What is still missing stays for the next Heal; an entry that holds no
  // filter at all is no longer held.
  unpaired = false;
  addressTable.ForEach([&](std::uint32_t held) {
    const AddressTable::Entry entry = addressTable.At(held);
    if (entry.connect != 0 && entry.accept != 0) return;
    report.missingFilters += (entry.connect == 0 ? 1 : 0) + (entry.accept == 0 ? 1 : 0);
    if (entry.connect == 0 && entry.accept == 0) {
      addressTable.Erase(held);
      ++generation;
    } else {
      unpaired = true;
    }
  });
}

bool FilterEngine::SetNeverBlocked(const std::vector<std::string>& addresses) {
  std::vector<std::array<std::uint8_t, 16>> keys;
  for (const std::string& text : addresses) {
    std::array<std::uint8_t, 16> bytes{};
    const AddressKind kind = Parse(text, bytes);
    if (kind != AddressKind::kNone) keys.push_back(AddressKey(kind == AddressKind::kV4, bytes));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys != neverBlocked) {
    // An address that is no longer exempt may be listed: among the rejected
    // texts, which hold every listed text the engine did not block.
    if (std::any_of(neverBlocked.begin(), neverBlocked.end(),
                    [&](const auto& key) { return !std::binary_search(keys.begin(), keys.end(), key); })) {
      endedSweep = true;
    }
    neverBlocked = std::move(keys);
    neverBlockedSweep = true;
  }
  if (neverBlockedSweep && engineOpen) DropNeverBlocked();
  if (!endedSweep || !engineOpen) return true;
  // Texts only counted beyond kKeptRejectedTexts cannot be looked at: an
  // ended exemption may be among them, and only the whole list tells.
  const bool decided = rejectedBeyond == 0;
  BlockEnded();
  return decided;
}

void FilterEngine::BlockEnded() {
  std::vector<std::u16string> now;
  for (const std::u16string& key : rejected) {
    std::string narrow;
    std::array<std::uint8_t, 16> bytes{};
    if (Narrow(key, narrow) && Filterable(narrow, bytes) != AddressKind::kNone) now.push_back(key);
  }
  AddList(now);
  bool allHeld = true;
  for (const std::u16string& key : now) {
    std::string narrow;
    Narrow(key, narrow);
    if (addressTable.Find(narrow, AddressTable::Hash(narrow)) != AddressTable::kAbsent) {
      rejected.erase(key);
    } else {
      allHeld = false;  // a failed batch: the next call tries again
    }
  }
  endedSweep = !allHeld;
}

void FilterEngine::DropNeverBlocked() {
  std::vector<std::uint32_t> drop;
  addressTable.ForEachText([&](std::uint32_t held, std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    if (Filterable(text, bytes) == AddressKind::kNone) drop.push_back(held);
  });
  // The records stay where they are until the Compact of a later call, so
  // the handles still name their texts once they are removed.
  const BatchRun run = RemoveHeld(drop, kTryEveryBatch, [&](BatchOutcome outcome, std::size_t first, std::size_t end) {
    AddressTable::TextBuffer buffer;
    for (std::size_t i = first; outcome == BatchOutcome::kCommitted && i < end; ++i) {
      KeepRejected(RejectedKey(addressTable.Text(drop[i], buffer)));
    }
  });
  neverBlockedSweep = !run.allCommitted;  // a failed batch is tried again by the next call
}

std::string FilterEngine::HeldTexts() const {
  std::string out;
  AppendHeldTexts(out);
  return out;
}

void FilterEngine::AppendHeldTexts(std::string& out) const {
  // Sized first: a list of millions grown by doubling would hold up to twice
  // its size, and copy it on the way.
  std::size_t bytes = addressTable.Size() == 0 ? 0 : addressTable.Size() - 1;
  addressTable.ForEachText([&](std::uint32_t, std::string_view text) { bytes += text.size(); });
  out.reserve(out.size() + bytes);
  bool first = true;
  addressTable.ForEachText([&](std::uint32_t, std::string_view text) {
    if (!first) out.push_back(',');
    first = false;
    out.append(text);
  });
}

}  // namespace tarnwall
