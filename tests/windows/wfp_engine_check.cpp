// FilterEngine on the real WFP packet filter (platform/windows), against the
// fwpuclnt stand-in of tests/support/wfp-standin under Wine. What the engine
// holds is read back from the file the stand-in publishes and from its call
// log, as the Linux tests read the kernel's table with nft.
//
// A plain program (the cross build has no test framework): one line per
// check, the summary line last, non-zero exit when any check failed.
//
//   wfp_engine_check                 every case
//   wfp_engine_check --hold <exit>   a session with two addresses, then wait
//                                    for the parent (kill) or exit at once
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/FilterEngine.h"
#include "platform/PacketFilter.h"
#include "platform/windows/Handle.h"
#include "platform/windows/WfpRecords.h"
#include "tests/windows/Check.h"

namespace {

using namespace tarnwall::platform;
using tarnwall::FilterEngine;

using tarnwall::checks::Expect;
using tarnwall::platform::windows::UniqueHandle;
using tarnwall::platform::windows::UniqueOwner;

// Calls `each` with every entry that `pattern` finds until it returns false.
template <typename Each>
void ForEachEntry(const std::string& pattern, Each each) {
  // FindFirstFileA already delivers the first match, so the loop handles an entry before it asks
  // for the next one. A pattern with no match leaves before there is a handle to close.
  WIN32_FIND_DATAA entry;
  const HANDLE first = FindFirstFileA(pattern.c_str(), &entry);
  if (first == INVALID_HANDLE_VALUE) return;
  // A search handle must be given to FindClose, not CloseHandle. The owner also closes it when
  // `each` ends the search early.
  const UniqueOwner<HANDLE, &::FindClose> find(first);
  do {
    if (!each(entry)) return;
  } while (FindNextFileA(find.get(), &entry));
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// ---- the stand-in's published file and call log --------------------------

struct PublishedFilter {
  // The same number that AddFilter hands back, so a case can tell which of several alike filters
  // is still held.
  std::uint64_t id = 0;
  std::string layer, address, action;
  // 0 stands for no owning session, as StaticObjectsOutliveTheirProcess expects of a filter whose
  // process has ended.
  unsigned session = 0;
};

struct Published {
  bool found = false;
  bool complete = false;
  std::string unixPid, startTime, state;
  DWORD windowsPid = 0;
  unsigned sessions = 0;
  std::vector<std::string> sessionKinds, providers, sublayers;
  std::vector<PublishedFilter> filters;  // by address (the blocks)
  std::vector<PublishedFilter> permits;  // by application id
  std::set<std::pair<std::string, std::string>> LayerAddress() const {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& f : filters) out.emplace(f.layer, f.address);
    return out;
  }
};

// Set by main before any case runs: a fresh folder for the parent, the inherited TARNWALL_WFP_DIR
// for a child, so that both look at the same files.
std::string dir;      // TARNWALL_WFP_DIR of this run
// Set in the parent run alone; the child modes do not read the call log.
std::string callLog;  // TARNWALL_WFP_CALL_LOG of this run

Published ReadPublishedFile(const std::string& path) {
  Published file;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "process") {
      fields >> file.unixPid >> file.startTime >> file.windowsPid;
      file.found = true;
    } else if (kind == "state") {
      fields >> file.state;
    } else if (kind == "session") {
      std::string number, how;
      fields >> number >> how;
      file.sessionKinds.push_back(how);
      ++file.sessions;
    } else if (kind == "provider") {
      std::string key;
      fields >> key;
      file.providers.push_back(key);
    } else if (kind == "sublayer") {
      std::string key;
      fields >> key;
      file.sublayers.push_back(key);
    } else if (kind == "filter") {
      PublishedFilter f;
      fields >> f.id >> f.layer >> f.address >> f.action >> f.session;
      (f.address == "app" ? file.permits : file.filters).push_back(f);
    } else if (kind == "end") {
      file.complete = true;
    }
  }
  return file;
}

// A process id alone is not enough, since ids are reused: the start time has to match too. Zombie
// (Z) and dead (X) processes count as ended although /proc still lists them. An id with no
// readable stat file gives an empty text and the answer false.
bool UnixProcessLives(const std::string& pid, const std::string& startTime) {
  std::ifstream in("\\\\?\\unix\\proc\\" + pid + "\\stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold blanks or
  // parentheses, so fields are counted from the last ')'. In "71 (a b) c) S 1 ..." the rest starts
  // at "S", which becomes rest[0].
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> rest;
  for (std::string field; fields >> field;) rest.push_back(field);
  // rest[0] is field 3 (state), rest[19] field 22 (start time).
  return rest.size() > 19 && rest[0] != "Z" && rest[0] != "X" && rest[19] == startTime;
}

// The file of the live process with this Windows id (Windows ids are reused,
// so the Unix process named in the file decides).
Published ReadPublished(DWORD windowsPid) {
  // Stays at its default when no file fits, so an unknown or ended process reads as one without
  // sessions or filters.
  Published out;
  ForEachEntry(dir + "\\wfp-*.txt", [&](const WIN32_FIND_DATAA& entry) {
    const Published file = ReadPublishedFile(dir + "\\" + entry.cFileName);
    // True asks ForEachEntry for the next file. The cheap id comparison comes before the look into
    // /proc, and a leftover file of an ended process with the same Windows id is passed over.
    if (!file.found || file.windowsPid != windowsPid || !UnixProcessLives(file.unixPid, file.startTime)) return true;
    out = file;
    return false;
  });
  return out;
}

// Reads what this process holds across all its sessions, so a case that opens two sessions sees
// their filters together.
Published Mine() { return ReadPublished(GetCurrentProcessId()); }

struct CallLine {
  std::string call;
  unsigned session = 0;
  std::uint32_t result = 0;
};

// Reads the whole log anew on each call. Cases remember its length before an action and later look
// only at the entries from that index on. The result field is hexadecimal, and base 16 takes it
// with or without a leading 0x.
std::vector<CallLine> ReadCallLog() {
  std::vector<CallLine> out;
  std::ifstream in(callLog);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    CallLine c;
    std::string result;
    fields >> c.call >> c.session >> result;
    c.result = static_cast<std::uint32_t>(std::strtoul(result.c_str(), nullptr, 16));
    out.push_back(c);
  }
  return out;
}

// Successful filter adds and deletes per transaction, from the log lines
// after `from`; a transaction ends at its commit or abort.
struct Txn {
  // Successful calls only, counted in filters and not in addresses: an address that goes in whole
  // adds two.
  std::size_t adds = 0, deletes = 0;
  // A start value that is not 0, so a transaction whose commit was never logged cannot pass for a
  // committed one.
  std::uint32_t commit = 0xFFFFFFFF;
  bool aborted = false;
};
// Walks the log with one flag, `open`, that says whether a transaction is running. Session numbers
// are not looked at, so the stretch after `from` has to come from one session; interleaved
// sessions would be counted into each other's transactions.
std::vector<Txn> Transactions(const std::vector<CallLine>& log, std::size_t from) {
  std::vector<Txn> out;
  bool open = false;
  for (std::size_t i = from; i < log.size(); ++i) {
    const CallLine& c = log[i];
    // A begin that failed starts nothing and gets no entry, which is why BatchesOf5000 also counts
    // the raw begin calls.
    if (c.call == "FwpmTransactionBegin0" && c.result == 0) {
      out.push_back({});
      open = true;
    } else if (!open) {
      // Calls outside a transaction, such as those that open the session, belong to no batch.
      continue;
    } else if (c.call == "FwpmFilterAdd0" && c.result == 0) {
      ++out.back().adds;
    } else if (c.call == "FwpmFilterDeleteById0" && c.result == 0) {
      ++out.back().deletes;
    } else if (c.call == "FwpmTransactionCommit0") {
      out.back().commit = c.result;
      // For a log of begin, add, add, failed commit, abort this keeps the entry open, so the abort
      // still lands in it: adds 2, commit non-zero, aborted true.
      open = c.result != 0;  // a failed commit waits for its abort
    } else if (c.call == "FwpmTransactionAbort0") {
      out.back().aborted = c.result == 0;
      open = false;
    }
  }
  return out;
}

// Counts attempts, whether they succeeded or failed, unlike Transactions. `from` must not exceed
// the length of the log.
std::size_t Count(const std::vector<CallLine>& log, std::size_t from, const std::string& call) {
  return static_cast<std::size_t>(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(),
                                                [&](const CallLine& c) { return c.call == call; }));
}

