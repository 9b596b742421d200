// The UTC text form of Unix seconds, "YYYY-MM-DDTHH:MM:SSZ", shared by the audit log and the blob
// store's sidecars. Pure arithmetic on the proleptic Gregorian calendar: no time zone, no locale.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Seconds before 1970 count as 1970-01-01T00:00:00Z.
std::string utc_timestamp(int64_t secs_since_epoch);

}  // namespace base
