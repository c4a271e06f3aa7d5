#include "app/quolenwebsrv.h"
