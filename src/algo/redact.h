// Command lines go into logs and output headers; inputs given as URLs may
// carry passwords or signed-request credentials that must not go with them.
#pragma once

#include <string>

namespace plx {

// commandLine with the user information of every URL ("scheme://user:pass@host")
// and the values of credential query or fragment parameters (signatures,
// tokens, passwords, keys) replaced by "***". Everything else is unchanged.
std::string redactCommandLine(const std::string& commandLine);

}  // namespace plx
