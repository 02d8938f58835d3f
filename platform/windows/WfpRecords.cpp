#include "platform/windows/WfpRecords.h"

#include <algorithm>
#include <utility>

namespace tarnwall::platform::wfp {
namespace {

// The fields every named FWPM object has, in the same form: the display
// name (kept in `name`, where the record points) and the flags. The rest of
// `object` is cleared.
template <typename Portable, typename Object>
void TranslateNamed(const Portable& in, Object& object, std::wstring& name) {
  // Clearing first also drops pointers and values left from an earlier use of the same holder.
  object = Object{};
  name.assign(in.displayName.begin(), in.displayName.end());
  // Taken after the assignment, which may reallocate the string; changing the name later would
  // leave this pointer stale.
  object.displayData.name = name.data();
  object.flags = in.flags;
}

}  // namespace

GUID ToGuid(const Guid& guid) {
  GUID out{};
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  std::copy(guid.data4.begin(), guid.data4.end(), out.Data4);
  return out;
}

void Translate(const SessionRecord& in, SessionRecords& out) {
  out.session = FWPM_SESSION0{};
  out.session.sessionKey = ToGuid(in.sessionKey);
  out.session.flags = in.flags;
  out.session.txnWaitTimeoutInMSec = in.txnWaitTimeoutInMSec;
}

void Translate(const ProviderRecord& in, ProviderRecords& out) {
  TranslateNamed(in, out.provider, out.name);
  out.provider.providerKey = ToGuid(in.providerKey);
}

void Translate(const SublayerRecord& in, SublayerRecords& out) {
  TranslateNamed(in, out.sublayer, out.name);
  out.sublayer.subLayerKey = ToGuid(in.subLayerKey);
  // With a null key the pointer keeps the null that TranslateNamed set, so the sublayer names no
  // provider instead of naming an all-zero one.
  if (!(in.providerKey == kNullGuid)) {
    out.providerKey = ToGuid(in.providerKey);
    out.sublayer.providerKey = &out.providerKey;
  }
  out.sublayer.weight = in.weight;
}

void Translate(const FilterRecord& in, FilterRecords& out) {
  TranslateNamed(in, out.filter, out.name);
  out.condition = FWPM_FILTER_CONDITION0{};
  out.v4 = FWP_V4_ADDR_AND_MASK{};
  out.v6 = FWP_V6_ADDR_AND_MASK{};

  out.condition.fieldKey = ToGuid(in.condition.fieldKey);
  out.condition.matchType = static_cast<FWP_MATCH_TYPE>(in.condition.matchType);
  if (in.condition.valueType == kValueV4AddrMask) {
    out.v4.addr = in.condition.v4Addr;
    out.v4.mask = in.condition.v4Mask;
    out.condition.conditionValue.type = FWP_V4_ADDR_MASK;
    out.condition.conditionValue.v4AddrMask = &out.v4;
  } else if (in.condition.valueType == kValueV6AddrMask) {
    std::copy(in.condition.v6Addr.begin(), in.condition.v6Addr.end(), out.v6.addr);
    out.v6.prefixLength = in.condition.v6PrefixLength;
    out.condition.conditionValue.type = FWP_V6_ADDR_MASK;
    out.condition.conditionValue.v6AddrMask = &out.v6;
  } else {
    out.condition.conditionValue.type = FWP_EMPTY;
  }

  out.filter.filterKey = ToGuid(in.filterKey);
  out.filter.layerKey = ToGuid(in.layerKey);
  out.filter.subLayerKey = ToGuid(in.subLayerKey);
  // Just the type is carried over and the value stays zero, which suits FWP_EMPTY, where the
  // engine assigns the weight itself.
  out.filter.weight.type = static_cast<FWP_DATA_TYPE>(in.weightType);
  out.filter.numFilterConditions = 1;
  out.filter.filterCondition = &out.condition;
  out.filter.action.type = in.actionType;
  out.filter.rawContext = 0;
}

std::vector<AppPermitRecord> OwnTrafficPermits(const Guid& subLayerKey, const std::vector<std::uint8_t>& appId) {
  std::vector<AppPermitRecord> out;
  for (const Guid& layer :
       {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6, kLayerAleAuthRecvAcceptV6}) {
    AppPermitRecord record;
    record.displayName = u"Tarnwall Service Traffic";
    record.layerKey = layer;
    record.subLayerKey = subLayerKey;
    record.weightType = kValueUint64;
    record.weight = kOwnTrafficWeight;
    record.appId = appId;
    record.actionType = kActionPermit;
    out.push_back(std::move(record));
  }
  return out;
}

void Translate(const AppPermitRecord& in, AppPermitRecords& out) {
  TranslateNamed(in, out.filter, out.name);
  out.condition = FWPM_FILTER_CONDITION0{};
  out.appIdBytes.assign(in.appId.begin(), in.appId.end());
  out.appId = FWP_BYTE_BLOB{};
  out.appId.size = static_cast<UINT32>(out.appIdBytes.size());
  out.appId.data = out.appIdBytes.empty() ? nullptr : out.appIdBytes.data();
  out.condition.fieldKey = ToGuid(kConditionAleAppId);
  out.condition.matchType = FWP_MATCH_EQUAL;
  out.condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  out.condition.conditionValue.byteBlob = &out.appId;

  out.filter.filterKey = ToGuid(in.filterKey);
  out.filter.layerKey = ToGuid(in.layerKey);
  out.filter.subLayerKey = ToGuid(in.subLayerKey);
  out.weight = in.weight;
  if (in.weightType == kValueUint64) {
    out.filter.weight.type = FWP_UINT64;
    out.filter.weight.uint64 = &out.weight;
  } else {
    out.filter.weight.type = FWP_EMPTY;
  }
  out.filter.numFilterConditions = 1;
  out.filter.filterCondition = &out.condition;
  out.filter.action.type = in.actionType;
  out.filter.rawContext = 0;
}

}  // namespace tarnwall::platform::wfp
