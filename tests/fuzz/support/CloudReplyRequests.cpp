// The cloud service's request side, for the reply fuzz target: the readers
// may ask for a follow-up request (features after sign-in, a new probe of
// the lookup service), which here sends nothing. The real senders pull in
// the whole transfer stack, which the target does not drive.
#include "ZNBService.h"

void ZNBService::RunRequest(RequestKind) {}
void ZNBService::ReProbe(GloabalLookupServertype) {}
void ZNBService::ReinitQxc() {}
