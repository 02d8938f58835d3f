// The one translation of errno values into the Win32-style codes that the
// boundary returns on both systems, for every Linux backend: files, the host
// service manager, processes, the packet filter's sockets. A value with a
// Win32 counterpart gets it; any other keeps the errno as
// kCustomerCode | errno (platform/Files.h), so the error's own text can
// still be told (ResultErrorCode).
#pragma once

#include "platform/Result.h"

namespace tarnwall::platform {

Result ResultFromErrno(int error);

}  // namespace tarnwall::platform