// A null value removes the variable. The failure plans are set just before a session opens and
// removed right after, so that sessions opened later run without them.
void SetEnv(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

// ---- addresses -------------------------------------------------------------

std::vector<std::u16string> V4Addresses(std::size_t n) {
  std::vector<std::u16string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                             std::to_string(i & 0xFF);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

// Each unit is cut to one char, so the text must be ASCII, as addresses are.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Both layers of the family for every address, nothing else.
std::set<std::pair<std::string, std::string>> BothLayers(const std::vector<std::u16string>& addresses) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& a : addresses) {
    const bool v6 = a.find(u':') != std::u16string::npos;
    out.emplace(v6 ? "ALE_AUTH_CONNECT_V6" : "ALE_AUTH_CONNECT_V4", Narrow(a));
    out.emplace(v6 ? "ALE_AUTH_RECV_ACCEPT_V6" : "ALE_AUTH_RECV_ACCEPT_V4", Narrow(a));
  }
  return out;
}

// The engine comes back unopened. Cases use this gap to set a failure plan before Open.
std::unique_ptr<FilterEngine> NewEngine() { return std::make_unique<FilterEngine>(MakeSystemPacketFilter()); }

// The engine's table equals what the stand-in holds: two filters per
// counted address, and only those.
void CheckTableEqualsEngine(const FilterEngine& engine, const std::vector<std::u16string>& expected,
                            const std::string& what) {
  // The published filters are those of the whole process, so no other session of it may hold any
  // while this runs.
  const Published p = Mine();
  Expect(engine.ActiveFilterCount() == static_cast<std::int32_t>(expected.size()), what + ": count",
         std::to_string(engine.ActiveFilterCount()) + " of " + std::to_string(expected.size()));
  // The size and the set are both needed: a filter added twice would vanish in the set and show
  // only in the size. The order of the filters does not matter.
  Expect(p.filters.size() == 2 * expected.size() && p.LayerAddress() == BothLayers(expected),
         what + ": published filters are the table's", std::to_string(p.filters.size()) + " filters");
}

// ---- the cases -------------------------------------------------------------

const char* kProviderKey = "{c31f41ca-1fee-487f-9f4a-64e66d7354e8}";
// The text form of the key that GoodFilter puts in its records; the two have to change together.
const char* kSublayerKey = "{7d03ab64-15d8-40e9-b1b7-69f033970f98}";

void OpenAddsDynamicSessionProviderAndSublayer() {
  auto engine = NewEngine();
  engine->Open();
  const Published p = Mine();
  Expect(p.found && p.complete && p.state == "running", "the stand-in publishes this process's file");
  Expect(p.sessions == 1 && p.sessionKinds == std::vector<std::string>{"dynamic"}, "Open makes one dynamic session");
  Expect(p.providers == std::vector<std::string>{kProviderKey}, "the provider is held");
  Expect(p.sublayers == std::vector<std::string>{kSublayerKey}, "the sublayer is held");
  std::set<std::string> permitted;
  for (const auto& f : p.permits) {
    if (f.action == "permit") permitted.insert(f.layer);
  }
  Expect(p.permits.size() == 4 && permitted == std::set<std::string>{"ALE_AUTH_CONNECT_V4", "ALE_AUTH_RECV_ACCEPT_V4",
                                                                     "ALE_AUTH_CONNECT_V6", "ALE_AUTH_RECV_ACCEPT_V6"},
         "Open permits the service's own program on each of the four layers",
         std::to_string(p.permits.size()) + " permits");

  Expect(engine->AddBlockFilters({u"203.0.113.7", u"2001:db8::1", u"198.51.100.0/24", u"host.example"}) ==
             std::vector<std::u16string>{u"198.51.100.0/24", u"host.example"},
         "texts that are no address come back");
  const Published q = Mine();
  const std::set<std::pair<std::string, std::string>> expected{{"ALE_AUTH_CONNECT_V4", "203.0.113.7"},
                                                               {"ALE_AUTH_RECV_ACCEPT_V4", "203.0.113.7"},
                                                               {"ALE_AUTH_CONNECT_V6", "2001:db8::1"},
                                                               {"ALE_AUTH_RECV_ACCEPT_V6", "2001:db8::1"}};
  Expect(q.filters.size() == 4 && q.LayerAddress() == expected, "each address is blocked on its family's two layers");
  Expect(std::all_of(q.filters.begin(), q.filters.end(), [](const PublishedFilter& f) { return f.action == "block"; }),
         "every filter blocks");
  engine->Close();
  const Published closed = Mine();
  Expect(closed.sessions == 0 && closed.filters.empty() && closed.permits.empty() && closed.providers.empty() &&
             closed.sublayers.empty(),
         "Close takes the session's provider, sublayer and filters with it");
  Expect(engine->ActiveFilterCount() == 0, "count 0 after Close");
}

// One size of input and the batches it must be cut into.
struct BatchRow {
  const char* name;
  std::size_t addresses;
  // Addresses per transaction, in order; they add up to `addresses`. For 12001 they are 5000, 5000
  // and 2001.
  std::vector<std::size_t> batches;
};

// Adds a list and removes it again, and checks from the call log how the work was split. A batch
// counts addresses while the log counts filters: 5001 addresses must show one transaction with
// 10000 adds and one with 2.
void BatchesOf5000(const BatchRow& row) {
  const std::string what = std::string("batches (") + row.name + ")";
  auto engine = NewEngine();
  engine->Open();
  const auto addresses = V4Addresses(row.addresses);
  // The log's length before the action, so the calls made by Open and by earlier cases stay out of
  // the count.
  std::size_t from = ReadCallLog().size();
  Expect(engine->AddBlockFilters(addresses).empty(), what + ": every text is an address");
  auto log = ReadCallLog();
  auto txns = Transactions(log, from);
  // The number of transactions is compared first, and the loop runs only while `shape` holds, so
  // neither list is indexed past its end.
  bool shape = txns.size() == row.batches.size();
  for (std::size_t i = 0; shape && i < txns.size(); ++i) {
    shape = txns[i].adds == 2 * row.batches[i] && txns[i].commit == 0;
  }
  Expect(shape, what + ": added in transactions of " + std::to_string(row.batches.front()) + ".. filter pairs",
         std::to_string(txns.size()) + " transactions");
  // An input that is an exact multiple of 5000 is the telling case: 10000 addresses must give two
  // begins and two commits, not a third, empty pair.
  Expect(Count(log, from, "FwpmTransactionBegin0") == row.batches.size() &&
             Count(log, from, "FwpmTransactionCommit0") == row.batches.size(),
         what + ": no empty transaction, no commit after the last batch");
  CheckTableEqualsEngine(*engine, addresses, what + " after adding");

  // The copy of the log read after the adding ends where the removal starts; the table check in
  // between reads files and makes no filter call.
  from = log.size();
  engine->RemoveBlockFilters(addresses);
  log = ReadCallLog();
  txns = Transactions(log, from);
  shape = txns.size() == row.batches.size();
  for (std::size_t i = 0; shape && i < txns.size(); ++i) {
    shape = txns[i].deletes == 2 * row.batches[i] && txns[i].commit == 0;
  }
  Expect(shape, what + ": removal deletes both filters of every address, batch by batch");
  CheckTableEqualsEngine(*engine, {}, what + " after removing");
}

// Of 12001 texts the first batch commits, the second fails at its commit and the third must not be
// tried. The engine's own table must then hold what the filter engine holds, or a later add would
// skip addresses that are not blocked.
void FailedCommitLeavesTableEqualToEngine() {
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", "2");
  auto engine = NewEngine();
  engine->Open();  // the session reads the plan: its second commit fails
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", nullptr);
  auto addresses = V4Addresses(12001);
  // One bad text for each batch: indexes 0 to 4999, 5000 to 9999 and 10000 to 12000. Which of them
  // come back shows how far the work got.
  addresses[100] = u"early text";
  addresses[7000] = u"bad text";    // in the failed batch
  addresses[11000] = u"late text";  // in the batch never reached
  const std::size_t from = ReadCallLog().size();
  const auto rejected = engine->AddBlockFilters(addresses);
  // "bad text" is reported although its batch was lost, since it was refused before the commit.
  // "late text" was never looked at and is missing.
  Expect(rejected == std::vector<std::u16string>{u"early text", u"bad text"}, "failed commit: texts rejected so far");
  const auto log = ReadCallLog();
  const auto txns = Transactions(log, from);
  Expect(txns.size() == 2 && txns[0].commit == 0 && txns[1].commit == 0x80320010 && txns[1].aborted,
         "failed commit: the second batch is aborted, no third begun");
  // Batches are cut by position in the input, not by accepted addresses: the bad text at index 100
  // uses up a place, so the first batch leaves 4999 addresses and 9998 filters.
  std::vector<std::u16string> first(addresses.begin(), addresses.begin() + 5000);
  first.erase(first.begin() + 100);
  CheckTableEqualsEngine(*engine, first, "failed commit");

  // The whole list is given again. Addresses of the first batch are already held and must not get
  // a second pair of filters, which the size comparison would catch.
  engine->AddBlockFilters(addresses);  // the next cycle adds what was lost
  std::vector<std::u16string> all;
  for (const auto& a : addresses) {
    // The blank marks the three bad texts, since no address has one. What remains is 12001 - 3 =
    // 11998 addresses.
    if (a.find(u' ') == std::u16string::npos) all.push_back(a);
  }
  CheckTableEqualsEngine(*engine, all, "failed commit, then the retry");
}

