#include "qos/qos_str.h"
