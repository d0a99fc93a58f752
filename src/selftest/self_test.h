#pragma once

#include <ostream>

#include "catalog/app_catalog.h"

namespace varnhold::selftest::SelfTest {

// Runs the 23 built-in checks against `catalog`, printing a line per check and
// a summary to `out`. Returns 0 when every check passed, 1 otherwise.
int run(const catalog::AppCatalog& catalog, std::ostream& out);

} // namespace varnhold::selftest::SelfTest