// Removals: the failed batch's entries come back with their filters.
void FailedRemovalCommitRestoresEntries() {
  // Adding 12001 addresses takes commits 1 to 3, so the removal's batches are commits 4, 5 and 6.
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", "5");
  auto engine = NewEngine();
  engine->Open();
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", nullptr);
  const auto addresses = V4Addresses(12001);
  engine->AddBlockFilters(addresses);     // commits 1..3
  engine->RemoveBlockFilters(addresses);  // commit 5, the second batch, fails
  // Exactly the second batch is left. The third, from index 10000 on, is gone too: a removal goes
  // on after a failed batch, where adding stops at one.
  CheckTableEqualsEngine(*engine, std::vector<std::u16string>(addresses.begin() + 5000, addresses.begin() + 10000),
                         "failed removal commit");
  // Most of these addresses are no longer in the table; asking to remove them again must do no
  // harm, and the restored batch must go.
  engine->RemoveBlockFilters(addresses);
  CheckTableEqualsEngine(*engine, {}, "failed removal commit, then the retry");
}

// Two ways to lose the filters besides Close: Reset, which goes on with a new session, and
// destroying the engine, which ends it.
void CountZeroAfterCloseAndReset() {
  auto engine = NewEngine();
  engine->Open();
  engine->AddBlockFilters({u"192.0.2.1", u"2001:db8::2"});
  engine->Reset();
  const Published p = Mine();
  Expect(engine->ActiveFilterCount() == 0 && p.filters.empty(), "count 0 and no filter after Reset");
  Expect(p.sessions == 1 && p.providers.size() == 1 && p.sublayers.size() == 1,
         "Reset leaves a fresh session with provider and sublayer");
  // The same text as before the Reset. If the engine still remembered it as blocked, it would skip
  // it and no filter would appear.
  engine->AddBlockFilters({u"192.0.2.1"});
  CheckTableEqualsEngine(*engine, {u"192.0.2.1"}, "the text is accepted again after Reset");
  engine.reset();
  Expect(Mine().sessions == 0 && Mine().filters.empty(), "destroying the engine ends its session");
}

void InjectedFailures() {
  SetEnv("TARNWALL_WFP_FAIL_OPEN", "all");
  {
    auto engine = NewEngine();
    bool raised = false;
    try {
      engine->Open();
    } catch (const std::runtime_error&) {
      raised = true;
    }
    Expect(raised && Mine().sessions == 0, "a failed FwpmEngineOpen0 raises and opens nothing");
    SetEnv("TARNWALL_WFP_FAIL_OPEN", nullptr);
    engine->Open();
    Expect(Mine().sessions == 1, "the next Open opens");
  }
  SetEnv("TARNWALL_WFP_FAIL_SUBLAYER_ADD", "1");
  {
    auto engine = NewEngine();
    engine->Open();
    SetEnv("TARNWALL_WFP_FAIL_SUBLAYER_ADD", nullptr);
    Expect(Mine().sublayers.empty() && Mine().permits.empty(), "a failed sublayer add is ignored by Open");
    const std::size_t from = ReadCallLog().size();
    engine->AddBlockFilters({u"192.0.2.1"});
    const auto log = ReadCallLog();
    const bool refused =
        std::count_if(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), [](const CallLine& c) {
          return c.call == "FwpmFilterAdd0" && c.result == kFwpSublayerNotFound;
        }) == 2;
    Expect(refused && engine->ActiveFilterCount() == 0 && Mine().filters.empty(),
           "without the sublayer every filter is refused (FWP_E_SUBLAYER_NOT_FOUND) and nothing is counted");
  }
  SetEnv("TARNWALL_WFP_FAIL_BEGIN", "2");
  {
    auto engine = NewEngine();
    engine->Open();
    SetEnv("TARNWALL_WFP_FAIL_BEGIN", nullptr);
    const auto addresses = V4Addresses(12001);
    engine->AddBlockFilters(addresses);
    CheckTableEqualsEngine(*engine, std::vector<std::u16string>(addresses.begin(), addresses.begin() + 5000),
                           "a failed second begin stops the adds");
  }
  SetEnv("TARNWALL_WFP_FAIL_FILTER_ADD", "5");  // the first after the four permits
  {
    auto engine = NewEngine();
    engine->Open();
    SetEnv("TARNWALL_WFP_FAIL_FILTER_ADD", nullptr);
    engine->AddBlockFilters({u"192.0.2.1"});
    const Published p = Mine();
    Expect(engine->ActiveFilterCount() == 1 && p.filters.size() == 1 && p.filters[0].layer == "ALE_AUTH_RECV_ACCEPT_V4",
           "a failed connect-layer add keeps the accept filter, and the address counts");
    const std::size_t from = ReadCallLog().size();
    engine->RemoveBlockFilters({u"192.0.2.1"});
    const auto log = ReadCallLog();
    Expect(Count(log, from, "FwpmFilterDeleteById0") == 1 && Mine().filters.empty(),
           "its removal deletes only the filter that exists");
  }
}

// Records the engine refuses, through the real backend, with its own code.
struct WrongRecord {
  const char* name;
  // The exact code matters, as a record refused for some other reason would hide that the intended
  // check was not reached.
  Result expected;
  // Changes a fresh copy of GoodFilter so that it has one fault.
  void (*spoil)(FilterRecord&);
};

// A complete record that is accepted as it stands, and the starting point for every row of
// WrongRecordsAreRefused. It names a sublayer, which the session must hold before the record is
// added.
FilterRecord GoodFilter() {
  FilterRecord f;
  f.displayName = u"Tarnwall Block IP Filter";
  f.layerKey = kLayerAleAuthConnectV4;
  f.subLayerKey = Guid{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};
  f.weightType = kValueEmpty;
  f.condition.fieldKey = kConditionIpRemoteAddress;
  f.condition.matchType = kMatchEqual;
  f.condition.valueType = kValueV4AddrMask;
  f.condition.v4Addr = 0xC0000201;
  f.condition.v4Mask = 0xFFFFFFFF;
  f.actionType = kActionBlock;
  return f;
}

