#pragma once
// Descriptors 0, 1 and 2 open before anything else is: started with `>&-`, the first file the
// agent opened (its log) would become stdout, and the screen would be written into it.
namespace qv {

// Opens /dev/null on each of 0-2 that is closed; the number of descriptors it had to fill.
// -1 when one could not be filled.
int ensure_standard_descriptors();

}  // namespace qv
