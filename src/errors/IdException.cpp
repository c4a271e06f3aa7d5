// The error classes are header-only; this unit checks that the header stands alone.
#include "errors/IdException.h"