// Works on the backend directly, without FilterEngine, in one session from opening to closing. The
// steps build on each other: the provider, the sublayer and the filter `id` made early are needed
// by the transaction checks further down.
void WrongRecordsAreRefused() {
  auto filter = MakeSystemPacketFilter();
  SessionRecord session;
  session.flags = kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = kInfinite;
  // Calls are counted, not successful commits: the commit without a transaction further down is
  // the first, and the one for the batch with `lost` is the second and fails.
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", "2");  // the session's second commit call
  Expect(filter->OpenSession(session) == kSuccess, "the backend opens a session");
  SetEnv("TARNWALL_WFP_FAIL_COMMIT", nullptr);
  Expect(filter->OpenSession(session) == kInvalidHandle, "a second OpenSession on an open backend is refused");
  const Guid providerKey{0xC31F41CA, 0x1FEE, 0x487F, {0x9F, 0x4A, 0x64, 0xE6, 0x6D, 0x73, 0x54, 0xE8}};
  ProviderRecord provider;
  provider.providerKey = providerKey;
  provider.displayName = u"Tarnwall Provider";
  SublayerRecord sublayer;
  sublayer.subLayerKey = GoodFilter().subLayerKey;
  sublayer.displayName = u"Tarnwall Sublayer";
  // A key that is not held, to show that a sublayer's provider is looked up. The real key replaces
  // it before the add that must succeed.
  sublayer.providerKey = Guid{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Expect(filter->AddSublayer(sublayer) == kFwpProviderNotFound, "a sublayer naming no held provider is refused");
  sublayer.providerKey = providerKey;
  // The provider goes in first, since the sublayer names it and would be refused without it.
  Expect(filter->AddProvider(provider) == kSuccess && filter->AddSublayer(sublayer) == kSuccess,
         "the product's provider and sublayer are taken");
  Expect(filter->AddProvider(provider) == kFwpAlreadyExists && filter->AddSublayer(sublayer) == kFwpAlreadyExists,
         "a key already held is refused (FWP_E_ALREADY_EXISTS)");
  ProviderRecord persistent = provider;
  // A different key, so that the refusal comes from the persistent flag and not from the key being
  // held already.
  persistent.providerKey.data1 ^= 1;
  persistent.flags = 1;  // FWPM_PROVIDER_FLAG_PERSISTENT
  Expect(filter->AddProvider(persistent) == 0x8032000B, "a persistent provider in a dynamic session is refused");

  // Each row breaks one thing. Where one change alone would cause a second fault, the row adjusts
  // the rest: the prefix of 129 is tried on an IPv6 layer with an IPv6 value, so that the length
  // is all that is wrong.
  const WrongRecord rows[] = {
      {"unknown layer", kFwpLayerNotFound, [](FilterRecord& f) { f.layerKey.data1 ^= 1; }},
      {"IPv6 value on an IPv4 layer", 0x80320014,
       [](FilterRecord& f) {
         f.condition.valueType = kValueV6AddrMask;
         f.condition.v6PrefixLength = 128;
       }},
      {"IPv4 value on an IPv6 layer", 0x80320014, [](FilterRecord& f) { f.layerKey = kLayerAleAuthRecvAcceptV6; }},
      {"unknown condition field", 0x80320002, [](FilterRecord& f) { f.condition.fieldKey.data2 ^= 1; }},
      {"match type out of range", 0x8032001D, [](FilterRecord& f) { f.condition.matchType = 11; }},
      {"range match on an address and mask", 0x80320026, [](FilterRecord& f) { f.condition.matchType = 5; }},
      {"mask with a hole", 0x8032001F, [](FilterRecord& f) { f.condition.v4Mask = 0xFF00FF00; }},
      {"prefix longer than 128", 0x8032001F,
       [](FilterRecord& f) {
         f.layerKey = kLayerAleAuthConnectV6;
         f.condition.valueType = kValueV6AddrMask;
         f.condition.v6PrefixLength = 129;
       }},
      {"no action", 0x80320024, [](FilterRecord& f) { f.actionType = 0; }},
      {"callout action", 0x80320001, [](FilterRecord& f) { f.actionType = 0x5003; }},
      {"weight of a 32-bit type", 0x80320025, [](FilterRecord& f) { f.weightType = 3; }},
      {"unknown flag", 0x8032001E, [](FilterRecord& f) { f.flags = 0x8000; }},
      {"persistent in a dynamic session", 0x8032000B, [](FilterRecord& f) { f.flags = 1; }},
      {"unknown sublayer", kFwpSublayerNotFound, [](FilterRecord& f) { f.subLayerKey.data3 ^= 1; }},
  };
  std::uint64_t id = 0;
  Expect(filter->AddFilter(GoodFilter(), id) == kSuccess && id != 0, "the product's filter record is taken");
  // Counted after the good filter went in, so the later comparisons are with one filter and not
  // with an empty engine.
  const std::size_t held = Mine().filters.size();
  for (const WrongRecord& row : rows) {
    FilterRecord f = GoodFilter();
    row.spoil(f);
    // Starts at 0 and must still be 0 afterwards: a refused add hands out no id.
    std::uint64_t wrongId = 0;
    const Result got = filter->AddFilter(f, wrongId);
    Expect(got == row.expected && wrongId == 0, std::string("refused: ") + row.name, Hex(got));
  }
  Expect(Mine().filters.size() == held, "no refused record is held");

  Expect(filter->CommitTransaction() == kFwpNoTxnInProgress, "commit without a transaction");
  Expect(filter->AbortTransaction() == kFwpNoTxnInProgress, "abort without a transaction");
  Expect(filter->BeginTransaction() == kSuccess && filter->BeginTransaction() == kFwpTxnInProgress,
         "one transaction at a time");
  // The new filter and the deletion of the committed one go into the same transaction, so the
  // abort has to undo both directions.
  std::uint64_t inTxn = 0;
  Expect(filter->AddFilter(GoodFilter(), inTxn) == kSuccess && filter->DeleteFilterById(id) == kSuccess,
         "changes inside the transaction");
  // This holds for the add and the delete together, which would also leave one filter; the id
  // compared after the abort tells which one it is.
  Expect(Mine().filters.size() == held, "nothing is published before the commit");
  Expect(filter->AbortTransaction() == kSuccess, "abort");
  const Published afterAbort = Mine();
  Expect(afterAbort.filters.size() == 1 && afterAbort.filters[0].id == id, "abort rolls back the add and the delete");
  Expect(filter->DeleteFilterById(inTxn) == kFwpFilterNotFound, "the aborted filter's id is not held");

  // A failed commit: the batch is gone, the transaction refuses every change
  // and holds the lock until the caller aborts it.
  std::uint64_t lost = 0, refused = 0;
  // `lost` gets an id although the filter never takes effect, because the failure comes only at
  // the commit.
  Expect(filter->BeginTransaction() == kSuccess && filter->AddFilter(GoodFilter(), lost) == kSuccess,
         "a batch before a failing commit");
  Expect(filter->CommitTransaction() == kFwpSessionAborted, "the injected commit failure");
  Expect(filter->AddFilter(GoodFilter(), refused) == 0x8032000F && refused == 0,
         "after the failed commit a change is refused (FWP_E_TXN_ABORTED)");
  Expect(filter->BeginTransaction() == kFwpTxnInProgress, "the failed transaction waits for its abort");
  auto other = MakeSystemPacketFilter();
  SessionRecord waiting = session;
  // A short wait instead of kInfinite: the lock is held by this same thread, so an endless wait
  // would never be over.
  waiting.txnWaitTimeoutInMSec = 100;
  std::uint64_t otherId = 0;
  // The add outside a transaction has to time out as well, since a single change also needs the
  // lock.
  Expect(other->OpenSession(waiting) == kSuccess && other->BeginTransaction() == 0x80320012 &&
             other->AddFilter(GoodFilter(), otherId) == 0x80320012,
         "another session cannot change anything while the transaction is held (FWP_E_TIMEOUT)");
  Expect(filter->AbortTransaction() == kSuccess, "the abort ends it");
  const Published afterFailed = Mine();
  Expect(afterFailed.filters.size() == 1 && afterFailed.filters[0].id == id, "nothing of the failed batch is held");
  // Begin and abort at once: this proves that the lock is free and leaves nothing behind.
  Expect(other->BeginTransaction() == kSuccess && other->AbortTransaction() == kSuccess,
         "the other session gets the transaction lock after the abort");
  Expect(other->CloseSession() == kSuccess, "the other session closes");
  // The other session is closed by now and held no filter, so the empty list speaks for this
  // session.
  Expect(filter->CloseSession() == kSuccess && Mine().filters.empty(), "closing the backend ends the session");
  // The backend object outlives its session; a call on it must report the missing session.
  Expect(filter->AddFilter(GoodFilter(), id) == kInvalidHandle, "no call without a session");
}

// The engine's codes are HRESULTs in the headers, DWORDs from the calls.
constexpr DWORD Code(HRESULT code) { return static_cast<DWORD>(code); }

// What the portable records cannot express, straight through the system's
// declarations: the stand-in refuses it as the engine does.
void RawRecordsAreRefused() {
  // Uses the Windows structures and calls directly, in a dynamic session of its own, so that
  // closing the handle at the end clears everything the case added.
  FWPM_SESSION0 session{};
  session.flags = kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = INFINITE;
  HANDLE handle = nullptr;
  if (!Expect(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle) == ERROR_SUCCESS,
              "raw: a session opens")) {
    // Without a session each later check would fail for the same reason.
    return;
  }
  HANDLE remote = nullptr;
  Expect(::FwpmEngineOpen0(L"elsewhere", RPC_C_AUTHN_WINNT, nullptr, &session, &remote) ==
             static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE),
         "raw: only the local engine");

  // A writable array, because the display name field is a pointer to non-const characters. The
  // records point to it, so it must live as long as they are used.
  wchar_t name[] = L"raw";
  GUID sublayerKey{0x1a2b3c4d, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = sublayerKey;
  sublayer.displayData.name = name;
  Expect(::FwpmSubLayerAdd0(handle, &sublayer, nullptr) == ERROR_SUCCESS, "raw: a sublayer without a provider");

  // The condition holds a pointer to this value, and the filters hold a pointer to the condition;
  // neither may go away before the last add.
  FWP_V4_ADDR_AND_MASK v4{0xC0000201, 0xFFFFFFFF};
  FWPM_FILTER_CONDITION0 condition{};
  condition.fieldKey = GUID{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
  condition.matchType = FWP_MATCH_EQUAL;
  condition.conditionValue.type = FWP_V4_ADDR_MASK;
  condition.conditionValue.v4AddrMask = &v4;
  // Returns a new record on each call, but the name and the condition in it are shared. A row may
  // change the record's own fields, not what they point to.
  auto good = [&] {
    FWPM_FILTER0 f{};
    f.displayData.name = name;
    f.layerKey = GUID{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
    f.subLayerKey = sublayerKey;
    f.numFilterConditions = 1;
    f.filterCondition = &condition;
    f.action.type = FWP_ACTION_BLOCK;
    return f;
  };
  UINT64 id = 0;
  FWPM_FILTER0 keyed = good();
  keyed.filterKey = GUID{0x5eed, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  Expect(::FwpmFilterAdd0(handle, &keyed, nullptr, &id) == ERROR_SUCCESS && id != 0, "raw: a filter with its own key");
  // The same record a second time: what collides is the filter key it carries.
  Expect(::FwpmFilterAdd0(handle, &keyed, nullptr, &id) == Code(FWP_E_ALREADY_EXISTS), "raw: its key again");

  GUID unknownProvider{0xdead, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT8 weight16 = 16;
  struct Row {
    const char* what;
    DWORD expected;
    // The rows' functions capture nothing, so what they need is passed in: the address of a
    // provider key that outlives the call, and the weight, 16, one above the limit.
    void (*spoil)(FWPM_FILTER0&, GUID*, UINT8);
  };
  const Row rows[] = {
      {"no display name", Code(FWP_E_NULL_DISPLAY_NAME),
       [](FWPM_FILTER0& f, GUID*, UINT8) { f.displayData.name = nullptr; }},
      {"a provider not held", Code(FWP_E_PROVIDER_NOT_FOUND),
       [](FWPM_FILTER0& f, GUID* p, UINT8) { f.providerKey = p; }},
      {"a condition count without conditions", Code(FWP_E_NULL_POINTER),
       [](FWPM_FILTER0& f, GUID*, UINT8) { f.filterCondition = nullptr; }},
      {"a weight above 15", Code(FWP_E_INVALID_WEIGHT),
       [](FWPM_FILTER0& f, GUID*, UINT8 w) {
         f.weight.type = FWP_UINT8;
         f.weight.uint8 = w;
       }},
      {"provider data without bytes", Code(FWP_E_NULL_POINTER),
       [](FWPM_FILTER0& f, GUID*, UINT8) { f.providerData.size = 4; }},
  };
  for (const Row& row : rows) {
    FWPM_FILTER0 f = good();
    row.spoil(f, &unknownProvider, weight16);
    UINT64 wrong = 0;
    const DWORD got = ::FwpmFilterAdd0(handle, &f, nullptr, &wrong);
    Expect(got == row.expected && wrong == 0, std::string("raw: refused: ") + row.what, Hex(got));
  }
  // A copy of the condition, since clearing the pointer in the shared one would spoil each record
  // made by `good` afterwards.
  FWPM_FILTER_CONDITION0 noValue = condition;
  noValue.conditionValue.v4AddrMask = nullptr;
  FWPM_FILTER0 f = good();
  f.filterCondition = &noValue;
  Expect(::FwpmFilterAdd0(handle, &f, nullptr, &id) == Code(FWP_E_NULL_POINTER),
         "raw: refused: an address value not given");
  Expect(::FwpmTransactionBegin0(handle, 0x8) == Code(FWP_E_INVALID_FLAGS), "raw: unknown transaction flags");
  // Its add must be refused because of the transaction's kind: the record is a good one. The abort
  // then ends the transaction before the session is closed.
  Expect(::FwpmTransactionBegin0(handle, 0x1) == ERROR_SUCCESS, "raw: a read-only transaction");
  FWPM_FILTER0 readOnly = good();
  Expect(::FwpmFilterAdd0(handle, &readOnly, nullptr, &id) == Code(FWP_E_INCOMPATIBLE_TXN), "raw: no change in it");
  Expect(::FwpmTransactionAbort0(handle) == ERROR_SUCCESS, "raw: its abort");

  Expect(::FwpmEngineClose0(handle) == ERROR_SUCCESS, "raw: the session closes");
  // Closing a second time and beginning on the closed handle must both be answered with an error
  // code instead of being taken for a live session.
  Expect(
      ::FwpmEngineClose0(handle) == ERROR_INVALID_HANDLE && ::FwpmTransactionBegin0(handle, 0) == ERROR_INVALID_HANDLE,
      "raw: its handle is no session any more");
  Expect(Mine().filters.empty() && Mine().sublayers.empty(), "raw: the closed session left nothing");
}

// ---- process end ------------------------------------------------------------

int Hold(bool exitAtOnce) {
  // Never destroyed: the process ends with its session open.
  auto* engine = new FilterEngine(MakeSystemPacketFilter());
  engine->Open();
  // One address of each family, which makes the four filters the parent counts.
  engine->AddBlockFilters({u"192.0.2.10", u"2001:db8::10"});
  // The parent learns which file is this process's.
  std::printf("%s\n", ReadPublished(GetCurrentProcessId()).unixPid.c_str());
  // Standard output is a pipe here and is buffered. Without the flush the waiting parent would not
  // get the line before the child ends, and a killed child would never send it.
  std::fflush(stdout);
  if (exitAtOnce) return 0;
  Sleep(60000);  // killed by the parent long before
  return 3;
}

// Starts this program as a child that blocks two addresses, learns from its output which file is
// its own, then kills it or lets it end. The two ends differ: a process that ends by itself still
// updates its file, a killed one cannot.
void ProcessEndTakesTheFilters(bool exitAtOnce) {
  const std::string what = exitAtOnce ? "a process ending without Close" : "a killed process";
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --hold " + (exitAtOnce ? L"exit" : L"wait");
  // Makes both pipe ends inheritable; the child needs the write end as its standard output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  const UniqueHandle readPipe(readEnd);
  UniqueHandle writePipe(writeEnd);
  // The read end stays with the parent and is taken out of the inheritance again.
  SetHandleInformation(readPipe.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writePipe.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION child{};
  // Wine at times fails a CreateProcess just after another process ended
  // (ERROR_INTERNAL_ERROR); a second attempt starts it.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    // Handles are inherited, or the child's standard output would lead nowhere. The command line
    // is passed as writable memory, which CreateProcessW asks for.
    started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    if (!started) Sleep(200);
  }
  if (!started) {
    Expect(false, what + ": child started", std::to_string(GetLastError()));
    return;
  }
  const UniqueHandle process(child.hProcess), thread(child.hThread);
  writePipe.reset();  // the child's alone now: its end ends the read below
  char buffer[32] = {};
  DWORD got = 0;
  // Waits until the child has flushed its line, which it does after its filters are in. If the
  // child ends without writing, the read ends with 0 bytes and the check on the name fails.
  ReadFile(readPipe.get(), buffer, sizeof buffer - 1, &got, nullptr);
  std::string unixPid(buffer, got);
  // Cuts the line end: "71\r\n" becomes "71". For a text of nothing but line ends, or none, the
  // search gives npos, and npos + 1 is 0, so the whole text is erased without an error.
  unixPid.erase(unixPid.find_last_not_of("\r\n") + 1);
  Expect(!unixPid.empty(), what + ": the child names its file", unixPid);
  if (!exitAtOnce) {
    const Published live = ReadPublished(child.dwProcessId);
    Expect(live.found && live.filters.size() == 4 && UnixProcessLives(live.unixPid, live.startTime),
           what + ": its filters are published while it lives");
    TerminateProcess(process.get(), 9);
  }
  WaitForSingleObject(process.get(), 30000);
  // Read by its name, since ReadPublished passes over the files of processes that no longer live.
  const Published after = ReadPublishedFile(dir + "\\wfp-" + unixPid + ".txt");
  if (exitAtOnce) {
    Expect(after.found && after.state == "exited" && after.filters.empty() && after.sessions == 0,
           what + ": its file says exited, with no filter");
  } else {
    // The file keeps what the process held; its pid tells the reader it is
    // gone, once the Unix process has finished ending (Wine signals the
    // handle when the process stops, a moment before that).
    for (int i = 0; i < 100 && UnixProcessLives(after.unixPid, after.startTime); ++i) Sleep(50);
    Expect(after.found && after.filters.size() == 4 && after.unixPid != "-" &&
               !UnixProcessLives(after.unixPid, after.startTime),
           what + ": its file still lists its filters but names a process that no longer lives",
           "unix pid " + after.unixPid);
  }
}

// ---- what the engine loses --------------------------------------------------

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the caller starts to wait for the reader.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The engine's state file: a new generation restarts it (README: restarts).
unsigned long engineGeneration = 0;
// The generation goes up with each call and is never set back, so the reader sees a change each
// time. The third call, with `stayStopped`, writes "3 stopped"; the next writes "4" and starts the
// engine again.
void RestartEngine(bool stayStopped = false) {
  WriteText(dir + "\\wfp-engine.txt", std::to_string(++engineGeneration) + (stayStopped ? " stopped\n" : "\n"));
  Sleep(250);  // the stand-in reads the file at most every 100 ms
}

// Opens the backend with the same provider and sublayer keys the engine uses, without FilterEngine
// above it. The backend is returned even if a step failed; the failed check then stands in the
// summary.
std::unique_ptr<PacketFilter> OpenProductSession() {
  auto filter = MakeSystemPacketFilter();
  SessionRecord session;
  session.flags = kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = kInfinite;
  ProviderRecord provider;
  provider.providerKey = Guid{0xC31F41CA, 0x1FEE, 0x487F, {0x9F, 0x4A, 0x64, 0xE6, 0x6D, 0x73, 0x54, 0xE8}};
  provider.displayName = u"Tarnwall Provider";
  SublayerRecord sublayer;
  sublayer.subLayerKey = GoodFilter().subLayerKey;
  sublayer.displayName = u"Tarnwall Sublayer";
  sublayer.providerKey = provider.providerKey;
  const bool ok = filter->OpenSession(session) == kSuccess && filter->AddProvider(provider) == kSuccess &&
                  filter->AddSublayer(sublayer) == kSuccess;
  Expect(ok, "a product session opens with provider and sublayer");
  return filter;
}

// Filters deleted by another process are reported once, through the
// subscription; the session's own deletions are not.
void DeletedFiltersAreReportedOnce() {
  auto filter = OpenProductSession();
  std::uint64_t ids[3] = {};
  filter->BeginTransaction();
  for (std::uint64_t& id : ids) filter->AddFilter(GoodFilter(), id);
  Expect(filter->CommitTransaction() == kSuccess, "three filters committed");
  // A leftover value, to show that CheckFilters empties the list before it reports and does not
  // append to it.
  std::vector<std::uint64_t> lost{42};
  Expect(filter->CheckFilters(false, lost) == kSuccess && lost.empty(), "an intact session loses nothing");
  Expect(filter->DeleteFilterById(ids[1]) == kSuccess, "the session deletes one filter itself");
  // An add that is rolled back makes a filter disappear too; it must not be reported as lost.
  filter->BeginTransaction();
  std::uint64_t undone = 0;
  filter->AddFilter(GoodFilter(), undone);
  filter->AbortTransaction();
  WriteText(dir + "\\wfp-outside-" + Mine().unixPid + ".txt", "delete " + std::to_string(ids[0]) + "\n");
  std::vector<std::uint64_t> all;
  // Waits up to 5 seconds for the report and alternates the first argument, so that both ways of
  // asking are used. Each call replaces `lost`, so the findings are gathered in `all`.
  for (int i = 0; i < 100 && all.empty(); ++i) {
    Sleep(50);
    if (filter->CheckFilters(i % 2 == 0, lost) != kSuccess) break;
    all.insert(all.end(), lost.begin(), lost.end());
  }
  // One more look after a pause, so that a second report of the same filter would be caught.
  Sleep(200);
  filter->CheckFilters(true, lost);
  all.insert(all.end(), lost.begin(), lost.end());
  Expect(all == std::vector<std::uint64_t>{ids[0]},
         "the filter deleted from outside is reported, once, and nothing else",
         std::to_string(all.size()) + " reported");
  // Of the three filters, ids[1] was deleted by the session and ids[0] from outside.
  Expect(Mine().filters.size() == 1 && Mine().filters[0].id == ids[2], "the engine holds the one filter left");
  filter->CloseSession();
}

// A restart of the engine ends every session: the old handle fails for good
// (a retry does not help), a transaction open at the time is aborted, a
// stopped engine answers nothing; a new session works again.
void ARestartEndsTheSession() {
  auto filter = OpenProductSession();
  std::uint64_t id = 0;
  filter->AddFilter(GoodFilter(), id);
  RestartEngine();
  std::vector<std::uint64_t> lost;
  const Result checked = filter->CheckFilters(false, lost);
  Expect(checked == kInvalidHandle, "after a restart the check fails with the stale handle's code", Hex(checked));
  Expect(Mine().filters.empty() && Mine().sessions == 0, "a restart takes every session and filter");
  Expect(filter->AddFilter(GoodFilter(), id) == kInvalidHandle && filter->CheckFilters(false, lost) != kSuccess,
         "retrying on the old session keeps failing");
  // Closes the dead session before the backend is replaced by one with a new session.
  filter->CloseSession();
  filter = OpenProductSession();
  Expect(filter->CheckFilters(true, lost) == kSuccess, "a new session after the restart is whole");

  // The restart falls between the add and the commit, so the loss comes to light only at the
  // commit.
  filter->BeginTransaction();
  filter->AddFilter(GoodFilter(), id);
  RestartEngine();
  const Result commit = filter->CommitTransaction();
  Expect(commit == kFwpSessionAborted, "a transaction open at the restart is aborted", Hex(commit));
  filter->AbortTransaction();
  filter->CloseSession();

  RestartEngine(true);
  auto down = MakeSystemPacketFilter();
  SessionRecord session;
  session.flags = kSessionFlagDynamic;
  const Result open = down->OpenSession(session);
  Expect(open == 1722, "a stopped engine takes no session (RPC_S_SERVER_UNAVAILABLE)", Hex(open));
  RestartEngine();
  // The same backend object as in the refused attempt: a failed open must leave it ready for
  // another.
  Expect(down->OpenSession(session) == kSuccess, "started again, it does");
  down->CloseSession();
}

// A non-dynamic session's objects outlive its process (until the engine
// restarts), and another process meets them: its provider with the same key
// is refused, as on the system, where there is one engine per machine.
int HoldStatic() {
  // The parent sees just the exit code, so each step that can fail returns its own: 2 for the
  // session, 3 for the provider, 4 for the filter.
  HANDLE handle = nullptr;
  // The flags stay 0, so the session is not dynamic and its objects are not tied to its end.
  FWPM_SESSION0 session{};
  if (::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle) != ERROR_SUCCESS) return 2;
  FWPM_PROVIDER0 provider{};
  provider.providerKey = GUID{0x5717C001, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  provider.displayData.name = const_cast<wchar_t*>(L"static provider");
  if (::FwpmProviderAdd0(handle, &provider, nullptr) != ERROR_SUCCESS) return 3;
  UINT64 id = 0;
  FWPM_FILTER0 filter{};
  FWPM_FILTER_CONDITION0 condition{};
  FWP_V4_ADDR_AND_MASK v4{0xC0000263, 0xFFFFFFFF};  // 192.0.2.99
  condition.fieldKey = GUID{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
  condition.matchType = FWP_MATCH_EQUAL;
  condition.conditionValue.type = FWP_V4_ADDR_MASK;
  condition.conditionValue.v4AddrMask = &v4;
  filter.displayData.name = const_cast<wchar_t*>(L"static filter");
  filter.layerKey = GUID{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
  filter.numFilterConditions = 1;
  filter.filterCondition = &condition;
  filter.action.type = FWP_ACTION_BLOCK;
  if (::FwpmFilterAdd0(handle, &filter, nullptr, &id) != ERROR_SUCCESS) return 4;
  std::printf("%s\n", Mine().unixPid.c_str());
  std::fflush(stdout);
  // The handle is left open on purpose: the case is about what remains when a process goes without
  // closing.
  return 0;  // ends without closing
}

void StaticObjectsOutliveTheirProcess() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --hold-static";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!Expect(
          CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child) != 0,
          "static: the child starts")) {
    return;
  }
  {
    // The scope closes both handles once the exit code is read; the process id in `child` stays
    // usable for finding the file.
    const UniqueHandle process(child.hProcess), thread(child.hThread);
    WaitForSingleObject(process.get(), 30000);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    Expect(code == 0, "static: the child made its objects", std::to_string(code));
  }
  bool listed = false;
  // Searches all files itself, since the child has ended and ReadPublished would skip its file.
  // The address and the missing owner make sure that it is the static filter.
  ForEachEntry(dir + "\\wfp-*.txt", [&](const WIN32_FIND_DATAA& entry) {
    const Published file = ReadPublishedFile(dir + "\\" + entry.cFileName);
    if (file.windowsPid == child.dwProcessId && file.state == "exited" && file.filters.size() == 1 &&
        file.filters[0].address == "192.0.2.99" && file.filters[0].session == 0) {
      listed = true;
    }
    return true;
  });
  Expect(listed, "static: the ended process's file still lists its filter, owned by no session");
  HANDLE handle = nullptr;
  FWPM_SESSION0 session{};
  session.flags = kSessionFlagDynamic;
  ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
  // The same provider key as in HoldStatic but another name: it is the key that collides.
  FWPM_PROVIDER0 provider{};
  provider.providerKey = GUID{0x5717C001, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  provider.displayData.name = const_cast<wchar_t*>(L"second instance");
  Expect(::FwpmProviderAdd0(handle, &provider, nullptr) == Code(FWP_E_ALREADY_EXISTS),
         "static: another process meets the provider that exists");
  ::FwpmEngineClose0(handle);
  // The restart comes between two sessions, because it would end an open one. The same add,
  // refused before, must now succeed.
  RestartEngine();
  ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
  Expect(::FwpmProviderAdd0(handle, &provider, nullptr) == ERROR_SUCCESS, "static: a restart of the engine takes them");
  ::FwpmEngineClose0(handle);
}

// ---- the service's own traffic and the whole sublayer ----------------------

// The stand-in's own classification (README: the model's own call).
using Classify = UINT32(WINAPI*)(const GUID*, const FWP_BYTE_BLOB*, UINT32, const UINT8*);
Classify StandinClassify() {
  return reinterpret_cast<Classify>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("fwpuclnt.dll"), "TarnwallStandinClassify")));
}

