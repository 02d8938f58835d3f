// The portable half of the file boundary: the holder's ownership, which
// does not depend on what the system's handle is.
#include "platform/Files.h"

#include <utility>

namespace tarnwall::platform {

PinnedFile::PinnedFile(std::filesystem::path p, std::unique_ptr<Impl, ImplDeleter> i)
    : path(std::move(p)), impl(std::move(i)) {}
PinnedFile::PinnedFile(PinnedFile&&) noexcept = default;
PinnedFile& PinnedFile::operator=(PinnedFile&&) noexcept = default;
PinnedFile::~PinnedFile() = default;

}  // namespace tarnwall::platform
