#include "filter/FilterEngine.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "common/ProtectedLiteral.h"
#include "platform/AddressText.h"

namespace tarnwall {
namespace {

using platform::Guid;
using platform::kSuccess;

// The product's provider and sublayer. The sublayer keeps our filters apart
// from every other product's, so their block cannot be overridden by a permit
// of a sublayer we do not own; weight 0 leaves the order to the engine.
constexpr Guid kProviderKey{0xC31F41CA, 0x1FEE, 0x487F, {0x9F, 0x4A, 0x64, 0xE6, 0x6D, 0x73, 0x54, 0xE8}};
constexpr Guid kSublayerKey{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};

// Each family's two layers: outbound connect, then inbound accept.
constexpr std::array<Guid, 2> kV4Layers{platform::kLayerAleAuthConnectV4, platform::kLayerAleAuthRecvAcceptV4};
constexpr std::array<Guid, 2> kV6Layers{platform::kLayerAleAuthConnectV6, platform::kLayerAleAuthRecvAcceptV6};

platform::FilterRecord MakeBlockFilter(const Guid& layer, const platform::FilterCondition& condition) {
  platform::FilterRecord filter;
  filter.displayName = u"Tarnwall Block IP Filter";
  filter.layerKey = layer;
  filter.subLayerKey = kSublayerKey;
  filter.weightType = platform::kValueEmpty;
  filter.condition = condition;
  filter.actionType = platform::kActionBlock;
  return filter;
}

}  // namespace

FilterEngine::FilterEngine(std::unique_ptr<platform::PacketFilter> backend) : engine(std::move(backend)) {}

FilterEngine::FilterEngine() : FilterEngine(platform::MakeSystemPacketFilter()) {}

FilterEngine::~FilterEngine() { Close(); }

void FilterEngine::Open() {
  if (engineOpen) return;
  platform::SessionRecord session;
  session.flags = platform::kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = platform::kInfinite;
  if (engine->OpenSession(session) != kSuccess) {
    throw std::runtime_error(TW_LITERAL("Filter session not open").Text());
  }
  engineOpen = true;

  platform::ProviderRecord provider;
  provider.providerKey = kProviderKey;
  provider.displayName = u"Tarnwall Provider";
  engine->AddProvider(provider);

  platform::SublayerRecord sublayer;
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayName = u"Tarnwall Sublayer";
  sublayer.providerKey = kProviderKey;
  sublayer.weight = 0;
  engine->AddSublayer(sublayer);
}

void FilterEngine::Close() {
  if (engineOpen) {
    engine->CloseSession();
    engineOpen = false;
  }
  addressTable.clear();
}

void FilterEngine::Reset() {
  Close();
  Open();
}

std::u16string FilterEngine::AddBlockFilter(const std::u16string& address) {
  // One lookup: the entry is made at once and dropped again below when the
  // text is no address or no filter could be added, so the table only ever
  // holds addresses with at least one filter.
  const auto [entry, inserted] = addressTable.try_emplace(address);
  if (!inserted) return {};

  platform::FilterCondition condition;
  condition.fieldKey = platform::kConditionIpRemoteAddress;
  condition.matchType = platform::kMatchEqual;
  const std::array<Guid, 2>* layers = nullptr;
  std::array<std::uint8_t, 16> bytes{};
  if (platform::ParseAddressText(platform::AddressFamily::kInet, address, bytes)) {
    condition.valueType = platform::kValueV4AddrMask;
    // Network order to host order: the first dotted part is the top byte.
    condition.v4Addr = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    condition.v4Mask = 0xFFFFFFFF;
    layers = &kV4Layers;
  } else if (platform::ParseAddressText(platform::AddressFamily::kInet6, address, bytes)) {
    condition.valueType = platform::kValueV6AddrMask;
    condition.v6Addr = bytes;
    condition.v6PrefixLength = 128;
    layers = &kV6Layers;
  } else {
    addressTable.erase(entry);
    return address;
  }

  FilterIds ids;
  try {
    std::uint64_t id = 0;
    if (engine->AddFilter(MakeBlockFilter((*layers)[0], condition), id) == kSuccess) ids.connect = id;
    id = 0;
    if (engine->AddFilter(MakeBlockFilter((*layers)[1], condition), id) == kSuccess) ids.accept = id;
  } catch (...) {
    addressTable.erase(entry);
    throw;
  }
  if (ids.connect == 0 && ids.accept == 0) {
    addressTable.erase(entry);  // nothing held: a later call tries again
    return {};
  }
  entry->second = ids;
  if (batch != nullptr) batch->added.push_back(address);
  return {};
}

void FilterEngine::RemoveBlockFilter(const std::u16string& address) {
  const auto it = addressTable.find(address);
  if (it == addressTable.end()) return;
  // Both filters go: leaving one would keep the address blocked one way.
  if (it->second.connect != 0) engine->DeleteFilterById(it->second.connect);
  if (it->second.accept != 0) engine->DeleteFilterById(it->second.accept);
  if (batch != nullptr) {
    batch->erased.push_back(addressTable.extract(it));
  } else {
    addressTable.erase(it);
  }
}

template <typename Work>
FilterEngine::BatchOutcome FilterEngine::RunBatch(Work&& work) {
  if (engine->BeginTransaction() != kSuccess) return BatchOutcome::kNotBegun;
  BatchChanges changes;
  batch = &changes;
  try {
    work();
  } catch (...) {
    batch = nullptr;
    engine->AbortTransaction();
    Undo(changes);
    throw;
  }
  batch = nullptr;
  if (engine->CommitTransaction() == kSuccess) return BatchOutcome::kCommitted;
  engine->AbortTransaction();
  Undo(changes);
  return BatchOutcome::kAborted;
}

void FilterEngine::Undo(BatchChanges& changes) {
  // The engine discarded the batch: its filters never came to be, and the
  // filters it deleted are still there.
  for (const std::u16string& address : changes.added) addressTable.erase(address);
  for (auto& node : changes.erased) addressTable.insert(std::move(node));
}

std::vector<std::u16string> FilterEngine::AddBlockFilters(const std::vector<std::u16string>& addresses) {
  std::vector<std::u16string> rejected;
  for (std::size_t start = 0; start < addresses.size(); start += kBatchSize) {
    const std::size_t end = std::min(addresses.size(), start + kBatchSize);
    const BatchOutcome outcome = RunBatch([&] {
      for (std::size_t i = start; i < end; ++i) {
        std::u16string text = AddBlockFilter(addresses[i]);
        if (!text.empty()) rejected.push_back(std::move(text));
      }
    });
    if (outcome != BatchOutcome::kCommitted) break;
  }
  return rejected;
}

void FilterEngine::RemoveBlockFilters(const std::vector<std::u16string>& addresses) {
  for (std::size_t start = 0; start < addresses.size(); start += kBatchSize) {
    const std::size_t end = std::min(addresses.size(), start + kBatchSize);
    const BatchOutcome outcome = RunBatch([&] {
      for (std::size_t i = start; i < end; ++i) RemoveBlockFilter(addresses[i]);
    });
    // No transaction at the start: nothing is changed. A later batch whose
    // transaction cannot begin is skipped, so its deletions never run
    // outside a transaction; the batches after it still run.
    if (outcome == BatchOutcome::kNotBegun && start == 0) return;
  }
}

std::int32_t FilterEngine::ActiveFilterCount() const {
  std::int32_t count = 0;
  for (const auto& [address, ids] : addressTable) {
    if (ids.connect != 0 || ids.accept != 0) ++count;
  }
  return count;
}

}  // namespace tarnwall
