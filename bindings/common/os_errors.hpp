#pragma once
// Maps std::filesystem errors onto the host's OSError family (FileNotFoundError,
// PermissionError, ...), with errno, message and file name, as the host's own calls raise them.

namespace korvel::bind {

void register_os_errors();

}  // namespace korvel::bind
