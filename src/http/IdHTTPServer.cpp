// The class adds no behaviour of its own; compiling its header here checks that it stands alone.
#include "http/IdHTTPServer.h"
