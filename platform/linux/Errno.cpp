/*
 * Folds errno values into result codes with one switch; errnos that share a code can't be told
 * apart afterwards.
 */
#include "platform/linux/Errno.h"

#include <cerrno>

#include "platform/Files.h"

namespace tarnwall::platform {

Result ResultFromErrno(int error) {
  switch (error) {
    // Zero is accepted so that a helper's return value can be passed on untested, as MoveReplacing
    // does with CopyThenRename.
    case 0: return kSuccess;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case EEXIST:
    case ENOTEMPTY: return kAlreadyExists;
    case EINVAL: return kInvalidParameter;
    case ENAMETOOLONG: return kFilenameTooLong;
    case ENOMEM:
    case ENOBUFS: return kNotEnoughMemory;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT: return kNotSupported;
    // EIO, which is 5 on Linux, becomes kCustomerCode | 5.
    default: return kCustomerCode | static_cast<Result>(error);
  }
}

}  // namespace tarnwall::platform