std::vector<std::uint8_t> AppIdOf(const std::wstring& path) {
  FWP_BYTE_BLOB* blob = nullptr;
  std::vector<std::uint8_t> out;
  if (FwpmGetAppIdFromFileName0(path.c_str(), &blob) == ERROR_SUCCESS && blob != nullptr) {
    out.assign(blob->data, blob->data + blob->size);
    FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  }
  return out;
}

std::wstring OwnPath() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return std::wstring(path, length);
}

// What the engine decides for a connection of `app` (empty: no program
// known) to the IPv4 address `v4` on `layer`: "permit" or "block".
std::string Decision(const Guid& layer, const std::vector<std::uint8_t>& app, UINT32 v4) {
  const Classify classify = StandinClassify();
  if (classify == nullptr) return "no classification";
  const GUID key = tarnwall::platform::wfp::ToGuid(layer);
  FWP_BYTE_BLOB blob{static_cast<UINT32>(app.size()), const_cast<UINT8*>(app.data())};
  const UINT32 action = classify(&key, app.empty() ? nullptr : &blob, v4, nullptr);
  return action == FWP_ACTION_PERMIT ? "permit" : action == FWP_ACTION_BLOCK ? "block" : "none";
}

// One filter as an enumeration of the engine hands it out.
struct Enumerated {
  std::uint64_t id = 0;
  GUID layer{}, sublayer{};
  std::uint32_t weightType = 0;
  std::uint64_t weight = 0;
  std::uint32_t action = 0;
  std::uint32_t conditions = 0;
  GUID field{};
  std::uint32_t match = 0, valueType = 0;
  std::vector<std::uint8_t> blob;
};

