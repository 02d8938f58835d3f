// The packet filter on the Windows Filtering Platform's management API
// (fwpuclnt): one engine session, records translated by WfpRecords.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <memory>

#include "platform/PacketFilter.h"
#include "platform/windows/WfpRecords.h"

namespace tarnwall::platform {
namespace {

class WfpPacketFilter final : public PacketFilter {
 public:
  WfpPacketFilter() = default;
  WfpPacketFilter(const WfpPacketFilter&) = delete;
  WfpPacketFilter& operator=(const WfpPacketFilter&) = delete;
  ~WfpPacketFilter() override { CloseSession(); }

  Result OpenSession(const SessionRecord& record) override {
    if (engine != nullptr) return kInvalidHandle;
    wfp::SessionRecords session;
    wfp::Translate(record, session);
    HANDLE handle = nullptr;
    // Local engine (null server), Windows NT authentication, own identity.
    const DWORD result = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session.session, &handle);
    if (result != ERROR_SUCCESS) return result;
    engine = handle;
    return kSuccess;
  }

  Result CloseSession() override {
    if (engine == nullptr) return kInvalidHandle;
    // A dynamic session takes its provider, sublayer and filters with it.
    const DWORD result = ::FwpmEngineClose0(engine);
    engine = nullptr;
    return result;
  }

  Result AddProvider(const ProviderRecord& record) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::ProviderRecords provider;
    wfp::Translate(record, provider);
    return ::FwpmProviderAdd0(engine, &provider.provider, nullptr);
  }

  Result AddSublayer(const SublayerRecord& record) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::SublayerRecords sublayer;
    wfp::Translate(record, sublayer);
    return ::FwpmSubLayerAdd0(engine, &sublayer.sublayer, nullptr);
  }

  Result BeginTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    return ::FwpmTransactionBegin0(engine, 0);  // read-write
  }

  Result CommitTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    return ::FwpmTransactionCommit0(engine);
  }

  Result AbortTransaction() override {
    if (engine == nullptr) return kInvalidHandle;
    return ::FwpmTransactionAbort0(engine);
  }

  Result AddFilter(const FilterRecord& record, std::uint64_t& id) override {
    if (engine == nullptr) return kInvalidHandle;
    wfp::FilterRecords filter;
    wfp::Translate(record, filter);
    UINT64 newId = 0;
    const DWORD result = ::FwpmFilterAdd0(engine, &filter.filter, nullptr, &newId);
    if (result == ERROR_SUCCESS) id = newId;
    return result;
  }

  Result DeleteFilterById(std::uint64_t id) override {
    if (engine == nullptr) return kInvalidHandle;
    return ::FwpmFilterDeleteById0(engine, id);
  }

 private:
  HANDLE engine = nullptr;  // the session; owned, closed by the destructor
};

}  // namespace

std::unique_ptr<PacketFilter> MakeSystemPacketFilter() { return std::make_unique<WfpPacketFilter>(); }

}  // namespace tarnwall::platform
