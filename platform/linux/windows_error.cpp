/*
 * Maps errno values to Windows error codes, several to one where the meaning is close: EACCES,
 * EPERM and EISDIR all become access denied, and a value not listed becomes the general failure.
 */
#include "platform/windows_error.hpp"

#include <cerrno>

namespace plexa::platform {

WindowsError windows_error_from_errno(int error) {
  switch (error) {
    case ENOENT:
      return error_file_not_found;
    case ENOTDIR:
      return error_path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
      return error_access_denied;
    case EROFS:
      return error_write_protect;
    case EBUSY:
    case ETXTBSY:
      return error_sharing_violation;
    case ENOSPC:
    case EDQUOT:
      return error_disk_full;
    case ENAMETOOLONG:
      return error_filename_exced_range;
    default:
      return error_gen_failure;
  }
}

}  // namespace plexa::platform
