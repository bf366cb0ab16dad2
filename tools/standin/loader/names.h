#pragma once
// The program's own name lookups, as the stand-in's world has them: the
// names the driver resolves for the page (TEST_NAMES in driver.mjs, and
// localhost) go to the same loopback addresses, address literals stay as they are, the lookup of
// quiet.fenro.test never answers, and every other name is not found, without a lookup leaving the
// machine.

// Puts that lookup in place of GetAddrInfoW for the program's executable.
void resolveNamesAsTheStandinDoes();