// Every filter of the four layers, read through a session of this check's own.
std::vector<Enumerated> EnumerateAll() {
  std::vector<Enumerated> out;
  HANDLE handle = nullptr;
  if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &handle) != ERROR_SUCCESS) return out;
  const UniqueOwner<HANDLE, &::FwpmEngineClose0> session(handle);
  for (const Guid& layer :
       {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6, kLayerAleAuthRecvAcceptV6}) {
    FWPM_FILTER_ENUM_TEMPLATE0 selection{};
    selection.layerKey = tarnwall::platform::wfp::ToGuid(layer);
    selection.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    selection.actionMask = 0xFFFFFFFF;
    HANDLE enumeration = nullptr;
    if (FwpmFilterCreateEnumHandle0(session.get(), &selection, &enumeration) != ERROR_SUCCESS) continue;
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 count = 0;
      if (FwpmFilterEnum0(session.get(), enumeration, 3, &entries, &count) != ERROR_SUCCESS || count == 0) break;
      for (UINT32 i = 0; i < count; ++i) {
        const FWPM_FILTER0& f = *entries[i];
        Enumerated e;
        e.id = f.filterId;
        e.layer = f.layerKey;
        e.sublayer = f.subLayerKey;
        e.weightType = f.weight.type;
        if (f.weight.type == FWP_UINT64 && f.weight.uint64 != nullptr) e.weight = *f.weight.uint64;
        e.action = f.action.type;
        e.conditions = f.numFilterConditions;
        if (f.numFilterConditions > 0) {
          const FWPM_FILTER_CONDITION0& c = f.filterCondition[0];
          e.field = c.fieldKey;
          e.match = c.matchType;
          e.valueType = c.conditionValue.type;
          if (c.conditionValue.type == FWP_BYTE_BLOB_TYPE && c.conditionValue.byteBlob != nullptr) {
            e.blob.assign(c.conditionValue.byteBlob->data,
                          c.conditionValue.byteBlob->data + c.conditionValue.byteBlob->size);
          }
        }
        out.push_back(e);
      }
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    }
    FwpmFilterDestroyEnumHandle0(session.get(), enumeration);
  }
  return out;
}

