// The texts of the API server's wire contract (docs/wire-contract.md): request
// paths, the service's header names and values, the content type, the
// last-sync prefix and the JSON member names of the replies.
//
// Every text is a protected literal, deciphered on first use in the calling
// thread; the returned pointer stays valid until that thread ends. Copy the
// text into a string before handing it to another thread.
#pragma once

namespace tarnwall::wire {

// The base address of the API server (the TARNWALL_SERVER_ADDRESS build
// setting), protected like the paths so that no program holds it in clear.
const char* ServerAddress();

// GET, reply body: the newest release version as dotted decimal text.
const char* VersionPath();
// GET InstallerPathPrefix() + version text (encoded for the path) +
// InstallerPathSuffix(), reply body: the installer's bytes.
const char* InstallerPathPrefix();
const char* InstallerPathSuffix();
// POST, body: the host suffix; reply: JSON object with PayloadKeyMember().
const char* PayloadKeyPath();
// POST, body: LastSyncPrefix() + lastSyncTime + host suffix; reply: base64
// payload of the block-list document.
const char* BlockListPath();
// GET StatisticsPath() + language code, reply body: the statistics text.
const char* StatisticsPath();

// The two headers the service sends with both POST requests.
const char* AgentHeaderName();
// Followed directly by the service's own version text.
const char* AgentHeaderValuePrefix();
const char* ChannelHeaderName();
const char* ChannelHeaderValue();

const char* FormContentType();
const char* LastSyncPrefix();

// Member of the payload-key reply: the key as a string, its first 32 bytes
// used as the AES-256 key.
const char* PayloadKeyMember();
// Members of the block-list document.
const char* RemoveListMember();
const char* AddListMember();
const char* TotalMember();
const char* ExpectedCountMember();

}  // namespace tarnwall::wire
