/*
 * Supplies the fixed texts from which requests are built and replies are read, each function
 * handing out one protected literal as a C string, so a change of wording on the wire is made here
 * alone.
 */
#include "net/WireNames.h"

#include "common/ProtectedLiteral.h"

namespace tarnwall::wire {

// Fixed when the program is built, so pointing it at another server takes a rebuild.
const char* ServerAddress() { return TW_LITERAL(TARNWALL_SERVER_ADDRESS).Text(); }

const char* VersionPath() { return TW_LITERAL("/api/v2/protection/latest-version").Text(); }
// Ends in a slash and the suffix begins with one, so version 1.2.3 gives
// /api/v2/protection/builds/1.2.3/tarnwall-setup.exe.
const char* InstallerPathPrefix() { return TW_LITERAL("/api/v2/protection/builds/").Text(); }
const char* InstallerPathSuffix() { return TW_LITERAL("/tarnwall-setup.exe").Text(); }
const char* PayloadKeyPath() { return TW_LITERAL("/api/v2/protection/token").Text(); }
const char* BlockListPath() { return TW_LITERAL("/api/v2/protection/blocks").Text(); }
const char* StatisticsPath() { return TW_LITERAL("/api/v2/statistics/global-summary?locale=").Text(); }

const char* AgentHeaderName() { return TW_LITERAL("X-Tw-Agent").Text(); }
// The slash belongs to the prefix: version 1.2.3 gives Tarnwall/1.2.3.
const char* AgentHeaderValuePrefix() { return TW_LITERAL("Tarnwall/").Text(); }
const char* ChannelHeaderName() { return TW_LITERAL("X-Tw-Channel").Text(); }
const char* ChannelHeaderValue() { return TW_LITERAL("protection-service-stable-channel").Text(); }

const char* FormContentType() { return TW_LITERAL("application/x-www-form-urlencoded").Text(); }
const char* LastSyncPrefix() { return TW_LITERAL("lastupdate=").Text(); }

const char* PayloadKeyMember() { return TW_LITERAL("psk").Text(); }
const char* RemoveListMember() { return TW_LITERAL("remove_list").Text(); }
const char* AddListMember() { return TW_LITERAL("add_list").Text(); }
const char* TotalMember() { return TW_LITERAL("n_all").Text(); }
const char* ExpectedCountMember() { return TW_LITERAL("n_exp").Text(); }

}  // namespace tarnwall::wire
