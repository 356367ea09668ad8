// Helpers the three openers share: failure texts in the response, ports,
// the buffering filter and display names. Internal to the openers.
#pragma once

#include <string>

#include "readdata/http/httpmessage.h"
#include "readdata/http/textutil.h"

namespace plx {

// Status 400, reason "Failed to open connection", the detail as content.
void fillFailure(HTTPResponse& response, const std::string& detail);
// Empties the thread's TLS error queue into one line.
std::string drainTLSErrors();

// The request's port, or its scheme's service when the port is empty.
std::string serviceOf(const HTTPRequest& request);
// The destination port as a number (decimal or a TCP service name); false
// with "Unknown port" in the response otherwise.
bool destinationPort(const HTTPRequest& request, HTTPResponse& response, unsigned& port);

// Puts a buffering filter on top; frees the chain and answers null on failure.
BIO* addBuffer(BIO* chain);

// scheme://[user:password@]host[:port] with the password masked.
std::string proxyDisplayName(const std::string& scheme, const std::string& host,
                             const std::string& port, const std::string& user,
                             const std::string& password);

}  // namespace plx
