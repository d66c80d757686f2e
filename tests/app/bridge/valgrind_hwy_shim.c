/* Stands in for libhwy under valgrind only. The system's libhwy measures its timer at load
 * time with rdtscp, which valgrind refuses on a processor that does not announce it; the
 * core never calls into it (it is there for an image codec the core does not use), so
 * each entry point aborts. */
#include <stdlib.h>

void _ZN3hwy14AlignedDeleter18DeleteAlignedArrayEPvPFvS1_S1_ES1_PFvS1_mE(void) { abort(); }
void _ZN3hwy15GetChosenTargetEv(void) { abort(); }
void _ZN3hwy16FreeAlignedBytesEPKvPFvPvS2_ES2_(void) { abort(); }
void _ZN3hwy16SupportedTargetsEv(void) { abort(); }
void _ZN3hwy20AllocateAlignedBytesEmPFPvS0_mES0_(void) { abort(); }
