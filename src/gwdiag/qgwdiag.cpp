#include "host/host_abi.h"
