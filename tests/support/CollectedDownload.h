// The installer request with its streamed body collected into the response,
// for tests that look at the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/ApiClient.h"

namespace tarnwall::test {

inline std::optional<Response> CollectedInstallerRequest(ApiClient& client, const std::string& versionText) {
  std::string body;
  std::optional<Response> response = client.InstallerRequest(versionText, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (response) response->body = std::move(body);
  return response;
}

}  // namespace tarnwall::test
