// The cloud service's transport for the reply fuzz target: requests go
// nowhere and no reply comes back, so a reader that asks for a follow-up
// request (features after sign-in, a new probe of the lookup service) runs
// the real request code up to the wire and then sees no answer.
#include "cloud/CurlClient.h"

void CurlClient::Get(const std::string&) {}
void CurlClient::Put(const std::string&) {}
void CurlClient::Delete(const std::string&) {}
void CurlClient::Post(const std::string&, const std::string&, const std::vector<CurlOption>&) {}
