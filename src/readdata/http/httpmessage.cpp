// HTTP/1.1 messages: URL splitting, request writing, response reading.
#include "readdata/http/httpmessage.h"

namespace plx {

void HTTPAuth::authorize(HTTPRequest&) {}

}  // namespace plx