bool SameKey(const GUID& a, const Guid& b) {
  const GUID key = tarnwall::platform::wfp::ToGuid(b);
  return std::memcmp(&a, &key, sizeof a) == 0;
}

const Guid kProductSublayer{0x7D03AB64, 0x15D8, 0x40E9, {0xB1, 0xB7, 0x69, 0xF0, 0x33, 0x97, 0x0F, 0x98}};
const Guid kAppIdCondition{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};

// Hands `lines` to the stand-in as another process's changes and waits
// until they are applied (a call of a session of this check's own brings
// them in, so the product's session sees them only as the engine tells it).
void ChangeFromOutside(const std::string& lines) {
  const std::string path = dir + "\\wfp-outside-" + Mine().unixPid + ".txt";
  WriteText(path, lines);
  for (int i = 0; i < 100 && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(50);
    HANDLE handle = nullptr;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &handle) == ERROR_SUCCESS)
      FwpmEngineClose0(handle);
  }
  Expect(GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES, "the stand-in applied the outside changes");
}

// The permits of the service's own program as the engine holds them, and
// what they let through: its own connections pass the blocks, nobody
// else's do; a rebuilt session has them again.
void OwnTrafficPassesTheBlocks() {
  auto engine = NewEngine();
  engine->Open();
  engine->AddBlockFilters({u"203.0.113.7", u"2001:db8::1"});
  const std::vector<std::uint8_t> own = AppIdOf(OwnPath());
  std::wstring lower = OwnPath();
  CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  const auto* text = reinterpret_cast<const std::uint8_t*>(lower.c_str());
  Expect(own == std::vector<std::uint8_t>(text, text + (lower.size() + 1) * sizeof(wchar_t)),
         "the stand-in's application id is the program's path in lower case, with its null");

  const Guid layers[4] = {kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4, kLayerAleAuthConnectV6,
                          kLayerAleAuthRecvAcceptV6};
  std::size_t exact = 0, onSublayer = 0;
  for (const Enumerated& e : EnumerateAll()) {
    if (!SameKey(e.sublayer, kProductSublayer)) continue;
    ++onSublayer;
    if (e.action != FWP_ACTION_PERMIT) continue;
    const bool layerOk =
        std::any_of(std::begin(layers), std::end(layers), [&](const Guid& l) { return SameKey(e.layer, l); });
    exact += layerOk && e.weightType == FWP_UINT64 && e.weight == 0xFFFFFFFFFFFFFFFFULL && e.conditions == 1 &&
             SameKey(e.field, kAppIdCondition) && e.match == FWP_MATCH_EQUAL && e.valueType == FWP_BYTE_BLOB_TYPE &&
             e.blob == own;
  }
  Expect(exact == 4 && onSublayer == 8,
         "four permits on the sublayer: its layer each, weight FWP_UINT64 0xFFFFFFFFFFFFFFFF, action permit, one "
         "FWPM_CONDITION_ALE_APP_ID equal to the program's id",
         std::to_string(exact) + " such of " + std::to_string(onSublayer) + " filters on the sublayer");

  const std::vector<std::uint8_t> other = AppIdOf(L"C:\\windows\\system32\\notepad.exe");
  struct Row {
    const char* name;
    Guid layer;
    const std::vector<std::uint8_t>* app;
    UINT32 address;
    const char* expected;
  };
  const std::vector<std::uint8_t> none;
  for (const Row& row : {Row{"own program, outbound", kLayerAleAuthConnectV4, &own, 0xCB007107, "permit"},
                         Row{"own program, inbound", kLayerAleAuthRecvAcceptV4, &own, 0xCB007107, "permit"},
                         Row{"another program", kLayerAleAuthConnectV4, &other, 0xCB007107, "block"},
                         Row{"no program known", kLayerAleAuthRecvAcceptV4, &none, 0xCB007107, "block"},
                         Row{"an unlisted address", kLayerAleAuthConnectV4, &other, 0xCB007108, "permit"}}) {
    const std::string got = Decision(row.layer, *row.app, row.address);
    Expect(got == row.expected, std::string("listed address, ") + row.name + ": " + row.expected, got);
  }

  // A permit deleted by someone else is seen between cycles and put back.
  const Published before = Mine();
  if (!before.permits.empty()) ChangeFromOutside("delete " + std::to_string(before.permits.front().id) + "\n");
  bool pending = false;
  for (int i = 0; i < 100 && !(pending = engine->ChangesSeen()); ++i) Sleep(50);
  Expect(pending && Mine().permits.size() == 3, "the deletion of a permit is seen before the next check");
  const tarnwall::HealReport mended = engine->Heal(false);
  Expect(mended.repairedObjects == 1 && Mine().permits.size() == 4 &&
             Decision(kLayerAleAuthConnectV4, own, 0xCB007107) == "permit" && !engine->ChangesSeen(),
         "the next check puts it back and counts it", std::to_string(mended.repairedObjects));

  RestartEngine();
  const tarnwall::HealReport rebuilt = engine->Heal(false);
  Expect(rebuilt.sessionLost && Mine().permits.size() == 4 &&
             Decision(kLayerAleAuthConnectV4, own, 0xCB007107) == "permit",
         "a rebuilt session permits the program again");
}

