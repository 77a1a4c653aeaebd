#pragma once

namespace orvalis::test {

// KiB of this process's memory locked into RAM (/proc's VmLck); -1 when
// unknown.
long lockedKiB();

// Whether locking shows in lockedKiB(): not for a process without the right
// to lock, nor under AddressSanitizer, which turns mlock into a no-op.
bool lockingIsObservable();

}  // namespace orvalis::test
