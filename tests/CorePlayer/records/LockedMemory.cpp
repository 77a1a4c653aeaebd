/*
 * Measures locked memory by scanning the kernel's status text for this process, and tests that
 * measurement by locking a small mapping and comparing before and after.
 */
#include "CorePlayer/records/LockedMemory.h"

#include <sys/mman.h>

#include <cstdio>

#include "CorePlayer/records/PageMemory.h"

namespace orvalis::test {

long lockedKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmLck: %ld kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

bool lockingIsObservable() {
  PageMemory probe = PageMemory::map(4096);
  const long before = lockedKiB();
  if (before < 0 || mlock(probe.data(), 4096) != 0) return false;
  // The 4096 bytes locked must show up as exactly 4 KiB more.
  const bool seen = lockedKiB() - before == 4;
  munlock(probe.data(), 4096);
  return seen;
}

}  // namespace orvalis::test