// The thorough check removes what others put on the product's sublayer (a
// permit of the top weight would open a listed address to everyone) and
// leaves the other sublayers alone; the heal report counts it.
void ForeignFiltersOnTheSublayerAreRemoved() {
  auto engine = NewEngine();
  engine->Open();
  engine->AddBlockFilters({u"203.0.113.7"});
  const std::vector<std::uint8_t> other = AppIdOf(L"C:\\windows\\system32\\notepad.exe");
  ChangeFromOutside(std::string("add ALE_AUTH_CONNECT_V4 ") + kSublayerKey +
                    " permit 203.0.113.7 18446744073709551615\n" + "add ALE_AUTH_RECV_ACCEPT_V4 " + kSublayerKey +
                    " block 192.0.2.44 -\n" +
                    "add ALE_AUTH_CONNECT_V4 {00000000-0000-0000-0000-000000000000} block 192.0.2.45 -\n");
  const tarnwall::HealReport quick = engine->Heal(false);
  Expect(Mine().filters.size() == 5 && Decision(kLayerAleAuthConnectV4, other, 0xCB007107) == "permit",
         "planted: the foreign permit opens the listed address", std::to_string(Mine().filters.size()) + " filters");
  Expect(quick.foreignRemoved == 0, "a quick check removes nothing");

  const tarnwall::HealReport report = engine->Heal(true);
  const Published p = Mine();
  std::set<std::string> addresses;
  for (const auto& f : p.filters) addresses.insert(f.layer + " " + f.address);
  Expect(report.foreignRemoved == 2 && report.AnythingMended() && !report.AnythingLost(),
         "the thorough check counts the two foreign filters of the sublayer as removed",
         std::to_string(report.foreignRemoved));
  Expect(addresses == std::set<std::string>{"ALE_AUTH_CONNECT_V4 203.0.113.7", "ALE_AUTH_RECV_ACCEPT_V4 203.0.113.7",
                                            "ALE_AUTH_CONNECT_V4 192.0.2.45"} &&
             p.permits.size() == 4,
         "the session's own filters and the other sublayer's filter stay");
  Expect(Decision(kLayerAleAuthConnectV4, other, 0xCB007107) == "block", "the listed address is blocked again");
  const tarnwall::HealReport again = engine->Heal(true);
  Expect(again.foreignRemoved == 0 && again.repairedObjects == 0 && !again.AnythingLost(),
         "a second thorough check finds nothing");
  // The other sublayer's filter is no session's: it would outlive this case.
  for (const auto& f : Mine().filters) {
    if (f.address == "192.0.2.45") ChangeFromOutside("delete " + std::to_string(f.id) + "\n");
  }
}

// A deletion whose notification never came: the quick check cannot know,
// the thorough one finds the filter missing and the engine puts it back.
void UnheardDeletionsAreFoundByTheThoroughCheck() {
  auto engine = NewEngine();
  engine->Open();
  engine->AddBlockFilters({u"203.0.113.7", u"2001:db8::1"});
  const Published before = Mine();
  std::uint64_t victim = 0;
  for (const auto& f : before.filters) {
    if (f.layer == "ALE_AUTH_RECV_ACCEPT_V6") victim = f.id;
  }
  ChangeFromOutside("drop " + std::to_string(victim) + "\n");
  const tarnwall::HealReport quick = engine->Heal(false);
  Expect(Mine().filters.size() == 3 && !quick.AnythingLost() && !engine->ChangesSeen(),
         "an unheard deletion: nothing reported by the quick check");
  const tarnwall::HealReport report = engine->Heal(true);
  Expect(report.lostFilters == 1 && report.restoredFilters == 1, "the thorough check reports it lost and restored",
         std::to_string(report.lostFilters) + " lost");
  CheckTableEqualsEngine(*engine, {u"203.0.113.7", u"2001:db8::1"}, "after the thorough check");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--hold-static") == 0) {
    char inherited[MAX_PATH] = {};
    GetEnvironmentVariableA("TARNWALL_WFP_DIR", inherited, MAX_PATH);
    dir = inherited;
    return HoldStatic();
  }
  if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
    char inherited[MAX_PATH] = {};
    GetEnvironmentVariableA("TARNWALL_WFP_DIR", inherited, MAX_PATH);
    dir = inherited;
    return Hold(std::strcmp(argv[2], "exit") == 0);
  }

  // A fault that leaves a transaction open can make a call wait for ever;
  // the run fails instead of hanging.
  CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Sleep(200000);
        std::printf("FAIL the checks did not finish within 200 s\n");
        std::fflush(stdout);
        ExitProcess(1);
      },
      nullptr, 0, nullptr);

  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // Windows process ids repeat from run to run under Wine: the tick count
  // keeps this run's folder its own.
  dir = std::string(temp) + "tarnwall-wfp-" + std::to_string(GetCurrentProcessId()) + "-" +
        std::to_string(GetTickCount64());
  CreateDirectoryA(dir.c_str(), nullptr);
  callLog = dir + "\\calls.log";
  SetEnv("TARNWALL_WFP_DIR", dir.c_str());
  SetEnv("TARNWALL_WFP_CALL_LOG", callLog.c_str());

  OpenAddsDynamicSessionProviderAndSublayer();
  for (const BatchRow& row :
       {BatchRow{"one", 1, {1}}, BatchRow{"exact", 5000, {5000}}, BatchRow{"above", 5001, {5000, 1}},
        BatchRow{"twoExact", 10000, {5000, 5000}}, BatchRow{"three", 12001, {5000, 5000, 2001}}}) {
    BatchesOf5000(row);
  }
  FailedCommitLeavesTableEqualToEngine();
  FailedRemovalCommitRestoresEntries();
  CountZeroAfterCloseAndReset();
  InjectedFailures();
  WrongRecordsAreRefused();
  RawRecordsAreRefused();
  ProcessEndTakesTheFilters(false);
  ProcessEndTakesTheFilters(true);
  DeletedFiltersAreReportedOnce();
  ARestartEndsTheSession();
  StaticObjectsOutliveTheirProcess();
  OwnTrafficPassesTheBlocks();
  ForeignFiltersOnTheSublayerAreRemoved();
  UnheardDeletionsAreFoundByTheThoroughCheck();

  // Leave no files behind: the folder is this run's own.
  ForEachEntry(dir + "\\*", [](const WIN32_FIND_DATAA& entry) {
    if (entry.cFileName[0] != '.') DeleteFileA((dir + "\\" + entry.cFileName).c_str());
    return true;
  });
  RemoveDirectoryA(dir.c_str());

  return tarnwall::checks::CheckSummary("wfp_engine_check");
}
