// cpp-httplib, the HTTP client of the tests of tarnix web, as they include it. Its header includes
// <resolv.h>, which defines RES_TIMEOUT as a macro of its own; the library's result code of that
// name must stay the enumerator of tarnix.h wherever both are seen, so the macro goes.
#pragma once

#include <httplib.h>

#undef RES_TIMEOUT
